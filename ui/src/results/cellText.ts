// Text forms of result cells: the grid's cell text, the MongoDB shell forms of relaxed Extended
// JSON values, the value printer behind the JSON views (plain text or coloured tokens) and the
// one-line document preview.

export type PrintClass = "k" | "s" | "jn" | "jf" | "jk" | "";

export interface PrintToken {
  text: string;
  cls: PrintClass;
}

type Obj = Record<string, unknown>;

const isObject = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

function isoFromMillis(ms: number): string {
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? String(ms) : d.toISOString().replace(".000Z", "Z");
}

function dateText(inner: unknown): string {
  if (typeof inner === "string") return inner;
  if (typeof inner === "number") return isoFromMillis(inner);
  if (isObject(inner) && "$numberLong" in inner) return isoFromMillis(Number(inner.$numberLong));
  return JSON.stringify(inner);
}

/** A recognised relaxed Extended JSON value: its constructor (or special form) and arguments. */
export interface ExtForm {
  key: string;
  ctor: string;
  args: { text: string; cls: PrintClass }[];
  /** Shell text for forms that are not a call (regular expressions, hex). */
  literal?: { text: string; cls: PrintClass };
}

const str = (v: unknown) => ({ text: JSON.stringify(String(v)), cls: "s" as PrintClass });
const num = (v: unknown) => ({ text: String(v), cls: "jn" as PrintClass });

export function extForm(value: unknown): ExtForm | null {
  if (!isObject(value)) return null;
  const keys = Object.keys(value);
  if (keys.length !== 1) return null;
  const key = keys[0]!;
  const v = value[key];
  switch (key) {
    case "$oid":
      return { key, ctor: "ObjectId", args: [str(v)] };
    case "$date":
      return { key, ctor: "ISODate", args: [str(dateText(v))] };
    case "$numberLong":
      return { key, ctor: "NumberLong", args: [str(v)] };
    case "$numberDecimal":
      return { key, ctor: "NumberDecimal", args: [str(v)] };
    case "$numberInt":
      return { key, ctor: "NumberInt", args: [num(v)] };
    case "$numberDouble":
      return { key, ctor: "Double", args: [str(v)] };
    case "$uuid":
      return { key, ctor: "UUID", args: [str(v)] };
    case "$symbol":
      return { key, ctor: "Symbol", args: [str(v)] };
    case "$minKey":
      return { key, ctor: "MinKey", args: [] };
    case "$maxKey":
      return { key, ctor: "MaxKey", args: [] };
    case "$hex":
      return { key, ctor: "", args: [], literal: { text: `0x${String(v)}`, cls: "jn" } };
    case "$binary": {
      if (!isObject(v)) return null;
      const sub = parseInt(String(v.subType ?? "0"), 16);
      return { key, ctor: "BinData", args: [num(Number.isNaN(sub) ? 0 : sub), str(v.base64 ?? "")] };
    }
    case "$timestamp":
      if (!isObject(v)) return null;
      return { key, ctor: "Timestamp", args: [num(v.t), num(v.i)] };
    case "$regularExpression":
      if (!isObject(v)) return null;
      return { key, ctor: "", args: [], literal: { text: `/${String(v.pattern ?? "")}/${String(v.options ?? "")}`, cls: "s" } };
    default:
      return null;
  }
}

function formTokens(form: ExtForm): PrintToken[] {
  if (form.literal) return [form.literal];
  const out: PrintToken[] = [{ text: form.ctor, cls: "jf" }, { text: "(", cls: "" }];
  form.args.forEach((a, i) => {
    if (i) out.push({ text: ", ", cls: "" });
    out.push(a);
  });
  out.push({ text: ")", cls: "" });
  return out;
}

export const shellForm = (form: ExtForm) => formTokens(form).map((t) => t.text).join("");

/** YYYY-MM-DD HH:MM:SS of an ISO date text. */
export function shortDateTime(iso: string): string {
  return iso.replace("T", " ").replace(/\.\d+/, "").replace(/Z$/, "");
}

/** The grid's text of a cell value. */
export function cellText(value: unknown): string {
  if (value === null || value === undefined) return "NULL";
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return JSON.stringify(value);
  const form = extForm(value);
  if (form) {
    const v = (value as Obj)[form.key];
    if (form.key === "$oid" || form.key === "$numberLong" || form.key === "$numberDecimal" || form.key === "$uuid") return String(v);
    if (form.key === "$date") return shortDateTime(dateText(v));
    return shellForm(form);
  }
  return JSON.stringify(value);
}

