// A small simulated MongoDB: collections of documents per connection and database, the browser's
// page reads and shell parse checks, and the handful of statements the browser's writes send.

import { localized } from "../../i18n/lang";
import type { Handler } from "../handlers";
import { fail, wait } from "../util";
import { envAccess, findMockConn } from "../world";

type Doc = Record<string, unknown>;
const stores = new Map<string, Map<string, Doc[]>>();
/** Indexes beyond _id_ and validators, by store name and collection. */
const indexes = new Map<string, Doc[]>();
const validators = new Map<string, Doc>();
/** Saved pipelines by connection, database and collection, listed as the core lists them. */
const pipelines = new Map<string, Doc[]>();
let nextId = 0x65f0a1b2;

const oid = () => ({ $oid: (nextId++).toString(16).padStart(8, "0") + "c3d4e5f6" + String(nextId % 100000000).padStart(8, "0") });

function seed(): Map<string, Doc[]> {
  const sources = ["ads", "search", "newsletter", "referral"];
  const events: Doc[] = Array.from({ length: 57 }, (_, i) => ({
    _id: oid(),
    type: i % 3 ? "signup" : "login",
    source: sources[i % sources.length],
    userId: 100 + (i % 11),
    ts: { $date: new Date(Date.UTC(2026, 10, 1 + (i % 28), i % 24)).toISOString() },
    ...(i % 5 === 0 ? { meta: { campaign: `c-${i}`, tags: ["a", "b"] } } : {}),
  }));
  const users: Doc[] = Array.from({ length: 8 }, (_, i) => ({ _id: oid(), name: `User ${i + 1}`, plan: i % 3 ? "free" : "pro", note: i === 2 ? "<script>not markup</script>" : null }));
  return new Map([
    ["events", events],
    ["users", users],
    ["audit-log", []],
  ]);
}

function lookup(params: Record<string, unknown>) {
  const found = findMockConn(String(params.connId ?? ""));
  if (!found || found.conn.kind !== "mongo") fail("not_found", localized("连接不存在或你已没有权限", "This connection doesn't exist or you no longer have access to it"));
  const db = String(params.db || found.conn.database || "test");
  const name = `${found.conn.id}|${db}`;
  let store = stores.get(name);
  if (!store) stores.set(name, (store = db === (found.conn.database ?? "test") ? seed() : new Map()));
  return { ...found, access: envAccess(found.env), db, store, name };
}

/** Shell text to a value: bare keys, single quotes, ObjectId(…) and ISODate(…); throws on bad text. */
export function parseShellText(text: string): unknown {
  let t = text.trim();
  t = t.replace(/ObjectId\(\s*["']([0-9a-fA-F]{24})["']\s*\)/g, '{"$oid":"$1"}');
  t = t.replace(/ISODate\(\s*["']([^"']*)["']\s*\)/g, '{"$date":"$1"}');
  t = t.replace(/'((?:[^'\\]|\\.)*)'/g, (_, s: string) => JSON.stringify(s.replace(/\\'/g, "'")));
  t = t.replace(/([{,]\s*)([A-Za-z_$][\w$]*)\s*:/g, '$1"$2":');
  t = t.replace(/,\s*([}\]])/g, "$1");
  return JSON.parse(t);
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

function matches(doc: Doc, filter: unknown): boolean {
  if (!filter || typeof filter !== "object") return true;
  return Object.entries(filter as Doc).every(([k, cond]) => {
    const v = doc[k];
    if (cond && typeof cond === "object" && !Array.isArray(cond) && Object.keys(cond).some((c) => c.startsWith("$") && c !== "$oid" && c !== "$date")) {
      return Object.entries(cond as Doc).every(([op, x]) => {
        if (op === "$gt") return (v as number) > (x as number);
        if (op === "$gte") return (v as number) >= (x as number);
        if (op === "$lt") return (v as number) < (x as number);
        if (op === "$lte") return (v as number) <= (x as number);
        if (op === "$ne") return !same(v, x);
        if (op === "$in") return Array.isArray(x) && x.some((y) => same(v, y));
        if (op === "$exists") return (v !== undefined) === Boolean(x);
        return true;
      });
    }
    return same(v, cond);
  });
}

function parseOr(text: string, fallback: unknown): unknown {
  if (!text.trim()) return fallback;
  try {
    return parseShellText(text);
  } catch (error) {
    fail("parse", (error as Error).message);
  }
}

function applyUpdate(doc: Doc, update: Doc): void {
  for (const [op, fields] of Object.entries(update)) {
    for (const [k, v] of Object.entries((fields ?? {}) as Doc)) {
      if (op === "$set") doc[k] = v;
      else if (op === "$unset") delete doc[k];
      else if (op === "$inc") doc[k] = ((doc[k] as number) ?? 0) + (v as number);
    }
  }
}

