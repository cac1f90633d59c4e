// The connection sheet: create, edit, test, save and delete a connection of an environment with
// the SSH tunnel it goes through, or edit a tunnel alone. Passwords typed here stay in the
// component's state and go to the core only in the test and save calls.

import { useReducer, useRef } from "react";
import { rpcCall } from "../client";
import { errorText } from "../i18n/errorText";
import { localized } from "../i18n/lang";
import { Alert, Button, ConfirmButton, Field, Icon, Pill, RefusedHere, Segmented, SecretField, Select, Sheet, Switch, TextInput, confirmDialog, toast } from "../kit";
import { reloadTree, useAppStore, vaultKeyPlace } from "../state/appStore";
import { close } from "../state/navigation";
import type { EnvNode, Tree } from "../state/types";
import { useTabletControls } from "../tablet/tabletControls";
import { canEditObject } from "../tree/treeRules";
import {
  changeKind,
  connRecord,
  deviceWord,
  connSecrets,
  editorLocalHost,
  footerSlot,
  kindInfo,
  KINDS,
  NEW_TUNNEL,
  portDigits,
  typeHost,
  usesSrv,
  leavesStoredSecret,
  changesTrustedPin,
  validateConn,
  validPort,
  type ConnForm,
  type TlsMode,
} from "./connForm";
import { connSheetReducer, initialSheetState, isDirty, secretsTyped, connTicket, tunnelTicket, savePlan, tunnelChoice as choiceOf, type Slot, type SlotResult } from "./connSheetState";
import { NotFoundSheet } from "./NotFoundSheet";
import { failureOf, testTunnel, tunnelChanged, TunnelTab, type TestFailure, type TunnelEditor } from "./TunnelTab";
import { canTestTunnel, tunnelLeavesStoredSecret, tunnelRecord, tunnelSecrets, validateTunnel, type TunnelForm } from "./tunnelForm";

function footerLine(result: SlotResult | TunnelEditor["test"] | null, viaTunnel: boolean): { text: string; tone: "ok" | "warn" | "bad" | "busy" } | null {
  if (!result) return null;
  if ("busy" in result) return { text: localized("正在连接…", "Connecting…"), tone: "busy" };
  if (result.ok) {
    const via = viaTunnel && "info" in result && result.info?.viaTunnel ? localized(" · 经 {x}", " via {x}", { x: result.info.viaTunnel }) : "";
    return { text: `${localized("已连通", "Connected")}${via} · ${result.latencyMs ?? 0} ms`, tone: "ok" };
  }
  const code = result.error.code;
  const texts: Record<string, [string, string]> = {
    cert_unknown: ["自签证书：先确认指纹", "Self-signed certificate: confirm the fingerprint"],
    cert_changed: ["证书指纹变了", "Certificate fingerprint changed"],
    hostkey_unknown: ["第一次连接：先确认主机指纹", "First connection: confirm the host fingerprint"],
    hostkey_changed: ["主机指纹变了", "Host fingerprint changed"],
  };
  const pair = texts[code];
  return { text: pair ? localized(pair[0], pair[1]) : result.error.message, tone: code.endsWith("_unknown") ? "warn" : "bad" };
}

function slotResultView(result: SlotResult | undefined, form: ConnForm, env: EnvNode, slot: Slot) {
  if (!result || "busy" in result)
    return result ? (
      <span className="row-hint">{slot === "read" ? localized("正在用只读账号连接…", "Connecting with the read-only account…") : localized("正在用读写账号连接…", "Connecting with the read-write account…")}</span>
    ) : null;
  if (result.ok) {
    const info = result.info ?? {};
    const tls = info.tls ?? {};
    const local = editorLocalHost(form.host);
    const version = typeof info.version === "object" && info.version ? [info.version.major, info.version.minor].filter((n: unknown) => n !== undefined).join(".") : (info.version ?? "");
    return (
      <span className="slot-ok">
        <Icon name="check" size={12} /> {localized("已连通", "Connected")} <Pill>{`${kindInfo(form.kind).label} ${version}`}</Pill>
        {tls.encrypted ? (
          <span title={tls.fingerprint ?? ""}>
            <Pill tone="positive">{" TLS" + (tls.verified === "pinned" ? localized(" · 已固定证书", " · Pinned certificate") : localized(" · CA 校验", " · CA verified"))}</Pill>
          </span>
        ) : (
          <Pill tone={local ? undefined : env.protected || slot === "write" ? "negative" : "warning"}>{localized("明文", "Plain text") + (local ? localized(" · 本机", " · Local") : "")}</Pill>
        )}
        {info.viaTunnel ? <span>{localized("经 {x}", "via {x}", { x: info.viaTunnel })}</span> : null}
        <span>{result.latencyMs ?? 0} ms</span>
      </span>
    );
  }
  const { code, message } = result.error;
  if (code === "cert_unknown") return <span className="slot-warn">{localized("第一次连接：在下方 TLS 处确认服务器证书", "First connection: confirm the server certificate under TLS below")}</span>;
  if (code === "cert_changed") return <span className="slot-bad">{localized("证书指纹变了：见下方 TLS", "Certificate fingerprint changed: see TLS below")}</span>;
  if (code === "tls_required" || code === "auth" || code === "connect") return <span className="slot-bad">{message}</span>;
  return <span className="slot-bad">{localized("{c}：{m}", "{c}: {m}", { c: code, m: message })}</span>;
}