const ID_COLUMN = /(^id$|_id$|Id$|^#$)/;

/** Digits of a numeric column's integer part in groups of three, except for id-like columns. */
export function groupedText(text: string, columnName: string): string {
  if (ID_COLUMN.test(columnName)) return text;
  const m = /^(-?)(\d+)(\.\d+)?$/.exec(text);
  if (!m || m[2]!.length <= 3) return text;
  return `${m[1]}${m[2]!.replace(/\B(?=(\d{3})+$)/g, ",")}${m[3] ?? ""}`;
}

export function displayText(value: unknown, numeric: boolean, columnName: string): string {
  const text = cellText(value);
  return numeric && value !== null && value !== undefined ? groupedText(text, columnName) : text;
}

export interface PrintOptions {
  shell: boolean;
  multiline: boolean;
  bareKeys: boolean;
}

export const DOCUMENT_STYLE: PrintOptions = { shell: true, multiline: true, bareKeys: true };
export const ONE_LINE_SHELL: PrintOptions = { shell: true, multiline: false, bareKeys: false };
export const PLAIN_JSON: PrintOptions = { shell: false, multiline: true, bareKeys: false };

const BARE_KEY = /^\$?[A-Za-z_][A-Za-z0-9_]*$/;
const textOf = (tokens: PrintToken[]) => tokens.map((t) => t.text).join("");

/** Appends one by one: a spread of a large document's tokens would overflow the call stack. */
function append(out: PrintToken[], tokens: PrintToken[]) {
  for (const t of tokens) out.push(t);
}

/**
 * Whether the parts joined by ", " between a two-character opening and closing bracket make one
 * line shorter than `limit`; stops reading at the limit, so a large group costs little.
 */
function fitsOneLine(parts: PrintToken[][], limit: number): boolean {
  let length = 4 + 2 * (parts.length - 1);
  for (const part of parts) {
    for (const t of part) {
      length += t.text.length;
      if (length >= limit || t.text.includes("\n")) return false;
    }
  }
  return true;
}

function oneLineGroup(open: string, parts: PrintToken[][], close: string): PrintToken[] {
  const out: PrintToken[] = [{ text: open, cls: "" }];
  parts.forEach((part, i) => {
    if (i) out.push({ text: ", ", cls: "" });
    append(out, part);
  });
  out.push({ text: close, cls: "" });
  return out;
}

function printTokens(value: unknown, opts: PrintOptions, depth: number): PrintToken[] {
  if (value === null || value === undefined) return [{ text: "null", cls: "k" }];
  if (typeof value === "string") return [{ text: JSON.stringify(value), cls: "s" }];
  if (typeof value === "boolean") return [{ text: String(value), cls: "k" }];
  if (typeof value === "number") return [{ text: JSON.stringify(value), cls: "jn" }];
  if (opts.shell) {
    const form = extForm(value);
    if (form) return formTokens(form);
  }
  const pad = (d: number) => "  ".repeat(d);
  if (Array.isArray(value)) {
    if (!value.length) return [{ text: "[]", cls: "" }];
    const items = value.map((v) => printTokens(v, opts, depth + 1));
    if (!opts.multiline || fitsOneLine(items, 72)) return oneLineGroup("[ ", items, " ]");
    const out: PrintToken[] = [{ text: "[\n", cls: "" }];
    items.forEach((it, i) => {
      out.push({ text: pad(depth + 1), cls: "" });
      append(out, it);
      out.push({ text: i < items.length - 1 ? ",\n" : "\n", cls: "" });
    });
    out.push({ text: `${pad(depth)}]`, cls: "" });
    return out;
  }
  const entries = Object.entries(value as Obj);
  if (!entries.length) return [{ text: "{}", cls: "" }];
  const members = entries.map(([k, v]) => {
    const member: PrintToken[] = [
      { text: opts.bareKeys && BARE_KEY.test(k) ? k : JSON.stringify(k), cls: "jk" },
      { text: ": ", cls: "" },
    ];
    append(member, printTokens(v, opts, depth + 1));
    return member;
  });
  if (!opts.multiline || (depth > 0 && fitsOneLine(members, 80)) || (opts.bareKeys && fitsOneLine(members, 72))) return oneLineGroup("{ ", members, " }");
  const out: PrintToken[] = [{ text: "{ ", cls: "" }];
  members.forEach((m, i) => {
    if (i) out.push({ text: `,\n${pad(depth + 1)}`, cls: "" });
    append(out, m);
  });
  out.push({ text: " }", cls: "" });
  return out;
}

export function printValueTokens(value: unknown, opts: PrintOptions): PrintToken[] {
  return printTokens(value, opts, 0);
}

export function printValue(value: unknown, opts: PrintOptions): string {
  return textOf(printTokens(value, opts, 0));
}

function previewValue(v: unknown): string {
  if (v === null || v === undefined) return "null";
  if (typeof v === "string") return JSON.stringify(v.length > 60 ? `${v.slice(0, 60)}…` : v);
  if (typeof v !== "object") return String(v);
  if (Array.isArray(v)) return `[${v.length}]`;
  const form = extForm(v);
  if (form?.key === "$oid") return `${String((v as Obj).$oid).slice(0, 8)}…`;
  if (form?.key === "$date") return shortDateTime(dateText((v as Obj).$date));
  if (form) return shellForm(form);
  return "{…}";
}

export function documentPreview(doc: unknown): string {
  if (!isObject(doc)) return previewValue(doc);
  const entries = Object.entries(doc);
  const shown = entries.slice(0, 6).map(([k, v]) => `${k}: ${previewValue(v)}`);
  return `{ ${shown.join(", ")}${entries.length > 6 ? ", …" : ""} }`;
}