async function find(params: Record<string, unknown>) {
  const { store } = lookup(params);
  await wait(60);
  const coll = String(params.coll ?? "");
  const docs = store.get(coll) ?? [];
  const filter = parseOr(String(params.filter ?? ""), {});
  const hits = docs.filter((d) => matches(d, filter));
  const sort = parseOr(String(params.sort ?? ""), null) as Doc | null;
  if (sort) {
    const [[field, dir]] = Object.entries(sort) as [[string, number]];
    hits.sort((a, b) => (JSON.stringify(a[field]) < JSON.stringify(b[field]) ? -dir : JSON.stringify(a[field]) > JSON.stringify(b[field]) ? dir : 0));
  }
  const skip = Number(params.skip ?? 0) || 0;
  const limit = Number(params.limit ?? 20) || 20;
  const projection = parseOr(String(params.projection ?? ""), null) as Doc | null;
  const page = hits.slice(skip, skip + limit).map((d) => (projection ? Object.fromEntries(Object.entries(d).filter(([k]) => k === "_id" || projection[k])) : d));
  const expr = /^[A-Za-z_]\w*$/.test(coll) ? `db.${coll}` : `db.getCollection(${JSON.stringify(coll)})`;
  return { docs: page, total: hits.length, elapsedMs: 3, statement: `${expr}.find(${String(params.filter || "{}")})` };
}

const WRITES = new Set(["insertOne", "insertMany", "deleteOne", "deleteMany", "updateMany", "updateOne", "replaceOne", "drop", "createIndex", "dropIndex", "renameCollection"]);
const done = (method: string, affected = 0) => ({ results: [{ docs: null, text: `${method}: ok`, write: true, affected, elapsedMs: 2 }], account: "write", elapsedMs: 2, limited: null });

/** The database-level statements of the object dialogs: new and dropped collections, views, databases and validators. */
function runDatabaseStatement(stmt: string, store: Map<string, Doc[]>, name: string): ReturnType<typeof done> | null {
  const m = /^db\.(createCollection|createView|dropDatabase|runCommand)\(([\s\S]*)\)\s*;?$/.exec(stmt);
  if (!m) return null;
  const args = parseOr(`[${m[2]}]`, []) as unknown[];
  if (m[1] === "dropDatabase") store.clear();
  else if (m[1] === "runCommand") {
    const cmd = (args[0] ?? {}) as Doc;
    if (typeof cmd.collMod !== "string") fail("unsupported", "mock: only collMod is simulated");
    validators.set(`${name}|${cmd.collMod}`, (cmd.validator ?? {}) as Doc);
  } else {
    const coll = String(args[0]);
    if (store.has(coll)) fail("query", `Collection ${coll} already exists`);
    store.set(coll, []);
  }
  return done(m[1]!);
}

