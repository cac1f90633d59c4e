// How the indexes view of a MongoDB collection reads an index record: its kind (regular,
// full-text or vector), its pills and the chips that describe its keys or definition.

import { localized } from "../i18n/lang";

export interface MongoIndex {
  name: string;
  type?: string | null;
  unique?: boolean;
  sparse?: boolean;
  ttl?: number | null;
  keys?: Record<string, unknown> | null;
  details?: Record<string, unknown> | null;
  status?: string | null;
  queryable?: boolean | null;
  atlas?: boolean;
  note?: string | null;
}

export type IndexKind = "regular" | "search" | "vector";

export const indexKind = (i: MongoIndex): IndexKind => (i.type === "vector" ? "vector" : i.type === "search" || i.type === "text" ? "search" : "regular");

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const valueText = (v: unknown) => (typeof v === "string" ? v : JSON.stringify(v));

/** The pills after an index's name, in order. */
export function indexPills(i: MongoIndex): { text: string; brand?: boolean }[] {
  const typeName: Record<string, () => string> = { text: () => localized("文本", "Text"), "2dsphere": () => localized("地理", "Geo"), hashed: () => localized("哈希", "Hashed"), wildcard: () => localized("通配", "Wildcard"), search: () => "Atlas Search", vector: () => "Atlas Vector Search" };
  const pills: { text: string; brand?: boolean }[] = [];
  if (i.unique) pills.push({ text: localized("唯一", "Unique"), brand: true });
  const type = i.type ? typeName[i.type]?.() : undefined;
  if (type) pills.push({ text: type });
  if (i.sparse) pills.push({ text: "sparse" });
  if (i.ttl != null) pills.push({ text: localized("TTL {n} 秒", "TTL {n} s", { n: i.ttl }) });
  return pills;
}

/** Tone of the status pill: READY positive, FAILED and DOES_NOT_EXIST negative, others warning. */
export function statusTone(status: string): "positive" | "negative" | "warning" {
  const s = status.toUpperCase();
  return s === "READY" ? "positive" : s === "FAILED" || s === "DOES_NOT_EXIST" ? "negative" : "warning";
}

/** The mapped fields of a search definition as dotted paths with their types joined by " | ". */
function mappedFields(fields: unknown, prefix = "", out: string[] = []): string[] {
  if (!isObject(fields)) return out;
  for (const [name, spec] of Object.entries(fields)) {
    const path = prefix ? `${prefix}.${name}` : name;
    const specs = Array.isArray(spec) ? spec : [spec];
    const types = specs.map((s) => (isObject(s) ? s.type : undefined)).filter((t): t is string => typeof t === "string");
    out.push(types.length ? `${path}: ${types.join(" | ")}` : path);
    for (const s of specs) if (isObject(s)) mappedFields(s.fields, path, out);
  }
  return out;
}

/** The chips under an index row: its keys, or what its definition indexes. */
export function indexChips(i: MongoIndex): string[] {
  const details = i.details ?? {};
  if (i.type === "vector") {
    const fields = Array.isArray(details.fields) ? details.fields.filter(isObject) : [];
    return fields.map((f) => {
      if (f.type !== "vector") return `${valueText(f.path)} · ${valueText(f.type)}`;
      const parts = [valueText(f.path), localized("{n} 维", "{n} dims", { n: valueText(f.numDimensions) }), valueText(f.similarity)];
      if (f.quantization && f.quantization !== "none") parts.push(valueText(f.quantization));
      return parts.join(" · ");
    });
  }
  if (i.type === "search") {
    const mappings = isObject(details.mappings) ? details.mappings : {};
    const chips: string[] = [];
    if (mappings.dynamic === true) chips.push(localized("动态映射", "dynamic mapping"));
    else if (isObject(mappings.dynamic)) chips.push(`${localized("动态映射", "dynamic mapping")}${typeof mappings.dynamic.typeSet === "string" ? ` · ${mappings.dynamic.typeSet}` : ""}`);
    return [...chips, ...mappedFields(mappings.fields)];
  }
  const keys = Object.entries(i.keys ?? {});
  if (i.type === "text") {
    const weights = isObject(details.weights) ? Object.entries(details.weights) : [];
    return [
      ...keys.filter(([k]) => k !== "_fts" && k !== "_ftsx").map(([k, v]) => `${k}: ${valueText(v)}`),
      ...weights.map(([k, w]) => `${k} · ${localized("权重 {n}", "weight {n}", { n: valueText(w) })}`),
    ];
  }
  return keys.map(([k, v]) => `${k}: ${valueText(v)}`);
}

/** The note shown under a row; "sparse" and "unique" already read as pills. */
export const indexNote = (i: MongoIndex) => (i.note && !/^(sparse|unique)$/i.test(i.note) ? i.note : null);
