// The table data browser's pure parts: filter operators, the filters that are sent, the per-table
// state kept in the tab, paging and the footer texts.

import { formatCount } from "../i18n/format";
import { localized } from "../i18n/lang";

export type FilterOp = "=" | "!=" | ">" | "<" | ">=" | "<=" | "in" | "not_in" | "like" | "not_like" | "between" | "null" | "not_null";

export interface FilterRow {
  id: number;
  on: boolean;
  column: string;
  op: FilterOp;
  value: string;
  value2: string;
}

export interface AppliedFilter {
  column: string;
  op: FilterOp;
  value: string;
  value2: string;
}

export interface TableSort {
  column: string;
  desc: boolean;
}

export interface TableState {
  rows: FilterRow[];
  applied: AppliedFilter[];
  sort: TableSort | null;
  offset: number;
  limit: number;
}

export const PAGE_SIZES = [50, 100, 500, 1000];
export const INITIAL_TABLE: TableState = { rows: [], applied: [], sort: null, offset: 0, limit: 100 };

export function operators(): { op: FilterOp; label: string; hint?: string }[] {
  const list = localized("逗号分隔", "comma-separated");
  return [
    { op: "=", label: "=" },
    { op: "!=", label: "≠" },
    { op: ">", label: ">" },
    { op: "<", label: "<" },
    { op: ">=", label: "≥" },
    { op: "<=", label: "≤" },
    { op: "in", label: "IN", hint: list },
    { op: "not_in", label: localized("NOT IN（或 NULL）", "NOT IN (or NULL)"), hint: list },
    { op: "like", label: "LIKE", hint: localized("% 任意字符", "% = anything") },
    { op: "not_like", label: "NOT LIKE" },
    { op: "between", label: "BETWEEN" },
    { op: "null", label: "IS NULL" },
    { op: "not_null", label: "IS NOT NULL" },
  ];
}

export const takesNoValue = (op: FilterOp) => op === "null" || op === "not_null";

let nextRowId = 1;

export function newFilterRow(): FilterRow {
  return { id: nextRowId++, on: true, column: "", op: "=", value: "", value2: "" };
}

export const tableStateKey = (db: string | null, table: string) => `data:${db ?? ""}:${table}`;

/** The rows that are sent: on, with a column, and with a value unless the operator takes none. */
export function appliedFilters(rows: readonly FilterRow[]): AppliedFilter[] {
  return rows
    .filter((r) => r.on && r.column && (takesNoValue(r.op) || r.value.trim() !== ""))
    .map(({ column, op, value, value2 }) => ({ column, op, value, value2 }));
}

export function filtersDiffer(rows: readonly FilterRow[], applied: readonly AppliedFilter[]): boolean {
  return JSON.stringify(appliedFilters(rows)) !== JSON.stringify(applied);
}

export function valuePlaceholders(op: FilterOp): string[] {
  if (takesNoValue(op)) return [];
  if (op === "in" || op === "not_in") return [localized("值1, 值2, …", "value1, value2, …")];
  if (op === "like" || op === "not_like") return [localized("比如 %abc%", "e.g. %abc%")];
  if (op === "between") return [localized("从", "From"), localized("到", "To")];
  return [localized("值…", "Value…")];
}

export const previousOffset = (offset: number, limit: number) => Math.max(0, offset - limit);
export const hasNextPage = (pageRows: number, limit: number) => pageRows >= limit;

export function rangeText(offset: number, pageRows: number): string {
  if (pageRows === 0) return localized("0 行", "0 rows");
  return localized("第 {a}–{b} 行", "Rows {a}–{b}", { a: formatCount(offset + 1), b: formatCount(offset + pageRows) });
}

export function countSignature(connId: string, db: string | null, table: string, applied: readonly AppliedFilter[]): string {
  return JSON.stringify([connId, db, table, applied]);
}
