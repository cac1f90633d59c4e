// A small simulated Elasticsearch: a few indices with generated log documents, index lists, the
// browser's search with filters, sort and paging, field types, and the bulk request lines.

import { localized } from "../../i18n/lang";
import type { Handler } from "../handlers";
import { fail, wait } from "../util";
import { envAccess, findMockConn } from "../world";

interface Doc {
  _index: string;
  _id: string;
  _source: Record<string, unknown>;
}

const LEVELS = ["info", "warn", "error", "debug"];
const deleted = new Set<string>();

function indexDocs(index: string): Doc[] {
  if (index === "users") return Array.from({ length: 12 }, (_, i) => ({ _index: index, _id: `u${i + 1}`, _source: { name: `User ${i + 1}`, plan: i % 3 ? "free" : "pro", bio: i === 1 ? "<img src=x onerror=alert(1)>" : "hello" } }));
  const day = index.endsWith("05") ? 5 : 6;
  return Array.from({ length: 12_500 }, (_, i) => ({
    _index: index,
    _id: `${day}-${i}`,
    _source: {
      "@timestamp": new Date(Date.UTC(2026, 10, day, 0, 0, i % 86400)).toISOString(),
      level: LEVELS[i % 4],
      message: i % 7 ? `request ${i} served` : `timeout calling payment provider ${i}`,
      bytes: (i * 37) % 5000,
      http: { status: i % 11 ? 200 : 503, method: i % 2 ? "GET" : "POST" },
    },
  }));
}

const INDICES = [
  { name: "logs-2026.11.05", health: "green", aliases: ["logs"] },
  { name: "logs-2026.11.06", health: "yellow", aliases: ["logs"] },
  { name: "users", health: "green", aliases: [] },
  { name: ".kibana", health: "green", aliases: [] },
];

function globRe(pattern: string): RegExp {
  return new RegExp(`^(${pattern.split(",").map((p) => p.trim().replace(/[.+?^${}()|[\]\\]/g, "\\$&").replace(/\*/g, ".*")).join("|")})$`);
}

function matching(pattern: string): string[] {
  const re = globRe(pattern || "*");
  return INDICES.filter((i) => re.test(i.name) || i.aliases.some((a) => re.test(a))).map((i) => i.name).filter((n) => pattern.startsWith(".") || !n.startsWith("."));
}

function lookup(params: Record<string, unknown>) {
  const found = findMockConn(String(params.connId ?? ""));
  if (!found || found.conn.kind !== "elastic") fail("not_found", localized("连接不存在或你已没有权限", "This connection doesn't exist or you no longer have access to it"));
  return { ...found, access: envAccess(found.env) };
}

const TYPES: Record<string, string> = { "@timestamp": "date", level: "keyword", message: "text", bytes: "long", "http.status": "integer", "http.method": "keyword", name: "text", plan: "keyword", bio: "text" };

function flat(source: Record<string, unknown>, prefix = "", out: Record<string, unknown> = {}) {
  for (const [k, v] of Object.entries(source)) {
    if (v && typeof v === "object" && !Array.isArray(v)) flat(v as Record<string, unknown>, `${prefix}${k}.`, out);
    else out[prefix + k] = v;
  }
  return out;
}

function hitsFor(params: Record<string, unknown>): Doc[] {
  const text = String(params.text ?? "").trim().toLowerCase();
  const filters = (Array.isArray(params.filters) ? params.filters : []) as [string, string][];
  return matching(String(params.index ?? "*"))
    .flatMap(indexDocs)
    .filter((d) => !deleted.has(`${d._index}/${d._id}`))
    .filter((d) => !text || text.split(/\s+/).every((w) => JSON.stringify(d._source).toLowerCase().includes(w.replace(/"/g, ""))))
    .filter((d) => filters.every(([f, v]) => String(flat(d._source)[f.replace(/\.keyword$/, "")]) === v));
}

async function search(params: Record<string, unknown>) {
  lookup(params);
  await wait(60);
  let hits = hitsFor(params);
  const sort = params.sort as [string, boolean] | null;
  if (sort) {
    const [field, desc] = sort;
    const key = field.replace(/\.keyword$/, "");
    hits = [...hits].sort((a, b) => {
      const x = flat(a._source)[key] as string | number;
      const y = flat(b._source)[key] as string | number;
      return (x < y ? -1 : x > y ? 1 : 0) * (desc ? -1 : 1);
    });
  }
  const from = Number(params.from ?? 0) || 0;
  const size = Number(params.size ?? 50) || 50;
  if (from + size > 10_000) fail("query", "Result window is too large, from + size must be less than or equal to: [10000]");
  const fields = [...new Set(hits.slice(0, 50).flatMap((h) => Object.keys(flat(h._source))))];
  return { total: hits.length, took: 4, hits: hits.slice(from, from + size), fields, statement: `POST /${String(params.index)}/_search` };
}

/** Bulk request lines: counts answer, deletes remove, updates count. */
export async function runElastic(params: Record<string, unknown>) {
  const { access, env } = lookup(params);
  const stmt = String(params.stmt ?? "").trim();
  const m = /^(GET|POST|PUT|DELETE)\s+\/([^/\s]+)\/(_count|_delete_by_query|_update_by_query|_doc)(?:\/(\S+))?[^\n]*\n?([\s\S]*)$/.exec(stmt);
  if (!m) fail("unsupported", localized("mock: 这个模拟库只认识浏览器发的请求", "mock: the simulated Elasticsearch only understands the browser's requests"));
  const [, method, rawIndex, action, id] = m;
  const index = decodeURIComponent(rawIndex!);
  const write = action !== "_count";
  if (write && access !== "write") fail("read_only", localized("你在 {env} 只有只读权限，写语句已拦下（已记录进审计）", "You only have read access in {env}. The write was blocked (and recorded in the audit log)", { env: env.name }));
  await wait(50);
  const all = hitsFor({ index });
  let affected = 0;
  if (action === "_count") return { results: [{ docs: [{ count: all.length }], write: false, affected: null }], account: "read", elapsedMs: 2, limited: null };
  if (action === "_delete_by_query") for (const d of all) deleted.add(`${d._index}/${d._id}`), affected++;
  else if (action === "_doc" && method === "DELETE") deleted.add(`${index}/${decodeURIComponent(id ?? "")}`), (affected = 1);
  else affected = action === "_update_by_query" ? all.length : 1;
  return { results: [{ docs: null, text: `${action}: ${affected}`, write: true, affected }], account: "write", elapsedMs: 2, limited: null };
}

export function elasticStructure(params: Record<string, unknown>) {
  const fields = Object.entries(TYPES).map(([path, type]) => ({ path, type, keyword: path === "message" || path === "name" }));
  return { fields, mapping: { properties: {} }, settings: { index: { number_of_shards: "1", number_of_replicas: "1" } }, aliases: INDICES.find((i) => i.name === params.object)?.aliases ?? [] };
}

export const elasticHandlers: Record<string, Handler> = {
  "es.indices": (params) => {
    lookup(params);
    return matching(String(params.pattern ?? "*")).map((name) => {
      const info = INDICES.find((i) => i.name === name)!;
      const docs = indexDocs(name).filter((d) => !deleted.has(`${d._index}/${d._id}`)).length;
      return { name, health: info.health, status: "open", docs, size: docs * 210, aliases: info.aliases };
    });
  },
  "es.search": (params) => search(params),
};
