// The MCP pane in its two faces: "server" (the local server's state, port and switch, each
// workspace's address and the lanx command) and "apps" (the current workspace's address, the apps
// allowed on this computer, the personal tokens and a set-up snippet per client).

import { useCallback, useEffect, useState } from "react";
import { onCoreEvent, pageMode, rpcCall } from "../../client";
import { errorText } from "../../i18n/errorText";
import { localized, useLanguage } from "../../i18n/lang";
import { Button, ConfirmButton, CopyButton, Dot, Pill, Segmented, Switch, TextInput, toast } from "../../kit";
import { reloadApp, useAppStore } from "../../state/appStore";
import { SectionHead, SettingRow } from "../SettingRow";
import { CliBlock } from "./CliBlock";
import {
  CLIENT_LABELS,
  connectedAppsPath,
  grantLine,
  MASKED_TOKEN,
  MCP_CLIENTS,
  orderedAddresses,
  placeText,
  portInUseText,
  portProblem,
  serverName,
  serverProblem,
  snippet,
  tokenDescription,
  type McpAddress,
  type McpClient,
  type McpGrant,
  type McpServerStatus,
  type McpToken,
} from "./mcpTexts";
import { TokenSheet } from "./TokenSheet";

const deviceOf = (platform: string | undefined) => (!platform || platform === "mac" ? "Mac" : localized("电脑", "computer"));

/** The server's status: read once, then replaced by each "mcp" event (keeping the addresses it lacks). */
function useMcpStatus() {
  const [status, setStatus] = useState<McpServerStatus | null>(null);
  const read = useCallback(() => {
    rpcCall<McpServerStatus>("mcp.status").then(setStatus, () => undefined);
  }, []);
  useEffect(() => {
    read();
    return onCoreEvent("mcp", (payload) => setStatus((old) => ({ ...(payload as McpServerStatus), addresses: (payload as McpServerStatus)?.addresses ?? old?.addresses })));
  }, [read]);
  return { status, setStatus, read };
}

