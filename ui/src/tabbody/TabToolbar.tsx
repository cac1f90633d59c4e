// The strip above a tab's body: protected environment, database crumb, server and transport
// security; and the run bar (format, explain, run or stop).

import { engineName, isLocalHost } from "../i18n/format";
import { isApplePlatform, localized } from "../i18n/lang";
import { Button, contextMenu, Icon, Segmented, Spinner, updateContextMenu, type MenuEntry } from "../kit";
import { mongoDatabaseEntries } from "../mongo/objectDialogs";
import { cancelTab, explainTab, formatTab, INITIAL_RUN, runTab, type RunState } from "../runs/statementRun";
import { sessions, type Session } from "../runs/sessions";
import type { ConnNode, EnvNode } from "../state/types";
import { useTabValue } from "../tabs/tabValues";
import { resetMongoTab, updateTab, type Tab } from "../tabs/tabStore";
import { tabLocation, tunnelName } from "../tabs/tree";

function versionText(info: Session["info"]): string {
  const v = info?.version;
  if (!v) return "";
  if (typeof v === "string") return v;
  return [v.major, v.minor].filter((n) => n !== undefined).join(".");
}

export function transportTooltip(conn: ConnNode, env: EnvNode, session: Session): string {
  const info = session.info ?? {};
  const tls = info.tls ?? {};
  const lines = [`${engineName(conn.kind)} ${versionText(info)} · ${conn.host ?? ""}:${conn.port ?? ""}`];
  if (tls.encrypted) {
    if (tls.verified === "ca") lines.push(localized("TLS 加密 · 证书经 CA 校验", "TLS encrypted · certificate verified by a CA"));
    else if (tls.verified === "pinned") lines.push(localized("TLS 加密 · 证书指纹已固定（自签）", "TLS encrypted · certificate pinned (self-signed)"));
    else lines.push(localized("TLS 加密 · 证书未校验", "TLS encrypted · certificate not verified"));
  } else if (info.viaTunnel || conn.tunnelId) {
    const name = tunnelName(env, conn.tunnelId) ?? info.viaTunnel ?? "";
    lines.push(localized("明文，但走 SSH 隧道 {name}（隧道内加密）", "Plaintext, but over SSH tunnel {name} (encrypted inside the tunnel)", { name }));
  } else if (isLocalHost(conn.host)) lines.push(localized("明文（本机连接，不出本机）", "Plaintext (local connection, never leaves this machine)"));
  else lines.push(localized("明文：流量没有加密。建议开启 TLS 或走 SSH 隧道", "Plaintext: traffic is not encrypted. Turn on TLS or use an SSH tunnel"));
  if (info.account === "read") lines.push(localized("读取用只读账号", "Reads use the read-only account"));
  if (info.account === "write") lines.push(localized("读取用读写账号", "Reads use the read-write account"));
  return lines.join("\n");
}

/** The database menu for the session as it stands; while its list is on its way, a line says so. */
function databaseEntries(tab: Tab, conn: ConnNode, session: Session, canWrite: boolean): MenuEntry[] {
  const dbs = session.databases.length ? session.databases : tab.db ? [tab.db] : [];
  const loading: MenuEntry[] = session.state === "connecting" && !session.databases.length ? [{ kind: "hint", text: localized("载入中…", "Loading…") }] : [];
  const choices: MenuEntry[] = dbs.map((db) => ({
    kind: "radio" as const,
    label: conn.kind === "redis" ? `db ${db}` : db,
    checked: db === tab.db,
    action: () => {
      if (db === tab.db) return;
      if (conn.kind === "mongo") resetMongoTab(tab.id);
      updateTab(tab.id, { db, object: null });
    },
  }));
  if (conn.kind !== "mongo") return [...loading, ...choices];
  return [...loading, ...choices, { kind: "sep" }, ...mongoDatabaseEntries({ tabId: tab.id, connId: conn.id, db: tab.db ?? "", defaultDb: conn.database }, canWrite)];
}

