// The rows of the structure views: SQL columns and indexes, MongoDB fields and indexes,
// Elasticsearch mapping, settings and aliases, each as column titles and text cells.

import { localized } from "../i18n/lang";

export interface StructRows {
  columns: string[];
  rows: (string | null)[][];
}

const text = (v: unknown): string | null => (v === null || v === undefined || v === "" ? null : typeof v === "string" ? v : JSON.stringify(v));
const joined = (parts: unknown[]) => parts.map(text).filter(Boolean).join(" · ") || null;

/** Long texts get a zero-width break chance after every "," and "(". */
export function breakable(value: string | null): string | null {
  if (value === null || value.length <= 18) return value;
  return value.replace(/([,(])/g, "$1\u200b");
}

export interface SqlColumn {
  name: string;
  type?: string;
  typeName?: string;
  nullable?: boolean;
  key?: string | null;
  default?: unknown;
  extra?: string | null;
  comment?: string | null;
}

export function sqlColumnRows(columns: SqlColumn[]): StructRows {
  return {
    columns: [localized("字段", "Field"), localized("类型", "Type"), localized("空", "Null"), localized("键", "Key"), localized("默认", "Default"), localized("备注", "Notes")],
    rows: columns.map((c) => {
      const auto = c.extra === "auto_increment";
      return [c.name, text(c.type ?? c.typeName), c.nullable ? "NULL" : null, text(c.key), auto ? "auto_increment" : text(c.default), joined([c.comment, auto ? null : c.extra])];
    }),
  };
}

export function sqlIndexRows(indexes: { name: string; unique?: boolean; type?: string; columns?: string[]; note?: string | null }[]): StructRows {
  return {
    columns: [localized("名字", "Name"), localized("类型", "Type"), localized("列", "Columns"), localized("备注", "Notes")],
    rows: indexes.map((i) => [i.name, i.unique ? localized("唯一", "Unique") : /^btree$/i.test(i.type ?? "") ? localized("普通", "Regular") : text(i.type), (i.columns ?? []).join(", ") || null, text(i.note)]),
  };
}

export interface SqlTrigger {
  name: string;
  timing?: string | null;
  event?: string | null;
  table?: string | null;
  definition?: string | null;
}

export function sqlTriggerRows(triggers: SqlTrigger[]): StructRows {
  return {
    columns: [localized("名字", "Name"), localized("时机 / 事件", "Timing / event"), localized("表", "Table"), localized("语句", "Statement")],
    rows: triggers.map((t) => [t.name, [t.timing, t.event].filter(Boolean).join(" ") || null, text(t.table), text(t.definition)]),
  };
}

export interface SqlRoutine {
  name: string;
  type?: string | null;
  params?: string | null;
  definition?: string | null;
}

/** The pill of a routine card: its kind, with its parameters when it has any. */
export function routinePill(r: SqlRoutine): string {
  const kind = /^function$/i.test(r.type ?? "") ? localized("函数", "Function") : /^procedure$/i.test(r.type ?? "") ? localized("过程", "Procedure") : (r.type ?? "");
  return r.params ? `${kind} · ${r.params}` : kind;
}

/** What an empty list of routines or triggers says: on MySQL a read-only account sees none. */
export function emptyRoutinesText(what: "routines" | "triggers", isMySql: boolean): { line: string; note: string | null } {
  if (what === "routines")
    return isMySql
      ? {
          line: localized("没有看到存储过程或函数。", "No stored procedures or functions visible."),
          note: localized(
            "MySQL 只列出这个账号能执行或修改的存储过程和函数：只读账号通常一个都看不到（需要 SHOW_ROUTINE 权限）。",
            "MySQL only lists the procedures and functions this account may execute or alter: a read-only account usually sees none (it needs SHOW_ROUTINE).",
          ),
        }
      : { line: localized("这个库没有存储过程或函数。", "This database has no stored procedures or functions."), note: null };
  return {
    line: localized("没有看到触发器。", "No triggers visible."),
    note: localized("MySQL 只列出这个账号有 TRIGGER 权限的表上的触发器：只读账号通常一个都看不到。", "MySQL only lists triggers on tables this account has the TRIGGER privilege for: a read-only account usually sees none."),
  };
}

export const REQUIRED_PRESENCE = 0.999;

export function mongoFieldRows(fields: { path: string; types?: string[]; vector?: number | null; presence?: number | null; note?: string | null }[]): StructRows {
  return {
    columns: [localized("字段", "Field"), localized("类型", "Type"), localized("必填", "Required"), localized("说明", "Notes")],
    rows: fields.map((f) => {
      const presence = f.presence ?? 1;
      const required = presence >= REQUIRED_PRESENCE;
      const share = required ? null : localized("出现率 {n}%", "present in {n}%", { n: Math.round(presence * 100) });
      return [f.path, f.vector ? `vector(${f.vector})` : (f.types ?? []).join(" | ") || null, required ? localized("是", "Yes") : localized("否", "No"), joined([f.note, share])];
    }),
  };
}

export type MongoIndexKind = "regular" | "search" | "vector";
export const mongoIndexKind = (type: string | null | undefined): MongoIndexKind => (type === "vector" ? "vector" : type === "search" || type === "text" ? "search" : "regular");

export function esMappingRows(fields: { path: string; type: string; dims?: number | null; note?: string | null }[], vectorSupported: boolean): StructRows {
  return {
    columns: [localized("字段", "Field"), localized("类型", "Type"), localized("说明", "Notes")],
    rows: fields.filter((f) => vectorSupported || f.type !== "dense_vector").map((f) => [f.path, f.type === "dense_vector" ? `dense_vector${f.dims ? ` · ${f.dims}` : ""}` : f.type, text(f.note)]),
  };
}

export function flattenSettings(value: unknown, prefix = "", out: [string, string][] = []): [string, string][] {
  if (value && typeof value === "object" && !Array.isArray(value)) {
    for (const [k, v] of Object.entries(value)) flattenSettings(v, prefix ? `${prefix}.${k}` : k, out);
  } else if (prefix) out.push([prefix, typeof value === "string" ? value : JSON.stringify(value)]);
  return out;
}

export function esSettingsRows(settings: unknown): StructRows {
  return { columns: [localized("设置", "Setting"), localized("值", "Value")], rows: flattenSettings(settings) };
}

export function esAliasRows(aliases: (string | { alias: string; index?: string; note?: string | null })[], index: string): StructRows {
  return {
    columns: [localized("别名", "Alias"), localized("指向", "Points to"), localized("说明", "Notes")],
    rows: aliases.map((a) => (typeof a === "string" ? [a, index, null] : [a.alias, a.index ?? index, text(a.note)])),
  };
}