function ServerFace() {
  const { app, tree } = useAppStore();
  const { status, setStatus, read } = useMcpStatus();
  const [port, setPort] = useState("");
  const [touched, setTouched] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const tablet = pageMode.isRemote;
  useEffect(() => {
    if (!touched && status?.port) setPort(String(status.port));
  }, [status?.port, touched]);

  const apply = async () => {
    const wrong = portProblem(port);
    if (wrong) return setProblem(wrong);
    const asked = Number(port);
    const before = status?.port;
    setProblem(null);
    setBusy(true);
    try {
      const answer = await rpcCall<McpServerStatus>("mcp.configure", { port: asked });
      setStatus((old) => ({ ...answer, addresses: answer.addresses ?? old?.addresses }));
      setTouched(false);
      await reloadApp().catch(() => undefined);
      // Applying the same port again (after a failed start) moves nothing the clients know of.
      if (asked !== before) toast("ok", () => localized("MCP 改到端口 {port}：已接入的客户端要更新 URL", "MCP moved to port {port}. Update the URL in clients already set up", { port: asked }));
    } catch (error) {
      setProblem((error as { code?: string }).code === "port_in_use" ? portInUseText(asked) : errorText(error));
      read();
    } finally {
      setBusy(false);
    }
  };

  const enable = async (enabled: boolean) => {
    try {
      const answer = await rpcCall<McpServerStatus>("mcp.configure", { enabled });
      setStatus((old) => ({ ...answer, addresses: answer.addresses ?? old?.addresses }));
    } catch (error) {
      toast("error", errorText(error));
      read();
    }
  };

  const state = status?.running ? "running" : status?.enabled ? "failed" : "stopped";
  const canApply = !tablet && /^\d+$/.test(port) && (Number(port) !== status?.port || Boolean(status?.error));
  const addresses = orderedAddresses(status, app?.workspace?.id);
  return (
    <div className="mg-pane">
      <p className="row-hint">
        {tablet
          ? localized("MCP 服务、它的端口、token 和 lanx 命令都在电脑上，只能在那里改；这里看得到它们的状态。", "The MCP server, its port, its tokens and the lanx command live on the computer and are only changed there; you see their state here.")
          : localized(
              "把 Lanternix 的能力开放给你本机的 Agent 和终端：用 MCP 工具，或者直接用 lanx 命令。每个工作区一个地址；连到这个工作区的应用在 {path}。",
              "Open Lanternix to the Agents on this computer and to your terminal: through MCP tools, or the lanx command. One address per workspace; the apps connected to this one are in {path}.",
              { path: connectedAppsPath({ teamName: tree?.workspace.kind === "team" ? tree.workspace.name : null, signedIn: app?.account?.signedIn === true }) },
            )}
      </p>
      <div className="group">
        <div className="row" data-wrap="">
          <div className="row-main">
            <div className="row-title">{localized("本机服务", "Local server")}</div>
            <div className="row-hint mcp-state" data-state={state}>
              <Dot tone={state === "running" ? "on" : state === "failed" ? "bad" : undefined} />{" "}
              {state === "running" ? localized("运行中", "Running") : state === "failed" ? localized("没能启动", "Couldn't start") : localized("已停止", "Stopped")}
            </div>
            <div className="row-hint">{serverProblem(status) ?? `${status?.url ?? ""} · ${localized("只接受本机连接", "Local connections only")}`}</div>
          </div>
          <div className="port-field">
            <TextInput
              value={port}
              maxLength={5}
              inputMode="numeric"
              aria-label={localized("端口", "Port")}
              disabled={tablet}
              invalid={Boolean(problem)}
              style={{ width: 80 }}
              onChange={(v) => {
                setTouched(true);
                setProblem(null);
                setPort(v.replace(/\D+/g, "").slice(0, 5));
              }}
              onEnter={() => canApply && void apply()}
            />
            <Button size="sm" disabled={!canApply} busy={busy} onClick={() => void apply()}>
              {localized("应用", "Apply")}
            </Button>
          </div>
          {problem ? (
            <div className="sui-error port-problem" role="alert">
              {problem}
            </div>
          ) : null}
        </div>
        <SettingRow
          title={localized("启用本机 MCP 服务", "Enable the local MCP server")}
          hint={localized(
            "关闭窗口后继续在菜单栏运行；退出 Lanternix，MCP 就停止。只监听 127.0.0.1，并校验 Origin 头",
            "Keeps running in the menu bar after you close the window, and stops when you quit Lanternix. Listens on 127.0.0.1 only and checks the Origin header",
          )}
        >
          <Switch checked={status?.enabled === true} disabled={tablet || !status} label={localized("启用 MCP", "Enable MCP")} onChange={(v) => void enable(v)} />
        </SettingRow>
      </div>
      <div className="mg-head row-title">{localized("每个工作区的地址", "Each workspace's address")}</div>
      <div className="group">
        {addresses.map((a) => (
          <div className="row" key={a.workspaceId}>
            <div className="row-main">
              <div className="row-title">{a.kind === "personal" ? localized("个人", "Personal") : a.name}</div>
              <code className="row-hint mcp-url">{a.url}</code>
            </div>
            <CopyButton text={a.url} />
          </div>
        ))}
      </div>
      {tablet ? null : <CliBlock device={deviceOf(app?.platform)} mcpOn={status?.running === true} onTokens={() => undefined} />}
    </div>
  );
}

function useWorkspaceLists(workspaceId: string | undefined) {
  const [tokens, setTokens] = useState<McpToken[] | null>(null);
  const [grants, setGrants] = useState<McpGrant[]>([]);
  const loadTokens = useCallback(() => {
    rpcCall<McpToken[]>("mcp.tokens", { all: true }).then(
      (list) => setTokens((list ?? []).filter((t) => !t.workspaceId || t.workspaceId === workspaceId)),
      () => setTokens([]),
    );
  }, [workspaceId]);
  const loadGrants = useCallback(() => {
    rpcCall<McpGrant[]>("mcp.grants").then((list) => setGrants(list ?? []), () => setGrants([]));
  }, []);
  useEffect(() => {
    loadTokens();
    loadGrants();
  }, [loadTokens, loadGrants]);
  useEffect(() => {
    const offs = ["mcp.grants", "mcp.consent.resolved"].map((name) => onCoreEvent(name, loadGrants));
    return () => offs.forEach((off) => off());
  }, [loadGrants]);
  return { tokens, setTokens, loadTokens, grants, loadGrants };
}

function connectText(address: McpAddress): string {
  if (address.kind === "team")
    return localized(
      "应用第一次连接时经 Solvance 网站授权，只用于这个工作区：它只能用这里共享的连接，并受你的角色封顶。",
      "An app authorizes through the Solvance website on first connect, for this workspace only: it reaches only what is shared here, capped by your role.",
    );
  if (address.oauth) return localized("用下面的个人 token（不登录也能用），或者经 solvance.com 授权给你的个人工作区。", "With the personal token below (it works signed out), or authorized for your Personal workspace through solvance.com.");
  return localized("用下面的个人 token：不登录也能用。", "With the personal token below: it works signed out.");
}

