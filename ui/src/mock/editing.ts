// The mock's editing handlers: environments, connections and tunnels saved, deleted, moved and
// reordered in the simulated workspace, and the connection and tunnel tests with their
// certificate and host-key trust.

import { localized } from "../i18n/lang";
import type { Emit, Handler } from "./handlers";
import type { MockConn, MockEnv, MockTunnel } from "./seed";
import { fail, fakeKey, mockId, wait } from "./util";
import { buildTree, currentWorkspace, world } from "./world";

type Params = Record<string, unknown>;

const text = (v: unknown) => (typeof v === "string" ? v : "");

function envById(id: unknown): MockEnv {
  const env = currentWorkspace().envs.find((e) => e.id === id);
  if (!env) fail("bad_request", localized("缺少环境", "Missing environment"));
  return env;
}

function emitTree(emit: Emit): void {
  emit("tree", buildTree());
}

function findObject(id: string): { env: MockEnv; conn?: MockConn; tunnel?: MockTunnel } | null {
  for (const env of currentWorkspace().envs) {
    const conn = env.connections.find((c) => c.id === id);
    if (conn) return { env, conn };
    const tunnel = env.tunnels.find((t) => t.id === id);
    if (tunnel) return { env, tunnel };
  }
  return null;
}

function saveEnv(params: Params, emit: Emit) {
  const input = (params.env ?? {}) as Params;
  const name = text(input.name).trim();
  if (!name) fail("bad_request", localized("环境需要一个名字", "The environment needs a name"));
  const envs = currentWorkspace().envs;
  if (envs.some((e) => e.name === name && e.id !== input.id)) fail("bad_request", localized("已经有同名的环境了", "An environment with this name already exists"));
  const policy = ["full", "schema", "off"].includes(text(input.aiPolicy)) ? (text(input.aiPolicy) as MockEnv["aiPolicy"]) : "full";
  let env = envs.find((e) => e.id === input.id);
  if (!env) {
    env = { id: mockId("env"), name, protected: false, requireTls: false, aiPolicy: "full", order: envs.length, connections: [], tunnels: [] };
    envs.push(env);
  }
  Object.assign(env, { name, protected: input.protected === true, requireTls: input.requireTls === true, aiPolicy: policy });
  emitTree(emit);
  return { id: env.id, name: env.name };
}

const SECRET_FLAGS: [string, "hasReadPassword" | "hasWritePassword" | "hasEsApiKey"][] = [
  ["readPassword", "hasReadPassword"],
  ["writePassword", "hasWritePassword"],
  ["esApiKey", "hasEsApiKey"],
];

function saveConn(params: Params, emit: Emit) {
  const input = (params.conn ?? {}) as Params;
  const env = envById(input.envId);
  const name = text(input.name).trim();
  if (!name) fail("bad_request", localized("连接需要一个名字", "The connection needs a name"));
  let conn = env.connections.find((c) => c.id === input.id);
  if (!conn) {
    conn = { id: mockId("conn"), name, kind: "mysql", host: "", port: 0, database: null, tunnelId: null, tls: { mode: "prefer" }, readUser: null, writeUser: null, softReadOnly: false, options: {}, mine: true, owner: { name: world.account.name ?? "" } };
    env.connections.push(conn);
  }
  const secrets = (params.secrets ?? {}) as Params;
  const flags = conn as unknown as Record<string, unknown>;
  for (const [key, flag] of SECRET_FLAGS) if (typeof secrets[key] === "string") flags[flag] = secrets[key] !== "";
  Object.assign(conn, {
    name,
    kind: input.kind,
    host: text(input.host),
    port: Number(input.port) || 0,
    database: (input.database as string | null) ?? null,
    tunnelId: (input.tunnelId as string | null) ?? null,
    tls: { mode: text(input.tls) || "prefer" },
    readUser: (input.readUser as string | null) ?? null,
    writeUser: (input.writeUser as string | null) ?? null,
    softReadOnly: !input.readUser && Boolean(input.writeUser),
    options: (input.options as MockConn["options"]) ?? {},
  });
  if (typeof input.pinnedCert === "string") flags.pinnedCert = input.pinnedCert;
  emitTree(emit);
  return { id: conn.id, name: conn.name };
}