function chooseDatabase(el: HTMLElement, tab: Tab, conn: ConnNode, canWrite: boolean) {
  const entries = () => databaseEntries(tab, conn, sessions.get()[conn.id] ?? { state: "connecting", databases: [] }, canWrite);
  // Opened while the connection still opens, the menu would keep an empty list: it follows the
  // session for as long as it stays open.
  const follow = sessions.sub(() => {
    if (!updateContextMenu(menu, entries())) follow();
  });
  const menu = contextMenu(el, entries(), { onClose: () => follow() });
}

export function RunBar({ tab, conn, session }: { tab: Tab; conn: ConnNode; session: Session }) {
  const [state] = useTabValue<RunState>(tab.id, "res", INITIAL_RUN);
  const mod = isApplePlatform() ? "⌘" : "Ctrl+";
  return (
    <div className="runbar">
      {conn.kind !== "redis" ? (
        <Button size="sm" variant="ghost" title={localized("格式化编辑器内容", "Format the editor contents")} onClick={() => formatTab(tab.id)}>
          {localized("格式化", "Format")}
        </Button>
      ) : null}
      {session.info?.caps?.explain ? (
        <Button size="sm" variant="ghost" disabled={state.running} title={localized("看这条语句的执行计划", "Show the statement's query plan")} onClick={() => void explainTab(tab.id)}>
          {localized("执行计划", "Explain")}
        </Button>
      ) : null}
      {state.running && !state.confirming ? (
        <Button size="sm" variant="danger" icon="stop" onClick={() => cancelTab(tab.id)}>
          {localized("停止", "Stop")}
        </Button>
      ) : (
        <Button size="sm" className="run-btn" disabled={session.state !== "open" || !tab.editor.trim() || state.running} onClick={() => void runTab(tab.id)}>
          {localized("运行", "Run")} <span className="kbd-hint">{mod}↵</span>
        </Button>
      )}
    </div>
  );
}

export function TabToolbar({ tab, env, conn, session, canWrite }: { tab: Tab; env: EnvNode; conn: ConnNode; session: Session; canWrite: boolean }) {
  if (conn.kind === "elastic") return null;
  const info = session.info;
  const plain = info && !info.tls?.encrypted && !isLocalHost(conn.host) && !info.viaTunnel && !conn.tunnelId;
  return (
    <div className="toolbar">
      {env.protected ? (
        <>
          <span className="crumb prot" title={localized("{env} 是受保护环境：写操作要输入环境名确认", "{env} is a protected environment: writes need its name typed to confirm", { env: env.name })}>
            <Icon name="lock" size={12} /> {env.name}
          </span>
          <span className="crumb-sep">›</span>
        </>
      ) : null}
      <button type="button" className="crumb db-crumb" onClick={(e) => chooseDatabase(e.currentTarget, tab, conn, canWrite)}>
        <Icon name="database" size={12} /> {tabLocation(conn.kind, tab.db, tab.object) || localized("选择库", "Choose database")}
      </button>
      {session.state === "connecting" ? (
        <span className="crumb muted">
          <Spinner /> {localized("连接中", "Connecting")}
        </span>
      ) : null}
      {info ? (
        <span className={plain ? "crumb srv warn" : "crumb srv"} title={transportTooltip(conn, env, session)}>
          {info.tls?.encrypted ? <Icon name="lock" size={11} /> : null}
          {plain ? (
            <>
              <Icon name="warn" size={11} />
              {localized("明文 · ", "Plaintext · ")}
            </>
          ) : null}
          {engineName(conn.kind)} {versionText(info)}
        </span>
      ) : null}
      <span className="sui-spacer" />
      {conn.kind === "redis" ? (
        <>
          <Segmented
            value={tab.view}
            onChange={(view) => updateTab(tab.id, { view })}
            options={[
              { value: "browse", label: localized("浏览", "Browse") },
              { value: "cli", label: localized("命令行", "CLI") },
            ]}
          />
          {tab.view === "cli" ? <RunBar tab={tab} conn={conn} session={session} /> : null}
        </>
      ) : null}
    </div>
  );
}
