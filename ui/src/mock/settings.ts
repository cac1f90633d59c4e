// The mock's answers for the settings screens and the requests that reach a person: the MCP
// server and its port, tokens, grants and consent, write approvals, the lanx command and the
// agent's helper tools, the account's sign-out, updates and copying a connection to a team.
// Scenario switches: `approve` (two writes waiting), `consent` (an app asking), `update=available`
// or `update=refused`, `busyport=N` (another program holds N; 7467 is always held), `offer`.

import { localized } from "../i18n/lang";
import type { Emit, Handler } from "./handlers";
import { MEMBERS, roleAccess } from "./seed";
import { fail, fakeKey, mockId, wait } from "./util";
import { currentWorkspace, world } from "./world";

const search = new URLSearchParams(typeof location === "undefined" ? "" : location.search);
const MINUTE = 60_000;

interface MockApproval {
  id: string;
  state: string;
  source: string;
  tokenName: string;
  token: { id: string };
  workspace?: { name: string };
  envName: string;
  protected: boolean;
  connName: string;
  db: string | null;
  statement: string;
  estimate: number | null;
  createdAt: string;
  expiresAt: string;
}

interface MockToken {
  id: string;
  name: string;
  prefix: string;
  kind: "mcp" | "cli";
  workspaceId: string;
  envIds: string[] | null;
  readOnly: boolean;
  autoApproveWrites: boolean;
  expiresAt: string | null;
  lastUsedAt: string | null;
  replaced: boolean;
}

function seedApprovals(): MockApproval[] {
  if (!search.has("approve")) return [];
  const now = Date.now();
  const base = { state: "pending", source: "mcp", token: { id: "tok_seed" }, workspace: { name: "Acme" }, db: "shop" };
  return [
    { ...base, id: "appr_prod", tokenName: "Claude Code（MacBook）", envName: "prod", protected: true, connName: "mysql-main", statement: "DELETE FROM orders WHERE status = 'void'", estimate: 12, createdAt: new Date(now - MINUTE).toISOString(), expiresAt: new Date(now + 9 * MINUTE).toISOString() },
    { ...base, id: "appr_staging", tokenName: "Cursor", token: { id: "grant:g1" }, envName: "staging", protected: false, connName: "pg-analytics", statement: "UPDATE events SET seen = true", estimate: null, createdAt: new Date(now).toISOString(), expiresAt: new Date(now + 10 * MINUTE).toISOString() },
  ];
}

function seedConsent() {
  if (!search.has("consent")) return [];
  return [{ id: "consent_1", clientName: "Cursor", workspace: { name: "Acme", kind: "team" }, email: MEMBERS[0]!.email }];
}

function seedUpdate() {
  const checkedAt = new Date(Date.now() - 3 * 3600_000).toISOString();
  const mode = search.get("update");
  if (mode === "available" || mode === "refused")
    return {
      supported: true,
      state: "available",
      version: "0.4.0",
      current: "0.3.3",
      notes: localized("更快的结果表格；MCP 审批可以在平板上处理。", "A faster results grid; MCP approvals can be answered on a tablet."),
      installable: mode === "available",
      why: mode === "refused" ? localized("这个安装位置没有写权限：把 Lanternix 移到 应用程序 文件夹再试。", "Lanternix can't write where it is installed: move it into Applications and try again.") : null,
      checkedAt,
      progress: null,
      error: null,
    };
  return { supported: true, state: "current", version: null, current: "0.3.3", checkedAt, progress: null, error: null, installable: false, notes: null, why: null };
}

// `offer`: the command-line setup offer has not been answered yet.
if (search.has("offer")) world.prefs = { ...world.prefs, toolsPrompted: false };

