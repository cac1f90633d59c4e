// The Elasticsearch browser's pure rules: the query body of bulk requests and exports, sort
// fields, request paths, the 10,000-hit window, flattened sources and the index pattern menu.

const NUMERIC = new Set(["long", "integer", "short", "byte", "double", "float", "scaled_float", "half_float", "unsigned_long"]);

export interface FieldTypes {
  /** field path → mapping type */
  types: Record<string, string>;
  /** text fields that have a keyword subfield */
  keyword: string[];
}

export const NO_TYPES: FieldTypes = { types: {}, keyword: [] };

/** The field types from a structure record: listed fields, then keyword subfields of the mapping. */
export function fieldTypesOf(structure: { fields?: { path: string; type: string; keyword?: boolean }[]; mapping?: { properties?: Record<string, unknown> } } | null | undefined): FieldTypes {
  const out: FieldTypes = { types: {}, keyword: [] };
  const addKeyword = (path: string) => {
    if (out.keyword.includes(path)) return;
    out.keyword.push(path);
    out.types[`${path}.keyword`] = "keyword";
  };
  for (const f of structure?.fields ?? []) {
    out.types[f.path] = f.type;
    if (f.keyword) addKeyword(f.path);
  }
  const walk = (props: Record<string, unknown> | undefined, prefix: string) => {
    for (const [name, raw] of Object.entries(props ?? {})) {
      const def = (raw ?? {}) as { type?: string; properties?: Record<string, unknown>; fields?: Record<string, { type?: string }> };
      const path = prefix + name;
      if (def.type && !(path in out.types)) out.types[path] = def.type;
      if (def.fields && Object.values(def.fields).some((s) => s?.type === "keyword")) addKeyword(path);
      if (def.properties) walk(def.properties, `${path}.`);
    }
  };
  walk(structure?.mapping?.properties, "");
  return out;
}

/** What a column sorts on: a text field's keyword subfield, else the field itself. */
export function sortField(field: string, types: FieldTypes): string {
  return types.keyword.includes(field) ? `${field}.keyword` : field;
}

/** Why a column can't be sorted, or null. */
export function sortRefusal(field: string, types: FieldTypes): "id" | "text" | null {
  if (field === "_id") return "id";
  const t = types.types[field];
  if ((t === "text" || t === "match_only_text") && !types.keyword.includes(field)) return "text";
  return null;
}

function filterClause(field: string, value: string, types: FieldTypes): Record<string, unknown> {
  const t = types.types[field];
  if (t === "text" || t === "match_only_text") return { match_phrase: { [field]: value } };
  if (t && NUMERIC.has(t) && value.trim() !== "" && Number.isFinite(Number(value))) return { term: { [field]: Number(value) } };
  if (t === "boolean") return { term: { [field]: value === "true" } };
  return { term: { [field]: value } };
}

export function buildQuery(text: string, filters: [string, string][], types: FieldTypes): Record<string, unknown> {
  const must = text.trim() ? [{ query_string: { query: text.trim(), default_operator: "AND" } }] : [];
  const filter = filters.map(([f, v]) => filterClause(f, v, types));
  if (!must.length && !filter.length) return { match_all: {} };
  return { bool: { ...(must.length ? { must } : {}), ...(filter.length ? { filter } : {}) } };
}

/** How a filter chip names its query kind. */
export const filterKind = (field: string, types: FieldTypes) => (types.types[field] === "text" || types.types[field] === "match_only_text" ? "match_phrase" : "term");

/** An index as one request path segment: each "/" part URL-encoded, joined by "%2F". */
export const indexPath = (index: string) => index.split("/").map(encodeURIComponent).join("%2F");

const body = (value: unknown) => JSON.stringify(value, null, 2);

export const deleteByQueryRequest = (index: string, query: unknown) => `POST /${indexPath(index)}/_delete_by_query\n${body({ query })}`;
export const countRequest = (index: string, query: unknown) => `GET /${indexPath(index)}/_count\n${body({ query })}`;
export const deleteOneRequest = (index: string, id: string) => `DELETE /${indexPath(index)}/_doc/${encodeURIComponent(id)}`;
export const updateByQueryRequest = (index: string, query: unknown, script: string) => `POST /${indexPath(index)}/_update_by_query?conflicts=proceed\n${body({ query, script: { source: script.trim(), lang: "painless" } })}`;
export const documentRequestLine = (index: string, id: string) => (id.trim() ? `PUT /${indexPath(index)}/_doc/${encodeURIComponent(id.trim())}` : `POST /${indexPath(index)}/_doc`);

export function exportRequest(index: string, query: unknown, sort: { field: string; desc: boolean } | null, types: FieldTypes): string {
  const first = sort ? { [sortField(sort.field, types)]: sort.desc ? "desc" : "asc" } : { _score: "desc" };
  return `GET /${indexPath(index)}/_search\n${body({ query, sort: [first, { _doc: "asc" }], size: 10000, track_total_hits: true })}`;
}

export function exportBaseName(target: string): string {
  const name = target.replace(/[*,]/g, "").replace(/[^A-Za-z0-9_.-]+/g, "-").replace(/^-+|-+$/g, "");
  return name || "hits";
}

/** The most hits a from/size page can reach. */
export const HIT_WINDOW = 10_000;

export function canPageNext(from: number, size: number, total: number | null): boolean {
  if (total === null) return false;
  return from + size < Math.min(total, HIT_WINDOW);
}

/** Nested plain objects with keys become dotted paths; arrays and empty objects stay values. */
export function flattenSource(source: unknown, prefix = "", out: Record<string, unknown> = {}): Record<string, unknown> {
  if (typeof source !== "object" || source === null || Array.isArray(source)) return out;
  for (const [k, v] of Object.entries(source)) {
    const path = prefix + k;
    if (typeof v === "object" && v !== null && !Array.isArray(v) && Object.keys(v).length) flattenSource(v, `${path}.`, out);
    else out[path] = v;
  }
  return out;
}

export const ISO_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2})?(\.\d+)?(Z|[+-]\d{2}:?\d{2})?$/;

/** A date text with the "T" as a blank and a trailing fraction-and-Z dropped. */
export function timeCellText(text: string, isDateField: boolean): string {
  if (!isDateField && !ISO_TIME.test(text)) return text;
  return text.replace("T", " ").replace(/\.\d+Z$/, "").replace(/Z$/, "");
}

const DATED = /^(.+?[-_.])(\d{4}([.-]\d{2}){0,2}|\d+)$/;

/** The pattern menu: "*", one pattern per dated family, aliases, indices; no repeats, no dot names. */
export function patternChoices(indices: { name: string; aliases?: string[] }[]): string[] {
  const out: string[] = ["*"];
  const add = (p: string) => {
    if (!p.startsWith(".") && !out.includes(p)) out.push(p);
  };
  for (const i of indices) {
    const m = DATED.exec(i.name);
    if (m) add(`${m[1]}*`);
  }
  for (const i of indices) for (const a of i.aliases ?? []) add(a);
  for (const i of indices) add(i.name);
  return out;
}
