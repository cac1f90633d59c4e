// The editor's languages: SQL in the MySQL and PostgreSQL dialects with schema completion, JSON,
// and line modes with completion lists for Redis commands, Elasticsearch requests and the
// MongoDB shell.

import type { CompletionContext, CompletionResult } from "@codemirror/autocomplete";
import { json } from "@codemirror/lang-json";
import { MySQL, PostgreSQL, sql } from "@codemirror/lang-sql";
import { LanguageSupport, StreamLanguage, type StringStream } from "@codemirror/language";
import type { Extension } from "@codemirror/state";

export const REDIS_COMMANDS = (
  "GET SET DEL EXISTS EXPIRE PEXPIRE PERSIST TTL PTTL TYPE KEYS SCAN RENAME UNLINK DUMP OBJECT MEMORY HGET HSET HDEL HGETALL HKEYS HVALS " +
  "HLEN HSCAN HMGET HINCRBY LPUSH RPUSH LPOP RPOP LRANGE LLEN LSET LREM LINDEX SADD SREM SMEMBERS SCARD SISMEMBER SSCAN ZADD ZREM ZRANGE " +
  "ZREVRANGE ZRANGEBYSCORE ZSCORE ZCARD ZINCRBY ZSCAN XADD XRANGE XREVRANGE XLEN XDEL XTRIM INCR INCRBY DECR DECRBY APPEND STRLEN MGET MSET " +
  "SETEX SETNX GETSET INFO DBSIZE PING ECHO SELECT CONFIG CLIENT SLOWLOG MONITOR FLUSHDB FLUSHALL COMMAND TIME PUBLISH SUBSCRIBE"
).split(" ");

export const ES_METHODS = ["GET", "POST", "PUT", "DELETE", "HEAD"];

export const ES_ENDPOINTS = [
  "_search", "_count", "_mapping", "_settings", "_alias", "_aliases", "_cat/indices?v", "_cat/health?v", "_cat/shards?v", "_field_caps?fields=*",
  "_doc", "_update", "_update_by_query", "_delete_by_query", "_bulk", "_msearch", "_reindex", "_refresh", "_validate/query?explain",
  "_cluster/health", "_stats",
];

export const ES_KEYS = (
  "query bool must must_not should filter term terms match match_phrase multi_match range gte lte gt lt exists prefix wildcard query_string " +
  "default_operator size from sort order desc asc aggs aggregations date_histogram calendar_interval field fields _source track_total_hits " +
  "search_after knn k num_candidates query_vector script source params doc highlight post_filter collapse nested path top_hits cardinality avg " +
  "sum min max value_count histogram interval min_doc_count"
).split(" ");

export const MONGO_WORDS = (
  "find findOne aggregate countDocuments distinct insertOne insertMany updateOne updateMany replaceOne deleteOne deleteMany getIndexes " +
  "createIndex sort limit skip project $match $group $sort $project $limit $skip $unwind $lookup $count $facet $addFields $set $unset $inc " +
  "$push $pull $sum $avg $min $max $first $last $gte $gt $lte $lt $ne $in $nin $exists $regex $and $or $not $elemMatch $size $dateToString " +
  "ObjectId ISODate"
).split(" ");

const MONGO_STANDARD = new Set(["ObjectId", "ISODate", "NumberLong", "NumberDecimal", "NumberInt", "UUID", "Timestamp", "BinData"]);

function readQuoted(stream: StringStream, quote: string): void {
  let escaped = false;
  for (;;) {
    const ch = stream.next();
    if (ch === undefined) return;
    if (!escaped && ch === quote) return;
    escaped = !escaped && ch === "\\";
  }
}

interface LineState {
  first: boolean;
}

export const redisMode = StreamLanguage.define<LineState>({
  name: "redis",
  startState: () => ({ first: true }),
  token(stream, state) {
    if (stream.sol()) state.first = true;
    if (stream.eatSpace()) return null;
    const ch = stream.peek()!;
    if (state.first && ch === "#") {
      stream.skipToEnd();
      return "comment";
    }
    if (ch === '"' || ch === "'") {
      stream.next();
      readQuoted(stream, ch);
      state.first = false;
      return "string";
    }
    if (state.first) {
      stream.match(/^\S+/);
      state.first = false;
      return "keyword";
    }
    if (stream.match(/^-?\d+(\.\d+)?(?=\s|$)/)) return "number";
    stream.match(/^\S+/);
    return null;
  },
  languageData: { commentTokens: { line: "#" } },
});