function saveTunnel(params: Params, emit: Emit) {
  const input = (params.tunnel ?? {}) as Params;
  const env = envById(input.envId);
  const name = text(input.name).trim();
  if (!name) fail("bad_request", localized("隧道需要一个名字", "The tunnel needs a name"));
  let tunnel = env.tunnels.find((t) => t.id === input.id);
  if (!tunnel) {
    tunnel = { id: mockId("tun"), name, host: "", port: 22, user: "", mine: true, owner: { name: world.account.name ?? "" } };
    env.tunnels.push(tunnel);
  }
  const secrets = (params.secrets ?? {}) as Params;
  Object.assign(tunnel, { name, host: text(input.host), port: Number(input.port) || 22, user: text(input.user), auth: input.auth === "password" ? "password" : "key" });
  const extra = tunnel as unknown as Record<string, unknown>;
  if (typeof input.hostKey === "string") extra.hostKey = input.hostKey;
  if (Object.values(secrets).some((v) => typeof v === "string" && v !== "")) extra.hasSecret = true;
  emitTree(emit);
  return { id: tunnel.id, name: tunnel.name };
}

function deleteTunnel(params: Params, emit: Emit) {
  const found = findObject(text(params.id));
  if (!found?.tunnel) fail("not_found", localized("找不到了，可能已被删除", "Not found. It may have been deleted"));
  const users = found.env.connections.filter((c) => c.tunnelId === found.tunnel!.id).map((c) => c.name);
  if (users.length === 1) fail("bad_request", localized("{n} 还在用这条隧道：先把它改成直连或别的隧道，再删除", "Still used by {n}: switch it to Direct or another tunnel first", { n: users[0] }));
  if (users.length > 1) fail("bad_request", localized("{n} 还在用这条隧道：先把它们改成直连或别的隧道，再删除", "Still used by {n}: switch them to Direct or another tunnel first", { n: users.join(", ") }));
  found.env.tunnels = found.env.tunnels.filter((t) => t !== found.tunnel);
  emitTree(emit);
  return {};
}

function moveObject(params: Params, emit: Emit) {
  const id = text(params.id);
  if (!id) fail("bad_request", "missing id");
  const target = envById(params.envId);
  const found = findObject(id);
  if (!found) fail("not_found", localized("找不到了，可能已被删除", "Not found. It may have been deleted"));
  const { env } = found;
  let conns: MockConn[] = [];
  let tunnels: MockTunnel[] = [];
  if (found.tunnel) {
    tunnels = [found.tunnel];
    conns = env.connections.filter((c) => c.tunnelId === found.tunnel!.id);
  } else {
    const conn = found.conn!;
    if (conn.tunnelId) {
      const others = env.connections.filter((c) => c.tunnelId === conn.tunnelId && c !== conn);
      const tunnel = env.tunnels.find((t) => t.id === conn.tunnelId)!;
      if (others.length)
        fail("bad_request", localized("隧道 {t} 还被 {o} 使用：请拖动隧道把它们一起移到 {e}", "The tunnel {t} is also used by {o}: drag the tunnel to move them all to {e}", { t: tunnel.name, o: others.map((c) => c.name).join(", "), e: target.name }));
      tunnels = [tunnel];
    }
    conns = [conn];
  }
  const moves = [...tunnels, ...conns].map((o) => ({ id: o.id, name: o.name, from: env.name, fromProtected: env.protected, to: target.name, toProtected: target.protected }));
  const report = { moves: target.id === env.id ? [] : moves, from: env.name, fromProtected: env.protected, toProtected: target.protected };
  if (params.dryRun === true || target.id === env.id) return report;
  env.connections = env.connections.filter((c) => !conns.includes(c));
  env.tunnels = env.tunnels.filter((t) => !tunnels.includes(t));
  target.connections.push(...conns);
  target.tunnels.push(...tunnels);
  emitTree(emit);
  return report;
}

function pinned(conn: Params): boolean {
  return typeof conn.pinnedCert === "string" && conn.pinnedCert !== "";
}

