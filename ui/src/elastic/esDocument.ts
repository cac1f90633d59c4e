// The document dialog's pure rules: the starting text of a new document (a skeleton shaped like
// the hits or the mapping), the check that the text is one JSON object, and the request line.

import { localized } from "../i18n/lang";
import { documentRequestLine, ISO_TIME, type FieldTypes } from "./esQuery";

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const NUMERIC = new Set(["long", "integer", "short", "byte", "double", "float", "half_float", "scaled_float", "unsigned_long"]);
const SKIPPED = new Set(["dense_vector", "object", "nested"]);

/** The current time as ISO text without milliseconds. */
export const nowText = (now: Date) => now.toISOString().replace(/\.\d{3}Z$/, "Z");

/** A hit's source with every value emptied: arrays [], dates now, numbers 0, booleans false, texts "". */
function blankLike(value: Obj, now: string): Obj {
  return Object.fromEntries(
    Object.entries(value).map(([k, v]) => {
      if (Array.isArray(v)) return [k, []];
      if (isObject(v)) return [k, blankLike(v, now)];
      if (typeof v === "number") return [k, 0];
      if (typeof v === "boolean") return [k, false];
      if (typeof v === "string") return [k, k === "@timestamp" || ISO_TIME.test(v) ? now : ""];
      return [k, v];
    }),
  );
}

/** A document of the mapping's fields, dotted paths nested. */
function blankFromTypes(types: FieldTypes, now: string): Obj {
  const doc: Obj = {};
  for (const [path, type] of Object.entries(types.types)) {
    if (path.endsWith(".keyword") || SKIPPED.has(type)) continue;
    const parts = path.split(".");
    let at = doc;
    for (const p of parts.slice(0, -1)) at = isObject(at[p]) ? (at[p] as Obj) : (at[p] = {});
    at[parts[parts.length - 1]!] = type === "date" ? now : NUMERIC.has(type) ? 0 : type === "boolean" ? false : "";
  }
  return doc;
}

/** The starting document of the new-document dialog. */
export function documentSkeleton(firstSource: unknown, types: FieldTypes, now: Date): Obj {
  if (isObject(firstSource)) return blankLike(firstSource, nowText(now));
  return blankFromTypes(types, nowText(now));
}

/** The typed document, or why it can't be saved. */
export function parseDocument(text: string): { doc: Obj; error?: undefined } | { error: string; doc?: undefined } {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (e) {
    return { error: (e instanceof Error && e.message) || localized("JSON 无效", "Invalid JSON") };
  }
  return isObject(value) ? { doc: value } : { error: localized("文档必须是一个 JSON 对象", "The document must be a JSON object") };
}

/** The request that saves a document: PUT with an id, else POST, then the document indented by 2. */
export const documentRequest = (index: string, id: string, doc: Obj) => `${documentRequestLine(index, id)}\n${JSON.stringify(doc, null, 2)}`;

/** The index a new document goes to: the chosen one, else the first known, else the pattern unless it has "*". */
export function defaultIndex(chosen: string | null, known: string[], pattern: string): string {
  if (chosen) return chosen;
  if (known.length) return known[0]!;
  return pattern.includes("*") ? "" : pattern;
}
