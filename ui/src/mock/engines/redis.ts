// A small simulated Redis keyspace per connection and database: SCAN pages with cursors, one
// key's value page, and the command lines the key browser and the console send.

import { localized } from "../../i18n/lang";
import type { Handler } from "../handlers";
import { fail, wait } from "../util";
import { envAccess, findMockConn } from "../world";

type Value = { type: "string"; v: string } | { type: "hash"; v: Map<string, string> } | { type: "list"; v: string[] } | { type: "set"; v: Set<string> } | { type: "zset"; v: Map<string, number> } | { type: "stream"; v: { id: string; fields: Record<string, string> }[] };
interface Entry {
  value: Value;
  expiresAt: number | null;
}
type Space = Map<string, Entry>;

const spaces = new Map<string, Space>();

function seed(): Space {
  const space: Space = new Map();
  const now = Date.now();
  const put = (key: string, value: Value, ttl: number | null = null) => space.set(key, { value, expiresAt: ttl ? now + ttl * 1000 : null });
  for (let i = 1; i <= 180; i++) put(`session:${String(i).padStart(4, "0")}`, { type: "string", v: JSON.stringify({ user: 100 + (i % 9), at: now - i * 60_000, agent: "Mozilla/5.0" }) }, i % 3 === 0 ? null : 600 + i * 37);
  for (let i = 1; i <= 40; i++) put(`user:${i}`, { type: "hash", v: new Map([["name", `User ${i}`], ["email", `user${i}@example.com`], ["plan", i % 4 ? "free" : "pro"]]) });
  put("queue:emails", { type: "list", v: Array.from({ length: 230 }, (_, i) => `mail-${i}`) });
  put("tags:popular", { type: "set", v: new Set(["redis", "sql", "mongo", "search", "cache"]) });
  put("leaderboard", { type: "zset", v: new Map([["alice", 1520.5], ["bob", 990], ["chen", 2_400_000.123456789]]) });
  put("events", { type: "stream", v: [{ id: "1700000000000-0", fields: { kind: "login", user: "7" } }, { id: "1700000000001-0", fields: { kind: "logout", user: "7" } }] });
  put("config:feature-flags", { type: "string", v: "<b>not markup</b>" });
  put("rate:ip:10.0.0.1", { type: "string", v: "42" }, 90);
  // The benchmark's switches: redisKeys=N more keys, bigJson=MB a JSON document of that size.
  const q = new URLSearchParams(typeof location === "undefined" ? "" : location.search);
  const mb = Math.min(50, Number(q.get("bigJson")) || 0);
  if (mb) {
    const items = Array.from({ length: Math.ceil((mb * 1_048_576) / 100) }, (_, i) => ({ id: i, name: `item ${i}`, tags: ["a", "b"], price: i * 1.5, ok: i % 2 === 0 }));
    put("big:json", { type: "string", v: JSON.stringify(items) });
  }
  const more = Math.min(2_000_000, Number(q.get("redisKeys")) || 0);
  for (let i = 0; i < more; i++) space.set(`bulk:${i}`, { value: { type: "string", v: String(i) }, expiresAt: null });
  return space;
}

function spaceOf(connId: string, db: string): Space {
  const name = `${connId}|${db}`;
  let space = spaces.get(name);
  if (!space) spaces.set(name, (space = db === "0" ? seed() : new Map()));
  // Expired keys go on every call; the benchmark's million generated keys never expire.
  if (space.size < 50_000) for (const [key, e] of space) if (e.expiresAt !== null && e.expiresAt <= Date.now()) space.delete(key);
  return space;
}

function lookup(params: Record<string, unknown>) {
  const found = findMockConn(String(params.connId ?? ""));
  if (!found || found.conn.kind !== "redis") fail("not_found", localized("连接不存在或你已没有权限", "This connection doesn't exist or you no longer have access to it"));
  return { ...found, access: envAccess(found.env), db: String(params.db ?? found.conn.database ?? "0") };
}

function globRe(pattern: string): RegExp {
  let re = "";
  for (let i = 0; i < pattern.length; i++) {
    const c = pattern[i]!;
    if (c === "*") re += ".*";
    else if (c === "?") re += ".";
    else if (c === "[") {
      const end = pattern.indexOf("]", i + 1);
      if (end < 0) re += "\\[";
      else {
        re += `[${pattern.slice(i + 1, end).replace(/\\/g, "\\\\")}]`;
        i = end;
      }
    } else if (c === "\\" && i + 1 < pattern.length) re += pattern[++i]!.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    else re += c.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  }
  return new RegExp(`^${re}$`, "s");
}

const ttlOf = (e: Entry) => (e.expiresAt === null ? -1 : Math.max(0, Math.ceil((e.expiresAt - Date.now()) / 1000)));
const sizeOf = (e: Entry) => 48 + JSON.stringify(e.value.type === "string" ? e.value.v : [...(e.value.v as Iterable<unknown>)]).length;
const totalOf = (v: Value) => (v.type === "string" ? v.v.length : v.type === "list" || v.type === "stream" ? v.v.length : v.v.size);

