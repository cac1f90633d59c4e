// The mock's data handlers: connections, statement runs with write confirmation and cancel,
// history, the tabs, and the browsing calls.

import { localized } from "../i18n/lang";
import { estimateAffected, isWrite, runSql, splitStatements, sqlDatabases, sqlObjects, sqlTable } from "./engines/sql";
import type { Emit, Handler } from "./handlers";
import { browseHandlers } from "./browse";
import { runRedis } from "./engines/redis";
import { mongoObjects, mongoStructure, runMongo } from "./engines/mongo";
import { elasticStructure, runElastic } from "./engines/elastic";
import { loadMockTabs, mockTabTitle, saveMockTabs } from "./tabs";
import { between, fail, fakeKey, mockId, wait } from "./util";
import { envAccess, findMockConn, rowCap, world, type LiveError } from "./world";

function lookup(connId: unknown) {
  const found = findMockConn(String(connId ?? ""));
  if (!found) fail("not_found", localized("连接不存在或你已没有权限", "This connection doesn't exist or you no longer have access to it"));
  const access = envAccess(found.env);
  if (access === "none") fail("forbidden", localized("没有权限做这件事（需要 Admin）", "You don't have permission to do this (Admin only)"));
  return { ...found, access };
}

function setLive(connId: string, state: string, error: LiveError | null, emit: Emit): void {
  world.live[connId] = { state, error };
  emit("conn", { connId, state, error });
}

async function connOpen(params: Record<string, unknown>, emit: Emit) {
  const { env, conn } = lookup(params.connId);
  setLive(conn.id, "connecting", null, emit);
  if (conn.tunnelId && world.tunnels[conn.tunnelId]?.state !== "open") {
    world.tunnels[conn.tunnelId] = { state: "open", error: null };
    emit("tunnel", { tunnelId: conn.tunnelId, state: "open", error: null });
  }
  await wait(120 + (conn.tunnelId ? 180 : 0));
  if (env.requireTls && conn.tls.mode === "disable") {
    const message = localized("{env} 要求 TLS，这个连接没有开启 TLS", "{env} requires TLS, and this connection doesn't use TLS", { env: env.name });
    setLive(conn.id, "error", { code: "tls_required", message }, emit);
    fail("tls_required", message);
  }
  const pinned = (conn as { pinnedCert?: string }).pinnedCert;
  if (conn.host.toLowerCase().includes("selfsigned") && conn.tls.mode !== "disable" && !pinned) {
    const message = localized("服务器证书未知", "Unknown server certificate");
    const data = { selfSigned: true, subject: `CN=${conn.host}`, fingerprint: `SHA256:${fakeKey(conn.host.toLowerCase())}` };
    setLive(conn.id, "error", { code: "cert_unknown", message, data }, emit);
    fail("cert_unknown", message, data);
  }
  setLive(conn.id, "open", null, emit);
  const sql = conn.kind === "mysql" || conn.kind === "postgres";
  return {
    info: {
      kind: conn.kind,
      version: { major: conn.kind === "mysql" ? 8 : 16, minor: 0 },
      viaTunnel: env.tunnels.find((t) => t.id === conn.tunnelId)?.name ?? null,
      account: "read",
      tls: { encrypted: conn.tls.mode !== "disable", fingerprint: null, verified: conn.tls.mode === "disable" ? null : (conn as { pinnedCert?: string }).pinnedCert ? "pinned" : "ca" },
      caps: { explain: sql, routines: conn.kind === "postgres", triggers: sql },
    },
    databases: sql ? sqlDatabases().filter((d) => d !== "postgres" || conn.kind === "postgres") : conn.kind === "redis" ? ["0", "1"] : [conn.database ?? "test"],
  };
}

function needsConfirm(env: { protected: boolean }): boolean {
  return env.protected || world.prefs.confirmWritesInTest === true;
}

function checkConfirm(confirm: Record<string, unknown>, connId: string, stmt: string, env: { name: string; protected: boolean }): void {
  const token = String(confirm.token ?? "");
  const held = world.confirms.get(token);
  if (!held || held.connId !== connId || held.statement !== stmt)
    fail("forbidden", localized("确认已失效，请重新确认", "The confirmation expired. Please confirm again"));
  world.confirms.delete(token);
  if (env.protected && confirm.envName !== env.name) fail("forbidden", localized("需要输入 {env} 确认", "Type {env} to confirm", { env: env.name }));
}

function confirmToken(): string {
  let random = "";
  for (let i = 0; i < 6; i++) random += Math.floor(Math.random() * 36).toString(36);
  return `${mockId("wc")}_${random}`;
}