export const settingsWorld = {
  approvals: seedApprovals(),
  consent: seedConsent(),
  tokens: [] as MockToken[],
  grants: [
    { id: "grant_cursor", clientName: "Cursor", state: "allowed", envIds: null, readOnly: false, lastUsedAt: new Date(Date.now() - 2 * 3600_000).toISOString(), workspaceId: "ws-acme", workspace: { name: "Acme" } },
  ] as { id: string; clientName: string; state: string; envIds: string[] | null; readOnly: boolean; lastUsedAt: string | null; workspaceId: string; workspace: { name: string } }[],
  busyPorts: new Set([7467, ...(search.get("busyport") ? [Number(search.get("busyport"))] : [])]),
  lanx: { path: "/Applications/Lanternix.app/Contents/MacOS/lanx", onPath: false, linkedAt: null as string | null, configured: false, configPath: "~/.config/lanternix/lanx.json", space: null as string | null, default: null as string | null, version: "0.3.3" },
  jq: { ok: false, path: null as string | null, version: null as string | null, source: null as string | null, missing: null as string | null },
  python: { ok: false, path: null as string | null, version: null as string | null, source: null as string | null, missing: "pandas" as string | null },
  installing: false,
  log: [] as string[],
  update: seedUpdate() as Record<string, unknown>,
};

function prefsPort(): { port: number; enabled: boolean } {
  const { mcpEnabled, mcpPort } = world.prefs as { mcpEnabled: boolean; mcpPort: number };
  return { port: mcpPort, enabled: mcpEnabled };
}

export function mcpStatus() {
  const { port, enabled } = prefsPort();
  const base = `http://127.0.0.1:${port}/mcp`;
  const addresses = world.workspaces.map((ws) => ({
    workspaceId: ws.id,
    name: ws.kind === "team" ? ws.name : "",
    kind: ws.kind,
    url: ws.kind === "team" ? `${base}/${ws.id}` : `${base}/personal`,
    oauth: ws.kind === "team" || world.account.signedIn,
    teamId: ws.kind === "team" ? "team-acme" : null,
  }));
  const current = world.currentWs;
  addresses.sort((a, b) => Number(b.workspaceId === current) - Number(a.workspaceId === current));
  // A port another program held when the server last started, as the core tells it.
  const taken = enabled && settingsWorld.busyPorts.has(port);
  const error = taken ? localized("端口 {p} 已被占用，请在设置里换一个", "Port {p} is in use — choose another in Settings", { p: port }) : null;
  return { running: enabled && !taken, enabled, error, port, url: base, addresses };
}

async function configure(params: Record<string, unknown>, emit: Emit) {
  await wait(200);
  if (params.port !== undefined) {
    const port = Number(params.port);
    if (!Number.isInteger(port) || port < 1024 || port > 65535) fail("bad_request", localized("端口要在 1024–65535 之间", "The port must be between 1024 and 65535"));
    if (settingsWorld.busyPorts.has(port)) fail("port_in_use", localized("端口 {p} 已被占用", "Port {p} is in use", { p: port }));
    world.prefs = { ...world.prefs, mcpPort: port };
  }
  if (typeof params.enabled === "boolean") world.prefs = { ...world.prefs, mcpEnabled: params.enabled };
  const status = mcpStatus();
  emit("mcp", status);
  return status;
}

function tokensOf(params: Record<string, unknown>) {
  return params.all ? settingsWorld.tokens : settingsWorld.tokens.filter((t) => t.workspaceId === world.currentWs);
}

function createToken(params: Record<string, unknown>, cli = false) {
  const name = String(params.name ?? "").trim();
  if (!name) fail("bad_request", localized("给 token 起个名字", "Give the token a name"));
  const ws = currentWorkspace();
  if (!cli && ws.kind === "personal" && settingsWorld.tokens.some((t) => t.workspaceId === ws.id && t.kind !== "cli"))
    fail("conflict", localized("个人版只能有 1 个 token", "A personal workspace has one token"));
  const token = `lanx_pat_${fakeKey(`${name}-${Date.now()}-${Math.random()}`, 32).replace(/[+/]/g, "x")}`;
  const days = typeof params.expiresDays === "number" ? params.expiresDays : null;
  const info: MockToken = {
    id: mockId("tok"),
    name,
    prefix: `${token.slice(0, 12)}…`,
    kind: cli ? "cli" : "mcp",
    workspaceId: ws.id,
    envIds: Array.isArray(params.envIds) ? (params.envIds as string[]) : null,
    readOnly: params.readOnly === true,
    autoApproveWrites: params.autoApproveWrites === true,
    expiresAt: days === null ? null : new Date(Date.now() + days * 86_400_000).toISOString(),
    lastUsedAt: null,
    replaced: false,
  };
  settingsWorld.tokens.push(info);
  return { token, info };
}