async function scan(params: Record<string, unknown>) {
  const { db, conn } = lookup(params);
  await wait(30);
  const space = spaceOf(conn.id, db);
  const keys = [...space.keys()];
  const from = Number(params.cursor ?? 0) || 0;
  const count = Math.max(10, Math.min(5000, Number(params.count ?? 200) || 200));
  const to = Math.min(keys.length, from + count);
  const re = globRe(String(params.pattern ?? "*") || "*");
  const type = params.type ? String(params.type) : null;
  const page = keys.slice(from, to).filter((k) => re.test(k) && (!type || space.get(k)!.value.type === type));
  return {
    cursor: to >= keys.length ? "0" : String(to),
    keys: page.map((key) => {
      const e = space.get(key)!;
      return { key, type: e.value.type, ttl: ttlOf(e), size: sizeOf(e) };
    }),
    scanned: to - from,
    total: keys.length,
    elapsedMs: 1,
  };
}

async function keyPage(params: Record<string, unknown>) {
  const { db, conn } = lookup(params);
  await wait(20);
  const e = spaceOf(conn.id, db).get(String(params.key ?? ""));
  if (!e) return { type: "none", ttl: -2, size: null, total: 0, value: null };
  const offset = Number(params.offset ?? 0) || 0;
  const count = Math.max(1, Math.min(5000, Number(params.count ?? 200) || 200));
  const v = e.value;
  const slice = <T,>(list: T[]) => list.slice(offset, offset + count);
  const value =
    v.type === "string"
      ? v.v
      : v.type === "hash"
        ? slice([...v.v].sort((a, b) => (a[0] < b[0] ? -1 : 1)))
        : v.type === "zset"
          ? slice([...v.v].sort((a, b) => a[1] - b[1]))
          : v.type === "set"
            ? slice([...v.v].sort())
            : slice(v.v as unknown[]);
  return { type: v.type, ttl: ttlOf(e), size: sizeOf(e), total: totalOf(v), value, offset, truncated: false };
}

/** The arguments of one command line, with the console's double and single quotes. */
export function splitArgs(line: string): string[] {
  const args: string[] = [];
  let i = 0;
  while (i < line.length) {
    while (i < line.length && /\s/.test(line[i]!)) i++;
    if (i >= line.length) break;
    let arg = "";
    if (line[i] === '"') {
      i++;
      while (i < line.length && line[i] !== '"') {
        if (line[i] === "\\" && i + 1 < line.length) {
          const c = line[++i]!;
          arg += ({ n: "\n", r: "\r", t: "\t" } as Record<string, string>)[c] ?? c;
        } else arg += line[i];
        i++;
      }
      if (i >= line.length) fail("parse", "unbalanced quotes");
      i++;
    } else if (line[i] === "'") {
      i++;
      while (i < line.length && line[i] !== "'") arg += line[i++];
      i++;
    } else while (i < line.length && !/\s/.test(line[i]!)) arg += line[i++];
    args.push(arg);
  }
  return args;
}

const WRITES = new Set(["SET", "DEL", "EXPIRE", "PERSIST", "HSET", "HDEL", "RPUSH", "LSET", "LTRIM", "SADD", "SREM", "ZADD", "ZREM", "XADD", "FLUSHDB"]);

function wrongType(): never {
  fail("query", "WRONGTYPE Operation against a key holding the wrong kind of value");
}