async function run(params: Record<string, unknown>) {
  const { env, conn, access } = lookup(params.connId);
  if (conn.kind === "redis") return runRedis(params);
  if (conn.kind === "mongo") return runMongo(params);
  if (conn.kind === "elastic") return runElastic(params);
  const stmt = String(params.stmt ?? "").trim();
  const tabId = String(params.tabId ?? "");
  const db = (params.db as string | null | undefined) ?? conn.database;
  if (!stmt) fail("parse", localized("没有可执行的语句", "Nothing to run"));
  const statements = splitStatements(stmt);
  const writes = statements.filter(isWrite);
  if (writes.length) {
    if (access !== "write")
      fail("read_only", localized("你在 {env} 只有只读权限，写语句已拦下（已记录进审计）", "You only have read access in {env}. The write was blocked (and recorded in the audit log)", { env: env.name }));
    const confirm = params.confirm as Record<string, unknown> | undefined;
    if (confirm) checkConfirm(confirm, conn.id, stmt, env);
    else if (needsConfirm(env)) {
      const token = confirmToken();
      world.confirms.set(token, { connId: conn.id, statement: stmt });
      const estimate = writes.reduce((n, w) => n + estimateAffected(db, w), 0);
      fail("needs_confirm", localized("写操作需要确认", "This write needs confirmation"), {
        token,
        statement: stmt,
        estimate,
        protected: env.protected,
        envName: env.name,
        account: "write",
        statements: writes,
      });
    }
  }
  world.cancels.delete(tabId);
  await wait(between(90, 330));
  if (world.cancels.delete(tabId)) fail("cancelled", localized("已取消", "Cancelled"));
  if (conn.kind !== "mysql" && conn.kind !== "postgres")
    fail("unsupported", localized("mock: 这个模拟库还不能运行 {k} 语句", "mock: the simulated {k} engine cannot run statements yet", { k: conn.kind }));
  const autoLimit = world.prefs.autoLimit as { on: boolean; rows: number };
  const limit = params.autoLimit !== false && autoLimit.on ? autoLimit.rows : null;
  const started = Date.now();
  const entry = { id: mockId("h"), at: new Date().toISOString(), connId: conn.id, db, statement: stmt, source: "ui" as const };
  try {
    const results = statements.map((s) => ({ ...runSql(db, s, limit, rowCap()), elapsedMs: between(3, 40) }));
    const rows = results.reduce((n, r) => n + (r.rows?.length ?? r.affected ?? 0), 0);
    world.history.unshift({ ...entry, ok: true, rows, elapsedMs: Date.now() - started, error: null });
    const limited = results.find((r) => r.limited !== null)?.limited ?? null;
    return { results, account: writes.length ? "write" : "read", elapsedMs: Date.now() - started, limited, historyId: entry.id };
  } catch (error) {
    world.history.unshift({ ...entry, ok: false, rows: null, elapsedMs: Date.now() - started, error: (error as { message?: string }).message ?? String(error) });
    throw error;
  }
}

export const dataHandlers: Record<string, Handler> = {
  "conn.open": (params, { emit }) => connOpen(params, emit),
  "conn.close": (params, { emit }) => {
    const connId = String(params.connId ?? "");
    delete world.live[connId];
    emit("conn", { connId, state: "closed", error: null });
    return {};
  },
  "conn.live": () => ({ conns: world.live, tunnels: world.tunnels }),
  "conn.objects": async (params) => {
    await wait(80);
    const { conn } = lookup(params.connId);
    if (conn.kind === "mongo") return mongoObjects(params);
    return sqlObjects((params.db as string) || conn.database);
  },
  "conn.structure": async (params) => {
    await wait(110);
    const { conn } = lookup(params.connId);
    if (conn.kind === "elastic") return elasticStructure(params);
    if (conn.kind === "mongo") return mongoStructure(params);
    const table = sqlTable((params.db as string) || conn.database, String(params.object ?? params.name ?? ""));
    if (!table) fail("not_found", localized("找不到了，可能已被删除", "Not found. It may have been deleted"));
    return { columns: table.columns.map((c) => ({ name: c.name, type: c.typeName, nullable: c.name !== "id" })), indexes: [], constraints: [], definition: null };
  },
  "conn.completions": (params) => {
    const { conn } = lookup(params.connId);
    const db = (params.db as string) || conn.database;
    const tables: Record<string, string[]> = {};
    for (const { name } of sqlObjects(db)) tables[name] = sqlTable(db, name)!.columns.map((c) => c.name);
    return { tables };
  },
  run: (params) => run(params),
  cancel: (params) => {
    world.cancels.add(String(params.tabId ?? ""));
    return {};
  },
  // The demonstration lives in the page: a reload starts it afresh, with no runs to pick up.
  "runs.resume": () => ({ runs: [], stopped: [] }),
  "runs.wait": () => fail("not_found", localized("这次运行已经不在了", "This run is no longer kept")),
  "runs.taken": () => ({}),
  "history.list": (params) => {
    const limit = Math.min(1000, typeof params.limit === "number" && params.limit >= 0 ? params.limit : 200);
    return world.history.filter((h) => !params.connId || h.connId === params.connId).slice(0, limit);
  },
  "agent.stop": () => ({}),
  "agent.history": () => ({ messages: [] }),
  "agent.clear": () => ({}),
  "ask.list": () => [],
  "tabs.load": () => loadMockTabs(),
  "tabs.save": (params) => saveMockTabs(params),
  "tabs.title": (params) => mockTabTitle(params),
  ...browseHandlers,
};