function toolsStatus() {
  const { lanx, jq, python, installing, log } = settingsWorld;
  return { shell: { supported: true }, lanx, jq, python, packages: ["pandas", "openpyxl", "matplotlib"], installing, log };
}

function installTools(emit: Emit) {
  settingsWorld.installing = true;
  settingsWorld.log = [];
  const lines = ["jq 1.7.1: checksum ok", "uv: installing Python 3.12", "pandas, openpyxl, matplotlib: installed"];
  lines.forEach((line, i) =>
    setTimeout(() => {
      settingsWorld.log.push(line);
      const done = i === lines.length - 1;
      if (done) {
        settingsWorld.installing = false;
        settingsWorld.jq = { ok: true, path: "~/Library/Application Support/Lanternix/tools/bin/jq", version: "1.7.1", source: "lanternix", missing: null };
        settingsWorld.python = { ok: true, path: "~/Library/Application Support/Lanternix/tools/bin/python3", version: "3.12.8", source: "lanternix", missing: null };
      }
      emit("tools", done ? { line, done: true, ok: true, status: toolsStatus() } : { line });
    }, 400 * (i + 1)),
  );
  return toolsStatus();
}

function answerApproval(id: string, allow: boolean, typed: string | null, emit: Emit) {
  const approval = settingsWorld.approvals.find((a) => a.id === id);
  if (!approval) fail("not_found", localized("这个审批已经结束了", "This approval is no longer waiting"));
  if (Date.parse(approval.expiresAt) <= Date.now()) fail("approval_expired", localized("已过期", "Expired"));
  if (allow && approval.protected && (typed ?? "").trim() !== approval.envName)
    fail("forbidden", localized("要输入环境名 {e} 才能允许", "Type the environment name {e} to allow", { e: approval.envName }));
  settingsWorld.approvals = settingsWorld.approvals.filter((a) => a.id !== id);
  emit("approval.resolved", { id, state: allow ? "allowed" : "denied", answeredBy: { kind: "local" } });
  return {};
}

/** Team workspaces with the environments the user's role there can use. */
function copyTargets() {
  return world.workspaces
    .filter((ws) => ws.kind === "team")
    .map((ws) => ({
      id: ws.id,
      name: ws.name,
      envs: ws.envs.filter((e) => roleAccess(world.role, e.id) !== "none").map((e) => ({ id: e.id, name: e.name, protected: e.protected, aiPolicy: e.aiPolicy })),
    }));
}

async function checkUpdate(emit: Emit) {
  emit("app.update", { ...settingsWorld.update, state: "checking" });
  await wait(600);
  settingsWorld.update = { ...settingsWorld.update, state: settingsWorld.update.version ? "available" : "current", checkedAt: new Date().toISOString() };
  emit("app.update", settingsWorld.update);
  return settingsWorld.update;
}

function installUpdate(emit: Emit) {
  const total = 48_000_000;
  [0.25, 0.6, 1].forEach((share, i) => setTimeout(() => emit("app.update", { ...settingsWorld.update, state: "downloading", progress: { done: total * share, total } }), 300 * (i + 1)));
  setTimeout(() => emit("app.update", { ...settingsWorld.update, state: "installing" }), 1300);
  setTimeout(() => emit("app.update", { ...settingsWorld.update, state: "restarting" }), 2000);
  return {};
}