function GrantRows({ grants, envs, wsName, reload }: { grants: McpGrant[]; envs: { id: string; name: string; protected?: boolean }[]; wsName: string; reload: () => void }) {
  const update = async (grant: McpGrant, state: "allowed" | "denied") => {
    try {
      await rpcCall("mcp.grants.update", { id: grant.id, state });
      toast("ok", () => (state === "denied" ? localized("「{c}」不能再用 {ws}", "{c} can no longer use {ws}", { c: grant.clientName, ws: wsName }) : localized("「{c}」又可以用 {ws} 了", "{c} may use {ws} again", { c: grant.clientName, ws: wsName })));
    } catch (error) {
      toast("error", errorText(error));
    }
    reload();
  };
  const revoke = async (grant: McpGrant) => {
    try {
      await rpcCall("mcp.grants.revoke", { id: grant.id });
      toast("ok", () => localized("已断开「{c}」和 {ws}：它下次连接时会重新请求允许", "Disconnected {c} from {ws}: it asks again next time it connects", { c: grant.clientName, ws: wsName }));
    } catch (error) {
      toast("error", errorText(error));
    }
    reload();
  };
  if (!grants.length) return <div className="row row-hint">{localized("还没有应用连过这个工作区。", "No app has connected to this workspace yet.")}</div>;
  return (
    <>
      {grants.map((g) => (
        <div className="row" key={g.id}>
          <div className="row-main">
            <div className="row-title">
              <Dot tone={g.state === "allowed" ? "on" : "bad"} /> {g.clientName}
            </div>
            <div className="row-hint">{grantLine(g, envs)}</div>
          </div>
          <div className="row-actions">
            <Button size="sm" variant="secondary" onClick={() => void update(g, g.state === "allowed" ? "denied" : "allowed")}>
              {g.state === "allowed" ? localized("不再允许", "Deny") : localized("允许", "Allow")}
            </Button>
            <ConfirmButton label={localized("断开", "Disconnect")} confirmLabel={localized("确认断开？", "Disconnect?")} onConfirm={() => void revoke(g)} />
          </div>
        </div>
      ))}
    </>
  );
}

