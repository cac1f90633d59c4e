// The mongosh statements the MongoDB browser and its dialogs build: document writes, import and
// export, the update check, index creation and the name rules of databases and collections.

import { localized } from "../i18n/lang";
import { ONE_LINE_SHELL, printValue } from "../results/cellText";
import { collectionExpr } from "./shell";

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** The filter as sent: the tab's text trimmed, or "{}". */
export const filterText = (filter: string | undefined | null) => (filter ?? "").trim() || "{}";

/** A value in shell form on one line (ObjectId("…"), ISODate("…"), plain JSON otherwise). */
export const shellLine = (value: unknown) => printValue(value, ONE_LINE_SHELL);

export const deleteOneStatement = (coll: string, id: unknown) => `${collectionExpr(coll)}.deleteOne({ _id: ${shellLine(id)} })`;
export const deleteManyStatement = (coll: string, filter: string) => `${collectionExpr(coll)}.deleteMany(${filterText(filter)})`;
export const insertOneStatement = (coll: string, text: string) => `${collectionExpr(coll)}.insertOne(${text.trim()})`;
export const replaceOneStatement = (coll: string, id: unknown, text: string) => `${collectionExpr(coll)}.replaceOne({ _id: ${shellLine(id)} }, ${text.trim()})`;
export const updateManyStatement = (coll: string, filter: string, update: string) => `${collectionExpr(coll)}.updateMany(${filterText(filter)}, ${update.trim()})`;

export function exportStatement(coll: string, filter: string, projection?: string | null, sort?: string | null): string {
  const p = projection?.trim();
  const s = sort?.trim();
  return `${collectionExpr(coll)}.find(${filterText(filter)}${p ? `, ${p}` : ""})${s ? `.sort(${s})` : ""}`;
}

export type Built = { stmt: string; error?: undefined } | { error: string; stmt?: undefined };

export function insertManyStatement(coll: string, docs: unknown[]): Built {
  if (!docs.length) return { error: localized("没有找到可导入的文档", "No documents found to import") };
  if (!docs.every(isObject)) return { error: localized("每一条都必须是文档对象 { … }", "Every item must be a document object { … }") };
  return { stmt: `${collectionExpr(coll)}.insertMany([\n${docs.map((d) => "  " + shellLine(d)).join(",\n")}\n])` };
}

/** The documents of an import file: a JSON array or one document, else one document a line. */
export function parseImportFile(text: string): { docs: unknown[]; error?: undefined } | { error: string; docs?: undefined } {
  const t = text.trim();
  try {
    const whole = JSON.parse(t) as unknown;
    return { docs: Array.isArray(whole) ? whole : [whole] };
  } catch {
    // not one JSON value: try NDJSON
  }
  try {
    const docs = t
      .split(/\r?\n/)
      .filter((line) => line.trim())
      .map((line) => JSON.parse(line) as unknown);
    if (docs.length) return { docs };
  } catch {
    // neither
  }
  return { error: localized("文件不是 JSON 数组，也不是每行一个文档的 NDJSON", "The file isn't a JSON array or NDJSON (one document per line)") };
}

/** Why an update document (parsed) can't run, or null. */
export function updateProblem(update: unknown): string | null {
  if (!isObject(update) || !Object.keys(update).length || !Object.keys(update).every((k) => k.startsWith("$")))
    return localized('更新需要操作符，例如 { $set: { plan: "pro" } }', 'An update needs operators, e.g. { $set: { plan: "pro" } }');
  if (Object.values(update).every((v) => isObject(v) && !Object.keys(v).length)) return localized("还没有要改的字段", "No fields to change yet");
  return null;
}

export interface IndexOptions {
  name?: string;
  unique?: boolean;
  sparse?: boolean;
  ttl?: string;
}

/** createIndex with only the options given, in the order name, unique, sparse, TTL. */
export function createIndexStatement(coll: string, keys: string, options: IndexOptions): string {
  const parts: string[] = [];
  if (options.name?.trim()) parts.push(`name: ${JSON.stringify(options.name.trim())}`);
  if (options.unique) parts.push("unique: true");
  if (options.sparse) parts.push("sparse: true");
  if (options.ttl?.trim()) parts.push(`expireAfterSeconds: ${Number(options.ttl.trim())}`);
  return `${collectionExpr(coll)}.createIndex(${keys.trim()}${parts.length ? `, { ${parts.join(", ")} }` : ""})`;
}

export function databaseNameProblem(name: string): string | null {
  if (/[/\\. "$*<>:|?]/.test(name)) return localized('库名不能包含 / \\ . 空格 " $ * < > : | ?', 'A database name cannot contain / \\ . space " $ * < > : | ?');
  if (name.length > 63) return localized("库名最多 63 个字符", "At most 63 characters");
  return null;
}

export function collectionNameProblem(name: string): string | null {
  if (name.startsWith("system.")) return localized("system. 开头的名字是保留的", "Names starting with system. are reserved");
  if (name.includes("$")) return localized("集合名不能包含 $", "A collection name cannot contain $");
  return null;
}

/** Rows of a table view: the keys of all documents in order of first appearance. */
export function tableOf(docs: unknown[]): { columns: string[]; rows: unknown[][] } {
  if (!docs.length || !isObject(docs[0])) return { columns: ["value"], rows: docs.map((d) => [d]) };
  const columns: string[] = [];
  const seen = new Set<string>();
  for (const d of docs) if (isObject(d)) for (const k of Object.keys(d)) if (!seen.has(k)) seen.add(k), columns.push(k);
  return { columns, rows: docs.map((d) => columns.map((c) => (isObject(d) && c in d ? d[c] : undefined))) };
}

/** The page to read when a later page came back empty, or null to keep the answer. */
export function fallbackSkip(skip: number, limit: number, total: number | null): number | null {
  if (skip === 0) return null;
  const back = total !== null ? Math.max(0, (Math.ceil(total / limit) - 1) * limit) : Math.max(0, skip - limit);
  return back < skip ? back : null;
}