export const settingsHandlers: Record<string, Handler> = {
  "mcp.status": () => mcpStatus(),
  "mcp.configure": (params, { emit }) => configure(params, emit),
  "mcp.tokens": (params) => tokensOf(params),
  "mcp.tokens.create": async (params) => {
    await wait(150);
    return createToken(params);
  },
  "mcp.tokens.revoke": (params) => {
    settingsWorld.tokens = settingsWorld.tokens.filter((t) => t.id !== params.id);
    return {};
  },
  "mcp.grants": () => settingsWorld.grants.filter((g) => g.workspaceId === world.currentWs),
  "mcp.grants.update": (params, { emit }) => {
    const grant = settingsWorld.grants.find((g) => g.id === params.id);
    if (!grant) fail("not_found", localized("找不到这个应用", "No such app"));
    grant.state = params.state === "denied" ? "denied" : "allowed";
    emit("mcp.grants", {});
    return grant;
  },
  "mcp.grants.revoke": (params, { emit }) => {
    settingsWorld.grants = settingsWorld.grants.filter((g) => g.id !== params.id);
    emit("mcp.grants", {});
    return {};
  },
  "mcp.consent.pending": () => settingsWorld.consent,
  "mcp.consent.answer": (params, { emit }) => {
    const request = settingsWorld.consent.find((c) => c.id === params.id);
    if (!request) fail("not_found", localized("这个请求已经结束了", "This request is no longer waiting"));
    settingsWorld.consent = settingsWorld.consent.filter((c) => c.id !== params.id);
    if (params.allow === true)
      settingsWorld.grants.push({ id: mockId("grant"), clientName: request.clientName, state: "allowed", envIds: null, readOnly: false, lastUsedAt: null, workspaceId: "ws-acme", workspace: { name: request.workspace.name } });
    emit("mcp.consent.resolved", { id: request.id });
    return {};
  },
  "approval.pending": () => settingsWorld.approvals,
  "approval.answer": async (params, { emit }) => {
    await wait(150);
    return answerApproval(String(params.id ?? ""), params.decision === "allow", typeof params.typedEnvName === "string" ? params.typedEnvName : null, emit);
  },
  "approval.respond": (params, { emit }) => answerApproval(String(params.id ?? ""), params.allow === true, typeof params.confirmText === "string" ? params.confirmText : null, emit),
  "tools.status": () => toolsStatus(),
  "tools.install": (_params, { emit }) => installTools(emit),
  "cli.install": async () => {
    await wait(150);
    settingsWorld.lanx = { ...settingsWorld.lanx, onPath: true, linkedAt: "~/.local/bin/lanx" };
    return toolsStatus();
  },
  "cli.uninstall": () => {
    settingsWorld.lanx = { ...settingsWorld.lanx, onPath: false, linkedAt: null };
    return toolsStatus();
  },
  "cli.setup": async (_params, { emit }) => {
    await wait(150);
    settingsWorld.tokens = settingsWorld.tokens.filter((t) => !(t.kind === "cli" && t.workspaceId === world.currentWs));
    createToken({ name: "lanx CLI" }, true);
    const space = currentWorkspace().kind === "team" ? "acme" : "personal";
    settingsWorld.lanx = { ...settingsWorld.lanx, configured: true, space, default: settingsWorld.lanx.default ?? space };
    if (!(world.prefs as { mcpEnabled: boolean }).mcpEnabled) await configure({ enabled: true }, emit);
    return toolsStatus();
  },
  "account.signOutPlan": () => ({ teams: world.workspaces.filter((w) => w.kind === "team").map((w) => ({ name: w.name, soleAdmin: world.isAdmin })) }),
  "account.signOut": (params, { emit }) => {
    world.account = { signedIn: false };
    emit("account", world.account);
    return { deviceRevoked: params.removeDevice === true };
  },
  "app.update": (params, { emit }) => {
    if (params.do === "check") return checkUpdate(emit);
    if (params.do === "install") return installUpdate(emit);
    return settingsWorld.update;
  },
  "conn.copyTargets": () => copyTargets(),
  "conn.copyTo": async (params) => {
    await wait(200);
    const target = copyTargets().find((t) => t.id === params.workspaceId);
    if (!target || !target.envs.some((e) => e.id === params.envId)) fail("not_found", localized("找不到这个环境", "No such environment"));
    return {};
  },
};