export const esMode = StreamLanguage.define<LineState>({
  name: "es",
  startState: () => ({ first: true }),
  token(stream, state) {
    if (stream.sol()) state.first = true;
    if (stream.eatSpace()) return null;
    const atStart = state.first;
    state.first = false;
    if (atStart && stream.match(/^(GET|POST|PUT|DELETE|HEAD|PATCH)\b/i)) return "keyword";
    if (stream.match("#") || stream.match("//")) {
      stream.skipToEnd();
      return "comment";
    }
    if (stream.peek() === '"') {
      stream.next();
      readQuoted(stream, '"');
      return "string";
    }
    if (stream.match(/^-?\d+(\.\d+)?([eE][+-]?\d+)?/)) return "number";
    if (stream.match(/^(true|false|null)\b/)) return "atom";
    if (!stream.match(/^[^\s"{}[\],:]+/)) stream.next();
    return null;
  },
});

export const mongoMode = StreamLanguage.define<Record<string, never>>({
  name: "mongo",
  startState: () => ({}),
  token(stream) {
    if (stream.eatSpace()) return null;
    if (stream.match("//")) {
      stream.skipToEnd();
      return "comment";
    }
    const ch = stream.peek()!;
    if (ch === '"' || ch === "'") {
      stream.next();
      readQuoted(stream, ch);
      return "string";
    }
    if (stream.match(/^\$[A-Za-z_]\w*/)) return "keyword";
    if (stream.match(/^-?\d+(\.\d+)?([eE][+-]?\d+)?/)) return "number";
    if (stream.match(/^(true|false|null)\b/)) return "atom";
    if (stream.match(/^new\s+Date\b/)) return "variableName.standard";
    const word = stream.match(/^[A-Za-z_]\w*/) as RegExpMatchArray | null;
    if (word) return MONGO_STANDARD.has(word[0]) ? "variableName.standard" : null;
    stream.next();
    return null;
  },
  languageData: { commentTokens: { line: "//" } },
});

export function redisCompletions(ctx: CompletionContext): CompletionResult | null {
  const before = ctx.matchBefore(/^\s*[A-Za-z]*/);
  if (!before) return null;
  const letters = /[A-Za-z]*$/.exec(before.text)![0];
  if (!letters && !ctx.explicit) return null;
  return { from: ctx.pos - letters.length, options: REDIS_COMMANDS.map((label) => ({ label, type: "keyword" })), validFor: /^[A-Za-z]*$/ };
}

const ES_PATH = /\/([A-Za-z0-9_*\-.,]*\/)?(_[\w/?=*]*)$/;

export function esCompletions(ctx: CompletionContext): CompletionResult | null {
  const line = ctx.state.doc.lineAt(ctx.pos);
  const before = line.text.slice(0, ctx.pos - line.from);
  if (line.number === 1 && /^\s*[A-Za-z]*$/.test(before)) {
    const letters = /[A-Za-z]*$/.exec(before)![0];
    if (letters || ctx.explicit) return { from: ctx.pos - letters.length, options: ES_METHODS.map((label) => ({ label, type: "keyword" })), validFor: /^[A-Za-z]*$/ };
  }
  if (/^\s*(GET|POST|PUT|DELETE|HEAD)\s/i.test(before)) {
    const m = ES_PATH.exec(before);
    if (m) return { from: ctx.pos - m[2]!.length, options: ES_ENDPOINTS.map((label) => ({ label, type: "function" })) };
  }
  const key = /"([A-Za-z_]*)$/.exec(before);
  if (key) return { from: ctx.pos - key[1]!.length, options: ES_KEYS.map((label) => ({ label, type: "property" })), validFor: /^[A-Za-z_]*$/ };
  return null;
}

export function mongoCompletions(ctx: CompletionContext): CompletionResult | null {
  const word = ctx.matchBefore(/\$?[A-Za-z_]\w*/);
  if (!word && !ctx.explicit) return null;
  return {
    from: word ? word.from : ctx.pos,
    options: MONGO_WORDS.map((label) => ({ label, type: label.startsWith("$") ? "keyword" : "function" })),
    validFor: /^\$?\w*$/,
  };
}

export type EditorLang = "mysql" | "postgres" | "redis" | "es" | "mongo" | "json" | string;

export function languageFor(lang: EditorLang, schema?: Record<string, string[]> | null): Extension {
  switch (lang) {
    case "mysql":
    case "postgres":
      return sql({ dialect: lang === "mysql" ? MySQL : PostgreSQL, schema: schema ?? undefined, upperCaseKeywords: true });
    case "redis":
      return new LanguageSupport(redisMode, redisMode.data.of({ autocomplete: redisCompletions }));
    case "es":
      return new LanguageSupport(esMode, esMode.data.of({ autocomplete: esCompletions }));
    case "mongo":
      return new LanguageSupport(mongoMode, mongoMode.data.of({ autocomplete: mongoCompletions }));
    case "json":
      return json();
    default:
      return [];
  }
}
