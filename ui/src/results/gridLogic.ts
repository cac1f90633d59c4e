// The grid's pure parts: numeric column detection, column widths from content, local sorting,
// and the copy texts of rows (TSV cells escaped so a cell never breaks the line or column).

import type { Column } from "../runs/statementRun";
import { cellText } from "./cellText";

const NUMERIC_TYPE = /(^|[^a-z])(int|integer|bigint|smallint|tinyint|mediumint|decimal|numeric|float|double|real|serial|bigserial|number|long|money|int2|int4|int8|float4|float8)([^a-z]|$)/i;
const TEXT_TYPE = /char|text|date|time|json|enum|uuid|bool|bytea|blob|string|keyword/i;

export function isNumericColumn(column: Column, rows: readonly unknown[][], index: number): boolean {
  const type = column.typeName ?? "";
  if (type && NUMERIC_TYPE.test(type)) return true;
  if (type && TEXT_TYPE.test(type)) return false;
  let seen = false;
  for (const row of rows.slice(0, 60)) {
    const v = row[index];
    if (v === null || v === undefined) continue;
    if (typeof v !== "number") return false;
    seen = true;
  }
  return seen;
}

export function textWidth(text: string): number {
  let w = 0;
  for (const ch of text) w += ch.codePointAt(0)! > 11904 ? 13 : 7.6;
  return w;
}

export function columnWidths(columns: readonly Column[], rows: readonly unknown[][], available: number): number[] {
  const widths = columns.map((c, i) => {
    let w = textWidth(c.name) + 30;
    for (const row of rows.slice(0, 150)) w = Math.max(w, textWidth(cellText(row[i]).slice(0, 80)) + 30);
    return Math.min(460, Math.max(56, Math.ceil(w)));
  });
  const sum = widths.reduce((a, b) => a + b, 0);
  if (sum >= available || sum === 0) return widths;
  const spare = available - sum;
  return widths.map((w) => Math.floor(w + (spare * w) / sum));
}

export interface SortState {
  col: number;
  desc: boolean;
}

/** The next local sort after a click on column c: ascending, descending, then unsorted. */
export function nextLocalSort(current: SortState | null, col: number): SortState | null {
  if (current?.col === col) return current.desc ? null : { col, desc: true };
  return { col, desc: false };
}

/** Row indices in sorted order: stable, nulls last both ways, numbers as numbers. */
export function sortedIndices(rows: readonly unknown[][], sort: SortState | null, numeric: boolean, collator: Intl.Collator = new Intl.Collator()): number[] {
  const indices = rows.map((_, i) => i);
  if (!sort) return indices;
  const { col, desc } = sort;
  const nullish = (v: unknown) => v === null || v === undefined;
  return indices.sort((a, b) => {
    const x = rows[a]![col];
    const y = rows[b]![col];
    if (nullish(x) || nullish(y)) return nullish(x) === nullish(y) ? a - b : nullish(x) ? 1 : -1;
    let c: number;
    if (numeric) c = Number(cellText(x)) - Number(cellText(y));
    else c = collator.compare(cellText(x), cellText(y));
    if (Number.isNaN(c)) c = 0;
    return (desc ? -c : c) || a - b;
  });
}

export function tsvCell(text: string): string {
  return text.replace(/\\/g, "\\\\").replace(/\t/g, "\\t").replace(/\r/g, "\\r").replace(/\n/g, "\\n");
}

export function rowTsv(row: readonly unknown[]): string {
  return row.map((v) => tsvCell(cellText(v))).join("\t");
}

export function tableTsv(columns: readonly Column[], rows: readonly unknown[][]): string {
  return [columns.map((c) => tsvCell(c.name)).join("\t"), ...rows.map(rowTsv)].join("\n");
}

export function rowJson(columns: readonly Column[], row: readonly unknown[]): string {
  const obj: Record<string, unknown> = {};
  columns.forEach((c, i) => (obj[c.name] = row[i] ?? null));
  return JSON.stringify(obj, null, 2);
}