/** The statements the browser's writes and a typed find send. */
export async function runMongo(params: Record<string, unknown>) {
  const { store, access, env, name } = lookup(params);
  const stmt = String(params.stmt ?? "").trim();
  const m = /^db\.(?:getCollection\(\s*("(?:[^"\\]|\\.)*")\s*\)|([A-Za-z_]\w*))\.(\w+)\(([\s\S]*)\)\s*;?$/.exec(stmt);
  if (stmt === "db.getCollectionNames()") return { results: [{ docs: [...store.keys()], write: false, affected: null, elapsedMs: 1 }], account: "read", elapsedMs: 1, limited: null };
  if (!m) {
    if (access !== "write" && /^db\.(createCollection|createView|dropDatabase|runCommand)\(/.test(stmt)) fail("read_only", localized("只读权限", "Read-only access"));
    const database = runDatabaseStatement(stmt, store, name);
    if (database) return database;
  }
  if (!m) fail("parse", localized("mock: 这个模拟库只认识 db.集合.方法(…) 语句", "mock: the simulated MongoDB only understands db.collection.method(…) statements"));
  const coll = m[1] ? (JSON.parse(m[1]) as string) : m[2]!;
  const method = m[3]!;
  const args = parseOr(`[${m[4]}]`, []) as unknown[];
  const write = WRITES.has(method);
  if (write && access !== "write") fail("read_only", localized("你在 {env} 只有只读权限，写语句已拦下（已记录进审计）", "You only have read access in {env}. The write was blocked (and recorded in the audit log)", { env: env.name }));
  await wait(50);
  let docs = store.get(coll);
  if (!docs) store.set(coll, (docs = []));
  let affected = 0;
  let out: unknown[] = [];
  if (method === "find" || method === "findOne") out = docs.filter((d) => matches(d, args[0])).slice(0, method === "findOne" ? 1 : 100);
  else if (method === "countDocuments") out = [docs.filter((d) => matches(d, args[0])).length];
  else if (method === "insertOne" || method === "insertMany") {
    const added = (method === "insertOne" ? [args[0]] : (args[0] as unknown[])).map((d) => ({ _id: oid(), ...(d as Doc) }));
    docs.push(...added);
    affected = added.length;
  } else if (method === "deleteOne" || method === "deleteMany") {
    const keep = docs.filter((d) => !matches(d, args[0]));
    affected = method === "deleteOne" ? Math.min(1, docs.length - keep.length) : docs.length - keep.length;
    if (method === "deleteOne") {
      const at = docs.findIndex((d) => matches(d, args[0]));
      if (at >= 0) docs.splice(at, 1);
    } else store.set(coll, keep);
  } else if (method === "updateMany" || method === "updateOne") {
    for (const d of docs.filter((x) => matches(x, args[0])).slice(0, method === "updateOne" ? 1 : undefined)) applyUpdate(d, args[1] as Doc), affected++;
  } else if (method === "replaceOne") {
    const at = docs.findIndex((d) => matches(d, args[0]));
    if (at >= 0) (docs[at] = { _id: docs[at]!._id, ...(args[1] as Doc) }), (affected = 1);
  } else if (method === "createIndex") {
    const options = (args[1] ?? {}) as Doc;
    const keys = (args[0] ?? {}) as Doc;
    const list = indexes.get(`${name}|${coll}`) ?? [];
    list.push({ name: options.name ?? Object.entries(keys).map(([k, v]) => `${k}_${v}`).join("_"), type: "regular", unique: options.unique === true, sparse: options.sparse === true, ttl: options.expireAfterSeconds ?? null, keys, status: null });
    indexes.set(`${name}|${coll}`, list);
  } else if (method === "dropIndex") {
    indexes.set(`${name}|${coll}`, (indexes.get(`${name}|${coll}`) ?? []).filter((i) => i.name !== args[0]));
  } else if (method === "renameCollection") {
    store.set(String(args[0]), docs);
    store.delete(coll);
  } else if (method === "drop") store.delete(coll);
  else fail("unsupported", `mock: ${method} is not simulated`);
  return { results: [{ docs: write ? null : out, text: write ? `${method}: ${affected}` : null, write, affected: write ? affected : null, elapsedMs: 2 }], account: write ? "write" : "read", elapsedMs: 2, limited: null };
}

export function mongoObjects(params: Record<string, unknown>) {
  const { store } = lookup(params);
  return [...store.entries()].map(([name, docs]) => ({ name, kind: "collection", rows: docs.length, extra: { size: docs.length * 180, schema: null } }));
}

export function mongoStructure(params: Record<string, unknown>) {
  const { store, name } = lookup(params);
  const coll = String(params.object ?? "");
  const docs = store.get(coll) ?? [];
  const counts = new Map<string, { n: number; types: Set<string> }>();
  for (const d of docs)
    for (const [k, v] of Object.entries(d)) {
      const c = counts.get(k) ?? { n: 0, types: new Set<string>() };
      c.n++;
      c.types.add(v === null ? "null" : Array.isArray(v) ? "array" : typeof v === "object" ? (Object.keys(v as object)[0]?.startsWith("$") ? Object.keys(v as object)[0]!.slice(1) : "object") : typeof v);
      counts.set(k, c);
    }
  return {
    kind: "collection",
    rows: docs.length,
    avgObjSize: 180,
    sample: docs.length,
    fields: [...counts].map(([path, c]) => ({ path, types: [...c.types], presence: docs.length ? c.n / docs.length : 1, note: null })),
    indexes: [{ name: "_id_", type: "regular", unique: false, keys: { _id: 1 }, status: null }, ...(indexes.get(`${name}|${coll}`) ?? [])],
    searchError: "mock: this server has no search indexes",
    validator: validators.get(`${name}|${coll}`) ?? null,
  };
}

const pipelineKey = (params: Record<string, unknown>) => `${String(params.connId ?? "")}|${String(params.db ?? "")}|${String(params.coll ?? "")}`;

function savePipeline(params: Record<string, unknown>) {
  const source = String(params.stages ?? "");
  let stages: unknown;
  try {
    stages = parseShellText(source);
  } catch {
    stages = null;
  }
  if (!Array.isArray(stages)) fail("bad_request", localized("聚合管道必须是一个数组：[ { $match: … }, … ]", "A pipeline must be an array: [ { $match: … }, … ]"));
  const id = `pl-${(nextId++).toString(16)}`;
  const list = pipelines.get(pipelineKey(params)) ?? [];
  pipelines.set(pipelineKey(params), [...list, { id, name: String(params.name ?? ""), stages, source, updatedBy: "me@example.com", updatedAt: new Date().toISOString() }]);
  return { id };
}

export const mongoHandlers: Record<string, Handler> = {
  "mongo.pipelines": (params) => pipelines.get(pipelineKey(params)) ?? [],
  "mongo.find": (params) => find(params),
  "mongo.parse": (params) => {
    try {
      return { ok: true, json: parseShellText(String(params.text ?? "")), error: null };
    } catch (error) {
      return { ok: false, json: null, error: (error as Error).message };
    }
  },
  "mongo.pipelines.save": (params) => savePipeline(params),
};