export function ConnectionSheet({ kind, envId, id }: { kind: "connection" | "tunnel"; envId: string; id: string | null }) {
  const { tree } = useAppStore();
  const env = tree?.envs.find((e) => e.id === envId) ?? null;
  if (!env || !tree)
    return (
      <NotFoundSheet
        title={localized("找不到这个环境", "Environment not found")}
        text={localized("它可能刚被删除，或者你已经没有权限了。", "It may have just been deleted, or you no longer have access.")}
        hint={localized("环境、隧道和连接会随团队同步更新。", "Environments, tunnels and connections update as the team syncs.")}
      />
    );
  return <ConnectionSheetBody kind={kind} env={env} tree={tree} id={id} />;
}

function ConnectionSheetBody({ kind, env, tree, id }: { kind: "connection" | "tunnel"; env: EnvNode; tree: Tree; id: string | null }) {
  const ws = tree.workspace;
  const device = deviceWord(useAppStore().app?.platform);
  const node = kind === "connection" && id ? (env.connections.find((c) => c.id === id) ?? null) : null;
  const tunnelNode = kind === "tunnel" && id ? (env.tunnels.find((t) => t.id === id) ?? null) : null;
  const item = node ?? tunnelNode;
  const editable = item ? canEditObject(ws, item) : ws.kind === "personal" || env.access !== "none";
  const readOnly = !editable;
  const [state, dispatch] = useReducer(connSheetReducer, null, () => initialSheetState(kind, env, node, id));
  const { form, secrets, results, lastSlot, pendingCert, tunnel, tab, footer, busy } = state;
  // Numbers the tests as they start, so only the latest one's answer is shown.
  const testCount = useRef(0);

  const isTunnelSheet = kind === "tunnel";
  const tunnelChoice = choiceOf(state);
  const newTunnel = tunnelChoice === NEW_TUNNEL;
  const dirty = isDirty(state);
  // On a tablet: trust is decided at the computer, and a saved connection or tunnel pointed
  // elsewhere takes its stored secrets along only when they are entered again.
  const controls = useTabletControls(ws.id);
  const certTrust = controls.refused("conn.trustCert");
  const hostKeyTrust = controls.refused("tunnel.trustHostKey");
  const connLeft = (method: string) => {
    const saved = JSON.parse(state.savedForm) as ConnForm;
    const pinLimit = method === "conn.save" ? controls.limit(method, "pin") : null;
    if (pinLimit && changesTrustedPin(saved, pendingCert ?? form.pinnedCert, node?.heldPin)) return pinLimit.message;
    const limit = controls.limit(method, "target");
    return limit && leavesStoredSecret(node, saved, form, secrets) ? limit.message : null;
  };
  const recordContext = (id: string | null | undefined, tunnelId: string | null, cert: string | null) => ({ id, envId: env.id, savedKind: node?.kind, savedOptions: node?.options ?? {}, pendingCert: cert, tunnelId, heldPin: node?.heldPin });
  const tunnelLeft = (method: string) => {
    const limit = controls.limit(method, "target");
    const carried = env.connections.some((c) => c.tunnelId === tunnel.form.id && (c.hasReadPassword || c.hasWritePassword || c.hasEsApiKey));
    return limit && tunnelLeavesStoredSecret(JSON.parse(tunnel.saved) as TunnelForm, tunnel.form, tunnel.secrets, method === "tunnel.save" && carried) ? limit.message : null;
  };

  // Other edits go without a word when the sheet closes, as its × promises; a typed password or
  // key may have been fetched from somewhere else and is not lost without asking.
  const leave = async () => {
    if (!readOnly && secretsTyped(state)) {
      const discard = await confirmDialog({
        title: localized("丢弃刚输入的密码或密钥？", "Discard the password or key you typed?"),
        body: localized("它还没有保存，关掉之后要重新输入。", "It isn't saved yet; after closing you would type it again."),
        danger: true,
        okText: localized("丢弃", "Discard"),
        cancelText: localized("继续编辑", "Keep editing"),
      });
      if (!discard) return;
    }
    close();
  };

  const setForm = (next: ConnForm) => dispatch({ type: "edit", form: next });
  const setFooter = (text: string | null) => dispatch({ type: "footer", text });
  const chooseTunnel = (value: string) => dispatch({ type: "chooseTunnel", env, value });

  const testSlot = async (slot: Slot, pinned: string | null = null) => {
    if (!form.host.trim() || (!usesSrv(form) && !validPort(form.port))) {
      dispatch({ type: "testRefused", slot, text: localized("先填好地址和端口", "Fill in the host and port first") });
      return;
    }
    const ticket = connTicket(state, ++testCount.current);
    dispatch({ type: "testStart", slot, test: ticket.test });
    let result: SlotResult;
    if (newTunnel)
      result = { ok: false, error: { code: "connect", message: localized("新隧道还没保存：先在「SSH 隧道」页测试，保存后再测连接", "The new tunnel isn't saved yet: test it on the SSH tunnel tab and save, then test the connection") } };
    else if (tunnelChoice && tunnelChanged(tunnel))
      result = { ok: false, error: { code: "connect", message: localized("隧道的修改还没保存：先在「SSH 隧道」页测试，保存后再测连接", "The edited tunnel isn't saved yet: test it on the SSH tunnel tab and save, then test the connection") } };
    else if (connLeft("conn.test")) result = { ok: false, error: { code: "local_only", message: connLeft("conn.test")! } };
    else {
      try {
        const conn = connRecord(form, recordContext(node?.id ?? state.createdConnId, tunnelChoice || null, pinned ?? pendingCert));
        const answer = await rpcCall<{ ok?: boolean; info?: Record<string, unknown>; latencyMs?: number; error?: TestFailure }>("conn.test", { conn, secrets: connSecrets(form.kind, secrets), slot });
        result = answer?.ok ? { ok: true, info: answer.info ?? {}, latencyMs: answer.latencyMs } : { ok: false, error: failureOf(answer) };
      } catch (error) {
        result = { ok: false, error: failureOf(null, error) };
      }
    }
    dispatch({ type: "testDone", slot, ticket, result });
  };

  const trustCert = (slot: Slot, fingerprint: string) => {
    dispatch({ type: "trustCert", fingerprint });
    void testSlot(slot, fingerprint);
  };

  const editTunnel = (patch: Partial<TunnelEditor>) => dispatch({ type: "tunnelEdit", patch });
  const runTunnelTest = async (trusting: string | null) => {
    if (!canTestTunnel(tunnel.form)) {
      setFooter(localized("先填好隧道的服务器、端口和用户名", "Fill in the tunnel's server, port and user name first"));
      return;
    }
    const left = tunnelLeft("tunnel.test");
    if (left) {
      setFooter(left);
      return;
    }
    const pending = trusting ?? tunnel.pendingHostKey;
    const ticket = tunnelTicket(state, ++testCount.current);
    dispatch({ type: "tunnelTestStart", pendingHostKey: pending, test: ticket.test });
    const result = await testTunnel(tunnel, env.id, pending);
    dispatch({ type: "tunnelTestDone", ticket, result });
  };

  const save = async () => {
    const plan = savePlan(state, kind, node);
    const problem =
      (plan.conn ? validateConn(form, env, plan.connId) : null) ??
      (plan.tunnel ? (validateTunnel(tunnel.form, tunnel.secrets) ?? tunnelLeft("tunnel.save")) : null) ??
      (plan.conn ? connLeft("conn.save") : null);
    if (problem) {
      setFooter(problem);
      return;
    }
    dispatch({ type: "saveStart" });
    try {
      let tunnelId: string | null = tunnelChoice && tunnelChoice !== NEW_TUNNEL ? tunnelChoice : null;
      if (plan.tunnel) {
        const saved = await rpcCall<{ id: string }>("tunnel.save", { tunnel: tunnelRecord(tunnel.form, env.id, tunnel.pendingHostKey), secrets: tunnelSecrets(tunnel.form.auth, tunnel.secrets) });
        tunnelId = saved.id;
        dispatch({ type: "tunnelStored", id: tunnelId });
        if (tunnel.pendingHostKey) await rpcCall("tunnel.trustHostKey", { tunnelId, fingerprint: tunnel.pendingHostKey });
        dispatch({ type: "tunnelSaved", id: tunnelId, forConnection: !isTunnelSheet });
      }
      if (plan.tunnelOnly) {
        await reloadTree().catch(() => undefined);
        dispatch({ type: "tab", tab: "conn" });
        dispatch({ type: "saveEnded" });
        toast("ok", () => localized("已保存隧道 {n}：可以接着填连接，或者直接关闭", "Saved tunnel {n}. Fill in the connection next, or close.", { n: tunnel.form.name.trim() }));
        return;
      }
      if (plan.conn) {
        const conn = connRecord(form, recordContext(plan.connId, tunnelId, pendingCert));
        const saved = await rpcCall<{ id: string }>("conn.save", { conn, secrets: connSecrets(form.kind, secrets) });
        dispatch({ type: "connStored", id: saved.id });
        if (pendingCert) await rpcCall("conn.trustCert", { connId: saved.id, fingerprint: pendingCert });
      }
      await reloadTree().catch(() => undefined);
      if (isTunnelSheet) toast("ok", () => localized("已保存隧道 {n}", "Saved tunnel {n}", { n: tunnel.form.name.trim() }));
      else toast("ok", () => localized("已保存 {n}", "Saved {n}", { n: form.name.trim() }) + (ws.kind === "team" ? localized(" · 已加密同步给团队", " · Encrypted and synced to the team") : ""));
      dispatch({ type: "saveEnded" });
      close();
    } catch (error) {
      dispatch({ type: "saveFailed", text: errorText(error) });
    }
  };

  const remove = async () => {
    const name = isTunnelSheet ? tunnel.form.name : form.name;
    const ok = await confirmDialog({ title: isTunnelSheet ? localized("确认删除隧道？", "Delete tunnel?") : localized("确认删除 {n}？", "Delete {n}?", { n: name }), danger: true, okText: localized("删除", "Delete") });
    if (!ok) return;
    dispatch({ type: "saveStart" });
    try {
      await rpcCall(isTunnelSheet ? "tunnel.delete" : "conn.delete", { id: item!.id });
      await reloadTree().catch(() => undefined);
      toast("ok", () => isTunnelSheet ? localized("已删除隧道 {n}", "Deleted tunnel {n}", { n: name }) : localized("已删除 {n}", "Deleted {n}", { n: name }));
      dispatch({ type: "saveEnded" });
      close();
    } catch (error) {
      dispatch({ type: "saveFailed", text: errorText(error) });
    }
  };

  const shared = item && ws.kind === "team" && item.mine !== true;
  const what = isTunnelSheet ? localized("SSH 隧道", "SSH tunnel") : localized("连接", "connection");
  const title =
    (shared
      ? isTunnelSheet
        ? localized("SSH 隧道", "SSH tunnel")
        : localized("连接", "Connection")
      : isTunnelSheet
        ? item
          ? localized("编辑 SSH 隧道", "Edit SSH tunnel")
          : localized("新建 SSH 隧道", "New SSH tunnel")
        : item
          ? localized("编辑连接", "Edit connection")
          : localized("新建连接", "New connection")) + ` · ${env.name}`;
  const who = (item?.owner as { name?: string } | undefined)?.name || localized("同事", "a teammate");
  const lvl = (node?.access ?? env.access) === "write" ? localized("读写", "read-write") : localized("只读", "read-only");
  const sub =
    readOnly && shared
      ? localized("{who} 共享给你（{lvl}）：只有 TA 能修改、移动、删除或取消共享。密码不会显示给任何人。", "Shared with you by {who} ({lvl}): only they can change, move, delete or unshare it. Passwords are never shown to anyone.", { who, lvl })
      : readOnly
        ? localized("你在这个环境没有权限新建连接。", "Your role can't add connections in this environment.")
        : ws.kind === "personal"
          ? localized(
              "个人工作区：配置只存在这台 {device} 上，密码和私钥加密保存（加密用的密钥{place}）。要给团队用：右键 →「复制到团队…」。",
              "Personal workspace: config is stored only on this {device}, passwords and private keys encrypted (the key that encrypts them is {place}). For a team, right-click it → Copy to team…",
              { device, place: vaultKeyPlace() },
            )
          : localized(
              "你的{what}：共享之前只有你能看到（右键 →「共享…」）。保存时在这台 {device} 上加密，云端只存密文。",
              "Yours: only you see this {what} until you share it (right-click → Share…). It's encrypted on this {device} when saved; the cloud only stores ciphertext.",
              { what, device },
            );

  const info = kindInfo(form.kind);
  const srv = usesSrv(form);
  const chosenTunnel = env.tunnels.find((t) => t.id === tunnelChoice) ?? null;
  const tunnelOptions = [
    { value: "", label: localized("直连（不走隧道）", "Direct (no tunnel)") },
    ...env.tunnels.filter((t) => (readOnly ? t.id === tunnelChoice : !(ws.kind === "team" && t.mine === false && t.id !== tunnelChoice))).map((t) => ({ value: t.id, label: t.name })),
    ...(readOnly ? [] : [{ value: NEW_TUNNEL, label: localized("＋ 新建隧道…", "+ New tunnel…") }]),
  ];
  const trustSlot = (["read", "write"] as Slot[]).find((s) => {
    const r = results[s];
    return r && "ok" in r && !r.ok && (r.error.code === "cert_unknown" || r.error.code === "cert_changed");
  });
  const trustFailure = trustSlot ? (results[trustSlot] as { error: TestFailure }).error : null;
  const plainRemote = form.tls === "disable" && !editorLocalHost(form.host) && !tunnelChoice && form.host.trim() !== "";
  const shownWrite = editable || (node?.access ?? env.access) === "write";
  const line = tab === "tunnel" ? footerLine(tunnel.test, false) : footerLine(lastSlot ? (results[lastSlot] ?? null) : null, true);
  const tunnelTabLabel = newTunnel ? `${localized("SSH 隧道", "SSH tunnel")} ${localized("新建", "(new)")}` : chosenTunnel ? `${localized("SSH 隧道", "SSH tunnel")} · ${chosenTunnel.name}` : localized("SSH 隧道（直连）", "SSH tunnel (direct)");

  const accountBlock = (slot: Slot) => {
    const user = slot === "read" ? form.readUser : form.writeUser;
    const secret = slot === "read" ? secrets.readPassword : secrets.writePassword;
    const savedSecret = slot === "read" ? node?.hasReadPassword === true : node?.hasWritePassword === true;
    return (
      <div className="account">
        <div className="account-h">
          <strong>{slot === "read" ? localized("只读账号", "Read-only account") : localized("读写账号", "Read-write account")}</strong>
          <Pill tone={slot === "read" ? "positive" : "warning"}>{slot === "read" ? localized("推荐", "Recommended") : localized("仅「读写」权限可见", "Read-write access only")}</Pill>
        </div>
        <div className="account-row">
          <TextInput
            value={user}
            onChange={(v) => setForm(slot === "read" ? { ...form, readUser: v } : { ...form, writeUser: v })}
            placeholder={form.kind === "redis" ? localized("用户名（Redis 6+ ACL，可留空）", "User name (Redis 6+ ACL, optional)") : localized("用户名", "User name")}
            aria-label={slot === "read" ? localized("只读用户名", "Read-only user name") : localized("读写用户名", "Read-write user name")}
          />
          <SecretField
            saved={savedSecret}
            state={secret}
            onChange={(next) => dispatch({ type: "secret", key: slot === "read" ? "readPassword" : "writePassword", state: next })}
            placeholder={localized("密码", "Password")}
          />
          {!readOnly ? (
            <Button size="sm" variant="secondary" disabled={!user.trim() && form.kind !== "redis"} onClick={() => void testSlot(slot)}>
              {localized("测试", "Test")}
            </Button>
          ) : null}
        </div>
        {slotResultView(results[slot], form, env, slot)}
      </div>
    );
  };

  const tlsHint: Record<TlsMode, [string, string]> = {
    prefer: ["服务器支持就加密；自签证书第一次连接时确认一次。", "Encrypts when the server offers TLS; a self-signed certificate is confirmed once."],
    require: ["没有 TLS 就拒绝连接。", "Refuses to connect without TLS."],
    disable: ["明文：只适合本机容器或走隧道的连接。", "Plain text: only for local containers or tunnelled connections."],
  };

  const connTab = (
    <fieldset className="sheet-form" disabled={readOnly}>
      <Field label={localized("类型", "Type")}>
        <Select value={form.kind} onChange={(k) => setForm(changeKind(form, k))} options={KINDS.map((k) => ({ value: k.value, label: k.label }))} label={localized("类型", "Type")} disabled={readOnly} />
      </Field>
      <Field label={localized("名称", "Name")}>
        <TextInput value={form.name} onChange={(name) => setForm({ ...form, name })} placeholder={`${form.kind === "elastic" ? "es" : form.kind}-main`} aria-label={localized("名称", "Name")} />
      </Field>
      <Field label={localized("地址", "Host")}>
        <div className="host-port">
          <TextInput
            value={form.host}
            onChange={(host) => setForm(typeHost(form, host))}
            aria-label={localized("地址", "Host")}
            placeholder={srv ? "cluster0.abcde.mongodb.net" : tunnelChoice ? localized("从隧道服务器看到的地址，如 10.0.3.21", "e.g. 10.0.3.21 (as seen from the tunnel host)") : "db.example.com / 127.0.0.1"}
          />
          {!srv ? <TextInput className="port" value={form.port} onChange={(port) => setForm({ ...form, port: portDigits(port) })} placeholder={info.port} invalid={form.port !== "" && !validPort(form.port)} aria-label={localized("端口", "Port")} /> : null}
        </div>
      </Field>
      <Field
        label={localized("SSH 隧道", "SSH tunnel")}
        hint={
          newTunnel
            ? localized("在「SSH 隧道」页填写，保存时一起创建", "Fill it in on the SSH tunnel tab; created on save")
            : chosenTunnel
              ? `${chosenTunnel.user ?? ""}@${chosenTunnel.host ?? ""}:${chosenTunnel.port ?? 22}`
              : localized("同一环境下的隧道都能选", "Any tunnel in this environment")
        }
      >
        <Select value={tunnelChoice} onChange={chooseTunnel} options={tunnelOptions} label={localized("SSH 隧道", "SSH tunnel")} disabled={readOnly} />
      </Field>
      {form.kind === "elastic" ? (
        <>
          <Field label="Scheme" hint={localized("ES 8 默认开 TLS 和认证；自签证书在测试时确认指纹", "ES 8 enables TLS and auth by default; confirm a self-signed certificate when testing")}>
            <Segmented value={form.options.scheme === "http" ? "http" : "https"} onChange={(scheme) => setForm({ ...form, options: { ...form.options, scheme } })} options={[{ value: "https", label: "https" }, { value: "http", label: "http" }]} />
          </Field>
          <Field label={localized(info.dbLabel[0], info.dbLabel[1])}>
            <TextInput value={String(form.options.defaultIndex ?? "")} onChange={(v) => setForm({ ...form, options: { ...form.options, defaultIndex: v } })} placeholder={localized(info.dbPlaceholder[0], info.dbPlaceholder[1])} />
          </Field>
        </>
      ) : (
        <Field label={localized(info.dbLabel[0], info.dbLabel[1])}>
          <TextInput value={form.database} onChange={(v) => setForm({ ...form, database: form.kind === "redis" ? v.replace(/\D/g, "") : v })} placeholder={localized(info.dbPlaceholder[0], info.dbPlaceholder[1])} aria-label={localized(info.dbLabel[0], info.dbLabel[1])} />
        </Field>
      )}
      {form.kind === "mongo" ? (
        <>
          <Field label={localized("部署方式", "Deployment")}>
            <Segmented
              value={srv ? "atlas" : "local"}
              onChange={(v) => setForm({ ...form, options: { ...form.options, srv: v === "atlas" }, tls: v === "atlas" && form.tls === "disable" ? "prefer" : form.tls })}
              options={[
                { value: "local", label: localized("本地 / 自建", "Local / self-hosted") },
                { value: "atlas", label: localized("Atlas（mongodb+srv）", "Atlas (mongodb+srv)") },
              ]}
            />
          </Field>
          <Field label="authSource">
            <TextInput value={String(form.options.authSource ?? "")} onChange={(v) => setForm({ ...form, options: { ...form.options, authSource: v } })} placeholder="admin" />
          </Field>
          {!srv ? (
            <>
              <Field label="replicaSet">
                <TextInput value={String(form.options.replicaSet ?? "")} onChange={(v) => setForm({ ...form, options: { ...form.options, replicaSet: v } })} placeholder={localized("replicaSet（可留空）", "replicaSet (optional)")} />
              </Field>
              <div className="form-row">
                <div>
                  <div className="row-title">directConnection</div>
                  <p className="row-hint">{localized("只连这一个节点，不去发现副本集的其他成员。", "Connect to this one node only, without discovering the other replica set members.")}</p>
                </div>
                <Switch checked={form.options.directConnection === true} onChange={(v) => setForm({ ...form, options: { ...form.options, directConnection: v } })} />
              </div>
            </>
          ) : null}
        </>
      ) : null}
      {accountBlock("read")}
      {shownWrite ? (
        accountBlock("write")
      ) : (
        <p className="row-hint">{localized("你在 {env} 只有只读权限，这一格的账号和密码不会发到你的设备上。", "You have read-only access to {env}, so this account and its password are never sent to your device.", { env: env.name })}</p>
      )}
      {form.kind === "elastic" ? (
        <Field label="API key">
          <SecretField saved={node?.hasEsApiKey === true} state={secrets.esApiKey} onChange={(next) => dispatch({ type: "secret", key: "esApiKey", state: next })} placeholder={localized("base64 编码的 id:api_key（代替账号密码）", "Base64 id:api_key, instead of user + password")} />
        </Field>
      ) : null}
      {!form.readUser.trim() && form.writeUser.trim() ? (
        <Alert tone="warning">
          {localized(
            "软只读：只填了读写账号。只读成员也只能用它连，这时只读全靠 app 判断。建议补一个只读账号。",
            "Soft read-only: only a read-write account is set, so read-only members connect with it too and read-only is enforced by the app alone. Consider adding a read-only account.",
          )}
        </Alert>
      ) : null}
      <Field label="TLS" hint={localized(tlsHint[form.tls][0], tlsHint[form.tls][1])}>
        <div className="tls-row">
          <Segmented
            value={srv ? "require" : form.tls}
            onChange={(tls) => setForm({ ...form, tls })}
            options={[
              { value: "prefer", label: localized("优先", "Prefer"), disabled: env.requireTls || srv },
              { value: "require", label: localized("要求", "Require"), disabled: srv },
              { value: "disable", label: localized("关闭", "Off"), disabled: env.requireTls || srv },
            ]}
          />
          {srv ? <Pill tone="positive">{localized("Atlas 强制 TLS（CA 校验）", "Atlas requires TLS (CA verified)")}</Pill> : null}
        </div>
      </Field>
      {plainRemote ? (
        <Alert tone={env.protected ? "negative" : "warning"}>
          {localized("明文连接且目标不是本机：密码和数据会明文过网络。建议开 TLS，或者走 SSH 隧道。", "Plain-text connection to a remote host: passwords and data cross the network unencrypted. Turn on TLS, or use an SSH tunnel.")}
        </Alert>
      ) : null}
      {pendingCert ?? form.pinnedCert ? (
        <div className="fp-line">
          <span className="row-title">{localized("已固定证书", "Pinned certificate")}</span> <code>{pendingCert ?? form.pinnedCert}</code>
          {pendingCert ? <Pill tone="brand">{localized("保存后生效", "Applies on save")}</Pill> : null}
          {!readOnly ? (
            <Button
              size="sm"
              variant="link"
              onClick={() => dispatch({ type: "forgetCert" })}
            >
              {localized("忘记", "Forget")}
            </Button>
          ) : null}
        </div>
      ) : null}
      {trustFailure?.code === "cert_unknown" && trustSlot && !readOnly ? (
        <div className="trust-box">
          <strong>{trustFailure.data?.selfSigned ? localized("服务器用的是自签证书（第一次连接）", "The server uses a self-signed certificate (first connection)") : localized("服务器用的是没有经过 CA 校验的证书（第一次连接）", "The server's certificate isn't verified by a CA (first connection)")}</strong>
          <div className="row-hint">{localized("证书主体", "Subject")}</div>
          <code className="fp">{String(trustFailure.data?.subject ?? "")}</code>
          <div className="row-hint">{localized("SHA-256 指纹", "SHA-256 fingerprint")}</div>
          <code className="fp">{String(trustFailure.data?.fingerprint ?? "")}</code>
          <p className="row-hint">{localized("和数据库管理员核对指纹一致后再信任。", "Compare it with what the database admin sees before trusting it.")}</p>
          {certTrust ? (
            <RefusedHere label={localized("信任此证书", "Trust this certificate")} message={certTrust.message} />
          ) : (
            <Button size="sm" onClick={() => trustCert(trustSlot, String(trustFailure.data?.fingerprint ?? ""))}>
              {localized("信任此证书", "Trust this certificate")}
            </Button>
          )}
        </div>
      ) : null}
      {trustFailure?.code === "cert_changed" && trustSlot && !readOnly ? (
        <div className="trust-box bad">
          <strong>{localized("证书指纹变了，已拒绝连接", "Certificate fingerprint changed. Connection refused")}</strong>
          <div className="row-hint">{localized("上次记住的", "Trusted before")}</div>
          <code className="fp">{String(trustFailure.data?.expected ?? "")}</code>
          <div className="row-hint">{localized("这次收到的", "Received now")}</div>
          <code className="fp">{String(trustFailure.data?.got ?? "")}</code>
          <p className="row-hint">{localized("可能有人在中间截获连接。确认服务器确实换了证书之前不要信任。", "Someone may be intercepting the connection. Don't trust it until you've confirmed the server changed its certificate.")}</p>
          {certTrust ? (
            <RefusedHere label={localized("服务器确实换了证书", "The server did change its certificate")} message={certTrust.message} />
          ) : (
            <ConfirmButton label={localized("服务器确实换了证书", "The server did change its certificate")} confirmLabel={localized("已核对，信任新指纹", "Verified: trust the new fingerprint")} onConfirm={() => trustCert(trustSlot, String(trustFailure.data?.got ?? ""))} />
          )}
        </div>
      ) : null}
    </fieldset>
  );

  const directTab = (
    <div className="sheet-form">
      <strong>{localized("这个连接是直连", "This connection is direct")}</strong>
      <p className="row-hint">
        {localized(
          "数据库在内网、只能从跳板机访问时，走 SSH 隧道：DB 流量在隧道里天然加密，也不用给数据库开公网端口。",
          "When the database sits on a private network and is only reachable from a bastion host, use an SSH tunnel: database traffic is encrypted inside the tunnel, and the database needs no public port.",
        )}
      </p>
      {!readOnly ? (
        <div className="direct-actions">
          {env.tunnels.map((t) => (
            <Button key={t.id} size="sm" variant="secondary" onClick={() => chooseTunnel(t.id)}>
              {localized("改走 {n}", "Use {n}", { n: t.name })}
            </Button>
          ))}
          <Button size="sm" icon="plus" onClick={() => chooseTunnel(NEW_TUNNEL)}>
            {localized("新建隧道", "New tunnel")}
          </Button>
        </div>
      ) : null}
    </div>
  );

  const tabs = isTunnelSheet
    ? undefined
    : [
        { id: "conn", label: `${localized("连接", "Connection")} · ${form.name.trim() || localized("（新）", "(new)")}` },
        { id: "tunnel", label: <span title={!tunnelChoice ? localized("这个连接是直连；在连接页选择或新建隧道", "This connection is direct; pick or create a tunnel on the Connection tab") : undefined}>{tunnelTabLabel}</span> },
      ];
  const showTunnel = isTunnelSheet || tab === "tunnel";

  return (
    <Sheet
      title={
        <>
          {env.protected ? <Icon name="lock" size={14} /> : null} {title}
        </>
      }
      sub={sub}
      tabs={tabs}
      tab={tab}
      onTab={(t) => dispatch({ type: "tab", tab: t as "conn" | "tunnel" })}
      onClose={() => void leave()}
      scrimCloses={!dirty || readOnly}
      busy={busy}
      className="conn-sheet"
      footer={
        <div className="sheet-foot">
          <span className={`foot-line ${footer ? "bad" : (line?.tone ?? "")}`} role="status">
            {footer ?? line?.text ?? ""}
          </span>
          <span className="sui-spacer" />
          {!readOnly && item ? (
            <Button variant="danger-text" onClick={() => void remove()} disabled={busy}>
              {localized("删除", "Delete")}
            </Button>
          ) : null}
          {!readOnly && !isTunnelSheet && tab === "conn" ? (
            <Button variant="secondary" onClick={() => void testSlot(footerSlot(form))} disabled={busy}>
              {localized("测试连接", "Test")}
            </Button>
          ) : null}
          <Button variant="secondary" onClick={() => void leave()} disabled={busy}>
            {readOnly ? localized("关闭", "Close") : localized("取消", "Cancel")}
          </Button>
          {!readOnly ? (
            <Button primary busy={busy} onClick={() => void save()}>
              {localized("保存", "Save")}
            </Button>
          ) : null}
        </div>
      }
    >
      {showTunnel ? (
        tunnelChoice || isTunnelSheet ? (
          <TunnelTab env={env} editor={tunnel} onEdit={editTunnel} onTest={(trusting) => void runTunnelTest(trusting)} readOnly={readOnly} hostKeyTrust={hostKeyTrust} setFooter={setFooter} />
        ) : (
          directTab
        )
      ) : (
        connTab
      )}
    </Sheet>
  );
}