function AppsFace() {
  const { app, tree } = useAppStore();
  const ws = tree?.workspace;
  const envs = tree?.envs ?? [];
  const { status } = useMcpStatus();
  const { tokens, setTokens, grants, loadGrants } = useWorkspaceLists(ws?.id);
  const [client, setClient] = useState<McpClient>("claude");
  const [sheet, setSheet] = useState(false);
  const tablet = pageMode.isRemote;
  const device = deviceOf(app?.platform);
  if (!ws) return null;
  const address = orderedAddresses(status, ws.id).find((a) => a.workspaceId === ws.id) ?? orderedAddresses(status, ws.id)[0]!;
  const team = address.kind === "team";
  const name = serverName(address.kind, address.name || ws.name, String(ws.teamId ?? ws.id));
  const personalTokens = (tokens ?? []).filter((t) => t.kind !== "cli");
  const blockedByToken = personalTokens.length > 0;
  const notHere = address.workspaceId !== ws.id;
  const code = snippet(client, address.url, name, team ? null : MASKED_TOKEN);

  const revoke = async (token: McpToken) => {
    try {
      await rpcCall("mcp.tokens.revoke", { id: token.id });
      setTokens((old) => (old ?? []).filter((t) => t.id !== token.id));
      toast("ok", () => localized("已吊销「{n}」：用它的客户端马上失效", 'Revoked "{n}". Clients using it stop working right away', { n: token.name }));
    } catch (error) {
      toast("error", errorText(error));
    }
  };

  return (
    <div className="mg-pane">
      <p className="row-hint">
        {team
          ? localized(
              "你本机的 Agent（Claude Code、Cursor、Codex…）用 {ws} 的地址连进来：它只能用 {ws} 里共享的连接，碰不到别的团队和你的个人工作区。",
              "The Agents on this computer (Claude Code, Cursor, Codex…) connect through {ws}'s address: they reach only what is shared in {ws} — never another team or your Personal workspace.",
              { ws: ws.name },
            )
          : localized("你本机的 Agent（Claude Code、Cursor、Codex…）用个人工作区的地址连进来，带上个人 token。", "The Agents on this computer (Claude Code, Cursor, Codex…) connect through your Personal workspace's address, with its personal token.")}
      </p>
      <div className="group">
        <div className="row">
          <div className="row-main">
            <div className="row-title">{localized("地址", "Address")}</div>
            <code className="row-hint mcp-url">{address.url}</code>
            <div className="row-hint">{connectText(address)}</div>
          </div>
          <CopyButton text={address.url} />
        </div>
      </div>
      {address.oauth || grants.length ? (
        <>
          <div className="mg-head">
            <div className="row-title">{localized("这台电脑上允许的应用", "Apps allowed on this computer")}</div>
            <div className="row-hint">{localized("应用第一次连到这个工作区时，这台电脑上会问一次「允许」；这里改或断开。", "The first time an app connects to this workspace, this computer asks once; change or disconnect it here.")}</div>
          </div>
          <div className="group mcp-grants">
            <GrantRows grants={grants} envs={envs} wsName={ws.name} reload={loadGrants} />
          </div>
        </>
      ) : null}
      {tokens && tokens.length ? (
        <div className="group mcp-tokens">
          {tokens.map((t) => (
            <div className="row" key={t.id} data-token-id={t.id}>
              <div className="row-main">
                <div className="row-title">
                  {t.name} <code className="row-hint">{t.prefix}</code> {t.kind === "cli" ? <Pill>CLI</Pill> : null}
                </div>
                <div className="row-hint">
                  {t.replaced
                    ? localized("团队不再用个人 token：这个 token 已经被拒绝，请吊销它", "Teams no longer use personal tokens: this one is refused — revoke it")
                    : `${t.kind === "cli" ? `${localized("lanx 命令用的 token", "The lanx command's token")} · ` : ""}${tokenDescription(t, envs)}`}
                </div>
              </div>
              {tablet ? null : <ConfirmButton label={localized("吊销", "Revoke")} confirmLabel={localized("确认吊销？", "Revoke token?")} onConfirm={() => void revoke(t)} />}
            </div>
          ))}
        </div>
      ) : null}
      {!team && !tablet ? (
        <div className="mg-row-actions">
          <Button
            size="sm"
            disabled={blockedByToken || notHere}
            title={
              blockedByToken
                ? localized("个人版 1 个 token；团队用 OAuth。可以吊销旧的再建。", "Personal workspaces get 1 token (teams use OAuth). Revoke the old one to make a new one.")
                : notHere
                  ? localized("切到这个工作区再新建", "Switch to this workspace to make one")
                  : undefined
            }
            onClick={() => setSheet(true)}
          >
            {localized("新建 token…", "New token…")}
          </Button>
          <span className="row-hint">{localized("token 只在创建时显示一次，这台 {device} 只存哈希", "A token is shown only once, when created; this {device} only keeps its hash", { device })}</span>
        </div>
      ) : null}
      <SectionHead title={localized("接入", "Connect")} note={localized("{ws} 的地址", "{ws}'s address", { ws: team ? ws.name : localized("个人", "Personal") })} />
      <Segmented label={localized("客户端", "Client")} value={client} options={MCP_CLIENTS.map((c) => ({ value: c, label: CLIENT_LABELS[c] }))} onChange={setClient} />
      <div className="snippet-box">
        <pre className="snippet">{code}</pre>
        <CopyButton text={code} />
      </div>
      <p className="row-hint">
        {placeText(client, team)}
        {team ? localized("。", ".") : localized("。把 {t} 换成新建 token 时显示的那串。", ". Replace {t} with the token shown when you create it.", { t: MASKED_TOKEN })}
      </p>
      <p className="row-hint">
        {localized(
          "工具：list_environments · list_connections · describe · query · explain · execute（写入，需要你在这台 {device} 上批准）· audit_query",
          "Tools: list_environments · list_connections · describe · query · explain · execute (writes, needs your approval on this {device}) · audit_query",
          { device },
        )}
      </p>
      {sheet ? <TokenSheet envs={envs} platform={app?.platform} url={address.url} onClose={() => setSheet(false)} onCreated={(info) => setTokens((old) => [...(old ?? []), info])} /> : null}
    </div>
  );
}

export function McpPane({ face }: { face: "server" | "apps" }) {
  useLanguage();
  return face === "server" ? <ServerFace /> : <AppsFace />;
}
