// The Redis command lines the key browser and its dialogs send: argument quoting, durations,
// new keys, the smallest edit of a value, bulk TTL and delete, and the preview of a batch.

import { localized } from "../i18n/lang";

export const KEY_TYPES = ["string", "hash", "list", "set", "zset", "stream"] as const;
export type KeyType = (typeof KEY_TYPES)[number];

const PLAIN_ARG = /^[A-Za-z0-9_:.\-/@*?[\]{}+=,|]+$/;

/** One argument of a command line: plain words stay, anything else is double-quoted. */
export function quoteRedisArg(text: string): string {
  if (PLAIN_ARG.test(text)) return text;
  const escaped = text.replace(/[\\"\n\r\t]/g, (c) => ({ "\\": "\\\\", '"': '\\"', "\n": "\\n", "\r": "\\r", "\t": "\\t" })[c]!);
  return `"${escaped}"`;
}

const UNIT_SECONDS: Record<string, number> = { d: 86400, 天: 86400, h: 3600, 小时: 3600, m: 60, 分: 60, 分钟: 60, s: 1, 秒: 1 };

/** Seconds from "90", "1h 30m", "7d" or "2 小时"; null when the text isn't a positive duration. */
export function parseDuration(text: string): number | null {
  const t = text.toLowerCase().trim();
  if (/^\d+$/.test(t)) {
    const n = Number(t);
    return n > 0 && Number.isSafeInteger(n) ? n : null;
  }
  let sum = 0;
  let matched = "";
  for (const m of t.matchAll(/(\d+)\s*(天|小时|分钟|分|秒|d|h|m|s)/g)) {
    sum += Number(m[1]) * UNIT_SECONDS[m[2]!]!;
    matched += m[0];
  }
  const bare = (s: string) => s.replace(/\s+/g, "");
  return sum > 0 && Number.isSafeInteger(sum) && bare(matched) === bare(t) ? sum : null;
}

/** A JSON value as one argument: strings as they are, null empty, objects and arrays as JSON. */
export function valueText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value === null || value === undefined) return "";
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

const q = quoteRedisArg;
const line = (...args: string[]) => args.join(" ");

export type Commands = { lines: string[]; error?: undefined } | { error: string; field: "key" | "ttl" | "value"; lines?: undefined };

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function parseJson(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

/** Member → score from `{ "m": 1 }` or `[["m", 1]]`; null when the shape or a score is wrong. */
function zsetEntries(value: unknown, requireMembers: boolean): [string, number][] | null {
  let pairs: [unknown, unknown][];
  if (Array.isArray(value)) {
    if (!value.every((p) => Array.isArray(p) && p.length === 2)) return null;
    pairs = value as [unknown, unknown][];
  } else if (isObject(value)) pairs = Object.entries(value);
  else return null;
  const out: [string, number][] = [];
  for (const [member, score] of pairs) {
    const name = valueText(member);
    if (typeof score !== "number" || !Number.isFinite(score)) return null;
    if (requireMembers && name === "") return null;
    out.push([name, score]);
  }
  return out;
}

export interface NewKeyDraft {
  type: KeyType;
  key: string;
  value: string;
  ttl: string;
}

export const ttlProblem = () => localized("TTL 请填正整数秒数，或 7d / 24h / 30m", "TTL must be a whole number of seconds, or 7d / 24h / 30m");

export function newKeyCommands(draft: NewKeyDraft): Commands {
  const key = draft.key;
  if (!key.trim()) return { error: localized("请填写 key", "Enter a key"), field: "key" };
  let ttl: number | null = null;
  if (draft.ttl.trim()) {
    ttl = parseDuration(draft.ttl);
    if (ttl === null) return { error: ttlProblem(), field: "ttl" };
  }
  if (draft.type === "string") return { lines: [line("SET", q(key), q(draft.value)) + (ttl ? ` EX ${ttl}` : "")] };
  const parsed = parseJson(draft.value);
  if (!parsed.ok) return { error: localized("值需要是合法的 JSON", "The value must be valid JSON"), field: "value" };
  const value = parsed.value;
  let lines: string[];
  if (draft.type === "hash" || draft.type === "stream") {
    if (!isObject(value) || !Object.keys(value).length)
      return {
        error:
          draft.type === "hash"
            ? localized('hash 需要一个非空的 JSON 对象：{ "field": "value" }', 'A hash needs a non-empty JSON object: { "field": "value" }')
            : localized('stream 条目 需要一个非空的 JSON 对象：{ "field": "value" }', 'A stream entry needs a non-empty JSON object: { "field": "value" }'),
        field: "value",
      };
    const pairs = Object.entries(value).flatMap(([f, v]) => [q(f), q(valueText(v))]);
    lines = [draft.type === "hash" ? line("HSET", q(key), ...pairs) : line("XADD", q(key), "*", ...pairs)];
  } else if (draft.type === "list" || draft.type === "set") {
    if (!Array.isArray(value) || !value.length) return { error: localized('需要一个非空的 JSON 数组：[ "a", "b" ]', 'Needs a non-empty JSON array: [ "a", "b" ]'), field: "value" };
    lines = [line(draft.type === "list" ? "RPUSH" : "SADD", q(key), ...value.map((v) => q(valueText(v))))];
  } else {
    const entries = zsetEntries(value, true);
    if (!entries || !entries.length)
      return { error: localized('zset 需要 { "member": 分数 } 或 [["member", 分数]]，分数是数字', 'A zset needs { "member": score } or [["member", score]], with numeric scores'), field: "value" };
    lines = [line("ZADD", q(key), ...entries.flatMap(([m, s]) => [String(s), q(m)]))];
  }
  if (ttl) lines.push(line("EXPIRE", q(key), String(ttl)));
  return { lines };
}

/** The loaded value of a key as the core pages it. */
export interface KeyValue {
  type: string;
  ttl: number;
  size?: number | null;
  total?: number | null;
  value: unknown;
}

const scoreOf = (s: unknown): number => (typeof s === "number" ? s : Number(s));
const pairList = (value: unknown): [unknown, unknown][] => (Array.isArray(value) ? (value.filter((p) => Array.isArray(p)) as [unknown, unknown][]) : []);

/** The text the edit dialog starts from. */
export function editableText(type: string, value: unknown): string {
  if (type === "string") return valueText(value);
  if (type === "hash") return JSON.stringify(Object.fromEntries(pairList(value).map(([f, v]) => [valueText(f), v])), null, 2);
  if (type === "zset") return JSON.stringify(Object.fromEntries(pairList(value).map(([m, s]) => [valueText(m), scoreOf(s)])), null, 2);
  if (type === "list" || type === "set") return JSON.stringify(Array.isArray(value) ? value : [], null, 2);
  if (type === "stream") {
    const first = Array.isArray(value) ? (value[0] as { fields?: Record<string, unknown> } | undefined) : undefined;
    const names = first?.fields ? Object.keys(first.fields) : [];
    return JSON.stringify(Object.fromEntries((names.length ? names : ["field"]).map((n) => [n, ""])), null, 2);
  }
  return JSON.stringify(value, null, 2);
}

/** The verb named in the edit dialog's subtitle. */
export function editVerb(type: string): string {
  return ({ string: "SET", hash: "HSET / HDEL", list: "LSET / RPUSH / LTRIM", set: "SADD / SREM", zset: "ZADD / ZREM", stream: "XADD" } as Record<string, string>)[type] ?? "";
}

const needsObject = () => localized('需要一个 JSON 对象：{ "field": "value" }', 'Needs a JSON object: { "field": "value" }');

/**
 * The smallest set of commands that turns the old value into the edited text. `major` is the
 * server's major version (KEEPTTL from 6 on), `ttl` the TTL read with the value.
 */
export function editValueCommands(type: string, key: string, old: unknown, text: string, major: number | null, ttl: number | null): Commands {
  const k = q(key);
  if (type === "string") {
    if (text === valueText(old)) return { lines: [] };
    if ((major ?? 0) >= 6) return { lines: [line("SET", k, q(text), "KEEPTTL")] };
    const lines = [line("SET", k, q(text))];
    if (ttl !== null && ttl > 0) lines.push(line("EXPIRE", k, String(ttl)));
    return { lines };
  }
  if (!["hash", "list", "set", "zset", "stream"].includes(type)) return { error: localized("不支持编辑 {type}", "Editing {type} isn't supported", { type }), field: "value" };
  const parsed = parseJson(text);
  if (!parsed.ok) return { error: localized("不是合法的 JSON", "Not valid JSON"), field: "value" };
  const value = parsed.value;
  if (type === "stream") {
    if (!isObject(value)) return { error: needsObject(), field: "value" };
    const pairs = Object.entries(value).filter(([, v]) => valueText(v) !== "");
    if (!pairs.length) return { error: localized("至少填一个字段的值", "Fill in at least one field value"), field: "value" };
    return { lines: [line("XADD", k, "*", ...pairs.flatMap(([f, v]) => [q(f), q(valueText(v))]))] };
  }
  if (type === "hash") {
    if (!isObject(value)) return { error: needsObject(), field: "value" };
    const next = Object.entries(value);
    if (!next.length) return { lines: [line("DEL", k)] };
    const before = new Map(pairList(old).map(([f, v]) => [valueText(f), valueText(v)]));
    const changed = next.filter(([f, v]) => before.get(f) !== valueText(v));
    const removed = [...before.keys()].filter((f) => !(f in value));
    const lines: string[] = [];
    if (changed.length) lines.push(line("HSET", k, ...changed.flatMap(([f, v]) => [q(f), q(valueText(v))])));
    if (removed.length) lines.push(line("HDEL", k, ...removed.map(q)));
    return { lines };
  }
  if (type === "set" || type === "list") {
    if (!Array.isArray(value)) return { error: localized("需要一个 JSON 数组", "Needs a JSON array"), field: "value" };
    if (!value.length) return { lines: [line("DEL", k)] };
    const after = value.map(valueText);
    const before = (Array.isArray(old) ? old : []).map(valueText);
    if (type === "set") {
      const had = new Set(before);
      const has = new Set(after);
      const added = [...has].filter((m) => !had.has(m));
      const removed = [...had].filter((m) => !has.has(m));
      const lines: string[] = [];
      if (added.length) lines.push(line("SADD", k, ...added.map(q)));
      if (removed.length) lines.push(line("SREM", k, ...removed.map(q)));
      return { lines };
    }
    const lines: string[] = [];
    const common = Math.min(before.length, after.length);
    for (let i = 0; i < common; i++) if (before[i] !== after[i]) lines.push(line("LSET", k, String(i), q(after[i]!)));
    if (after.length > before.length) lines.push(line("RPUSH", k, ...after.slice(before.length).map(q)));
    else if (after.length < before.length) lines.push(line("LTRIM", k, "0", String(after.length - 1)));
    return { lines };
  }
  const entries = zsetEntries(value, false);
  if (!entries) return { error: localized('分数需要是数字：{ "member": 1 }', 'Scores must be numbers: { "member": 1 }'), field: "value" };
  if (!entries.length) return { lines: [line("DEL", k)] };
  const before = new Map(pairList(old).map(([m, s]) => [valueText(m), scoreOf(s)]));
  const members = new Set(entries.map(([m]) => m));
  const changed = entries.filter(([m, s]) => before.get(m) !== s);
  const removed = [...before.keys()].filter((m) => !members.has(m));
  const lines: string[] = [];
  if (changed.length) lines.push(line("ZADD", k, ...changed.flatMap(([m, s]) => [String(s), q(m)])));
  if (removed.length) lines.push(line("ZREM", k, ...removed.map(q)));
  return { lines };
}

export const PREVIEW_LINES = 6;
export const PREVIEW_CHARS = 220;

/** At most six lines, each cut to 220 characters, then the total when there are more. */
export function previewCommands(lines: string[]): string {
  const shown = lines.slice(0, PREVIEW_LINES).map((l) => (l.length > PREVIEW_CHARS ? l.slice(0, PREVIEW_CHARS) + " …" : l));
  if (lines.length > PREVIEW_LINES) shown.push(localized("… 共 {n} 条", "… {n} commands in total", { n: lines.length }));
  return shown.join("\n");
}

/** The most keys one bulk run collects and changes. */
export const BULK_CAP = 10_000;
export const BULK_SCAN_COUNT = 1000;

/** One command per key: DEL, or EXPIRE with the seconds, or PERSIST for an empty TTL. */
export function bulkCommands(mode: "ttl" | "del", keys: string[], ttl: string): Commands {
  if (mode === "del") return { lines: keys.map((key) => line("DEL", q(key))) };
  if (!ttl.trim()) return { lines: keys.map((key) => line("PERSIST", q(key))) };
  const seconds = parseDuration(ttl);
  if (seconds === null) return { error: ttlProblem(), field: "ttl" };
  return { lines: keys.map((key) => line("EXPIRE", q(key), String(seconds))) };
}

/** The new-key field's start: the pattern up to its first wildcard, at most 40 characters. */
export function patternPrefix(pattern: string): string {
  const at = pattern.search(/[*?[]/);
  return (at < 0 ? pattern : pattern.slice(0, at)).slice(0, 40);
}

/** The major version from the session's server info ({major} or "7.2.4"). */
export function majorVersion(version: unknown): number | null {
  if (version && typeof version === "object" && typeof (version as { major?: unknown }).major === "number") return (version as { major: number }).major;
  const m = typeof version === "string" ? /^(\d+)/.exec(version) : null;
  return m ? Number(m[1]) : null;
}