async function testConn(params: Params) {
  await wait(200);
  const conn = (params.conn ?? {}) as Params;
  const host = text(conn.host).toLowerCase();
  if (host.includes("unreachable") || host.endsWith(".invalid")) return { ok: false, error: { code: "connect", message: localized("连不上 {h}：连接超时", "Can't reach {h}: connection timed out", { h: conn.host }) } };
  if (host.includes("selfsigned") && conn.tls !== "disable" && !pinned(conn))
    return { ok: false, error: { code: "cert_unknown", message: localized("服务器证书未知", "Unknown server certificate"), data: { selfSigned: true, subject: `CN=${conn.host}`, fingerprint: `SHA256:${fakeKey(host)}` } } };
  const encrypted = conn.tls !== "disable";
  const tunnel = currentWorkspace()
    .envs.flatMap((e) => e.tunnels)
    .find((t) => t.id === conn.tunnelId);
  return {
    ok: true,
    info: { kind: conn.kind, version: { major: conn.kind === "mysql" ? 8 : 16, minor: 4 }, tls: { encrypted, verified: pinned(conn) ? "pinned" : encrypted ? "ca" : null, fingerprint: encrypted ? `SHA256:${fakeKey(host)}` : null }, viaTunnel: tunnel?.name ?? null },
    latencyMs: 12 + (tunnel ? 30 : 0),
  };
}

async function testTunnel(params: Params) {
  await wait(250);
  const tunnel = (params.tunnel ?? {}) as Params;
  const fingerprint = `SHA256:${fakeKey(`ssh:${text(tunnel.host)}`)}`;
  if (!tunnel.hostKey) return { ok: false, error: { code: "hostkey_unknown", message: localized("第一次连接这台主机", "First connection to this host"), data: { fingerprint } } };
  if (tunnel.hostKey !== fingerprint) return { ok: false, error: { code: "hostkey_changed", message: localized("主机指纹变了", "Host fingerprint changed"), data: { expected: tunnel.hostKey, got: fingerprint } } };
  return { ok: true, latencyMs: 41, hostKey: fingerprint };
}

export const editingHandlers: Record<string, Handler> = {
  "env.save": (params, { emit }) => saveEnv(params, emit),
  "env.delete": (params, { emit }) => {
    const ws = currentWorkspace();
    if (!ws.envs.some((e) => e.id === params.id)) fail("not_found", localized("找不到了，可能已被删除", "Not found. It may have been deleted"));
    ws.envs = ws.envs.filter((e) => e.id !== params.id);
    emitTree(emit);
    return {};
  },
  "env.reorder": (params, { emit }) => {
    const ids = Array.isArray(params.ids) ? (params.ids as string[]) : [];
    for (const env of currentWorkspace().envs) {
      const at = ids.indexOf(env.id);
      if (at >= 0) env.order = at;
    }
    emitTree(emit);
    return {};
  },
  "conn.save": (params, { emit }) => saveConn(params, emit),
  "conn.delete": (params, { emit }) => {
    const found = findObject(text(params.id));
    if (!found?.conn) fail("not_found", localized("找不到了，可能已被删除", "Not found. It may have been deleted"));
    found.env.connections = found.env.connections.filter((c) => c !== found.conn);
    emitTree(emit);
    return {};
  },
  "conn.test": (params) => testConn(params),
  "conn.trustCert": (params, { emit }) => {
    const found = findObject(text(params.connId));
    if (found?.conn) (found.conn as unknown as Record<string, unknown>).pinnedCert = text(params.fingerprint);
    emitTree(emit);
    return {};
  },
  "conn.acceptTarget": () => ({}),
  "tunnel.save": (params, { emit }) => saveTunnel(params, emit),
  "tunnel.delete": (params, { emit }) => deleteTunnel(params, emit),
  "tunnel.test": (params) => testTunnel(params),
  "tunnel.trustHostKey": (params, { emit }) => {
    const found = findObject(text(params.tunnelId));
    if (found?.tunnel) (found.tunnel as unknown as Record<string, unknown>).hostKey = text(params.fingerprint);
    emitTree(emit);
    return {};
  },
  "obj.move": (params, { emit }) => moveObject(params, emit),
};