function apply(space: Space, args: string[]): { text: string; write: boolean; affected: number } {
  const cmd = (args[0] ?? "").toUpperCase();
  const key = args[1] ?? "";
  const e = space.get(key);
  const make = (value: Value) => {
    const entry: Entry = { value, expiresAt: null };
    space.set(key, entry);
    return entry;
  };
  const ok = (text: string, affected = 1) => ({ text, write: WRITES.has(cmd), affected });
  switch (cmd) {
    case "PING":
      return ok("PONG", 0);
    case "GET":
      return ok(e ? (e.value.type === "string" ? e.value.v : wrongType()) : "(nil)", 0);
    case "SCAN":
    case "TYPE":
      return ok(e?.value.type ?? "none", 0);
    case "TTL":
      return ok(String(e ? ttlOf(e) : -2), 0);
    case "DBSIZE":
      return ok(String(space.size), 0);
    case "SET": {
      const keep = args.slice(3).some((a) => a.toUpperCase() === "KEEPTTL");
      const ex = args.findIndex((a, i) => i > 2 && a.toUpperCase() === "EX");
      const old = e?.expiresAt ?? null;
      const entry = make({ type: "string", v: args[2] ?? "" });
      if (keep) entry.expiresAt = old;
      if (ex > 0) entry.expiresAt = Date.now() + Number(args[ex + 1]) * 1000;
      return ok("OK");
    }
    case "DEL": {
      let n = 0;
      for (const k of args.slice(1)) if (space.delete(k)) n++;
      return ok(String(n), n);
    }
    case "EXPIRE":
      if (!e) return ok("0", 0);
      e.expiresAt = Date.now() + Number(args[2]) * 1000;
      return ok("1");
    case "PERSIST":
      if (!e || e.expiresAt === null) return ok("0", 0);
      e.expiresAt = null;
      return ok("1");
    case "HSET": {
      const v = e ? (e.value.type === "hash" ? e.value.v : wrongType()) : (make({ type: "hash", v: new Map() }).value.v as Map<string, string>);
      for (let i = 2; i + 1 < args.length; i += 2) v.set(args[i]!, args[i + 1]!);
      return ok(String((args.length - 2) / 2));
    }
    case "HDEL": {
      if (!e) return ok("0", 0);
      if (e.value.type !== "hash") wrongType();
      for (const f of args.slice(2)) e.value.v.delete(f);
      if (!e.value.v.size) space.delete(key);
      return ok(String(args.length - 2));
    }
    case "RPUSH": {
      const v = e ? (e.value.type === "list" ? e.value.v : wrongType()) : (make({ type: "list", v: [] }).value.v as string[]);
      v.push(...args.slice(2));
      return ok(String(v.length));
    }
    case "LSET": {
      if (!e) fail("query", "ERR no such key");
      if (e.value.type !== "list") wrongType();
      const i = Number(args[2]);
      if (!(i >= 0 && i < e.value.v.length)) fail("query", "ERR index out of range");
      e.value.v[i] = args[3] ?? "";
      return ok("OK");
    }
    case "LTRIM": {
      if (!e) return ok("OK", 0);
      if (e.value.type !== "list") wrongType();
      e.value.v = e.value.v.slice(Number(args[2]), Number(args[3]) + 1);
      if (!e.value.v.length) space.delete(key);
      return ok("OK");
    }
    case "SADD":
    case "SREM": {
      if (!e && cmd === "SREM") return ok("0", 0);
      const v = e ? (e.value.type === "set" ? e.value.v : wrongType()) : (make({ type: "set", v: new Set() }).value.v as Set<string>);
      for (const m of args.slice(2)) cmd === "SADD" ? v.add(m) : v.delete(m);
      if (!v.size) space.delete(key);
      return ok(String(args.length - 2));
    }
    case "ZADD":
    case "ZREM": {
      if (!e && cmd === "ZREM") return ok("0", 0);
      const v = e ? (e.value.type === "zset" ? e.value.v : wrongType()) : (make({ type: "zset", v: new Map() }).value.v as Map<string, number>);
      if (cmd === "ZADD") for (let i = 2; i + 1 < args.length; i += 2) v.set(args[i + 1]!, Number(args[i]));
      else for (const m of args.slice(2)) v.delete(m);
      if (!v.size) space.delete(key);
      return ok(String(cmd === "ZADD" ? (args.length - 2) / 2 : args.length - 2));
    }
    case "XADD": {
      const v = e ? (e.value.type === "stream" ? e.value.v : wrongType()) : (make({ type: "stream", v: [] }).value.v as { id: string; fields: Record<string, string> }[]);
      const id = `${Date.now()}-${v.length}`;
      const fields: Record<string, string> = {};
      for (let i = 3; i + 1 < args.length; i += 2) fields[args[i]!] = args[i + 1]!;
      v.push({ id, fields });
      return ok(id);
    }
    default:
      fail("query", `ERR unknown command '${args[0] ?? ""}' (mock)`);
  }
}

/** A console or browser statement on a Redis connection: one command per line. */
export async function runRedis(params: Record<string, unknown>) {
  const { db, conn, access, env } = lookup(params);
  const lines = String(params.stmt ?? "")
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l && !l.startsWith("#") && !l.startsWith("//"));
  const parsed = lines.map(splitArgs);
  const writes = parsed.filter((a) => WRITES.has((a[0] ?? "").toUpperCase()));
  if (writes.length && access !== "write")
    fail("read_only", localized("你在 {env} 只有只读权限，写语句已拦下（已记录进审计）", "You only have read access in {env}. The write was blocked (and recorded in the audit log)", { env: env.name }));
  await wait(40);
  const space = spaceOf(conn.id, db);
  const results = parsed.map((args, i) => {
    const r = apply(space, args);
    return { statement: lines[i], columns: [{ name: "reply" }], rows: [[r.text]], write: r.write, affected: r.write ? r.affected : null, elapsedMs: 1 };
  });
  return { results, account: writes.length ? "write" : "read", elapsedMs: 2, limited: null };
}

export const redisHandlers: Record<string, Handler> = {
  "redis.scan": (params) => scan(params),
  "redis.key": (params) => keyPage(params),
};
