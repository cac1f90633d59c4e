// Which views a statement result offers (Table, JSON, Raw, Response), the rows of the JSON view,
// the count texts of the results header and the base name of an export file.

import { formatNumber } from "../i18n/format";
import { localized } from "../i18n/lang";
import type { StatementResult } from "../runs/statementRun";
import { cellText } from "./cellText";
import { tableTsv } from "./gridLogic";

export type ResultView = "grid" | "json" | "raw" | "response";

const isPlainObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export function responseObject(r: StatementResult): Record<string, unknown> | null {
  if (!r.columns?.length || r.docs?.length !== 1) return null;
  return isPlainObject(r.docs[0]) ? r.docs[0] : null;
}

export function resultViews(r: StatementResult): ResultView[] {
  const views: ResultView[] = [];
  const response = responseObject(r);
  const hasColumns = (r.columns?.length ?? 0) > 0;
  const responseFirst = Boolean(response && "aggregations" in response && !(r.rows?.length ?? 0));
  if (responseFirst) views.push("response");
  if (hasColumns) views.push("grid");
  if (hasColumns || r.docs) views.push("json");
  if (response && !responseFirst) views.push("response");
  if (r.text !== undefined && r.text !== null) views.push("raw");
  return views.length ? views : ["raw"];
}

export function chosenView(r: StatementResult, chosen: string | null): ResultView {
  const views = resultViews(r);
  return views.includes(chosen as ResultView) ? (chosen as ResultView) : views[0]!;
}

export function viewLabel(view: ResultView): string {
  switch (view) {
    case "grid":
      return localized("表格", "Table");
    case "json":
      return "JSON";
    case "raw":
      return localized("原始", "Raw");
    case "response":
      return localized("完整响应", "Response");
  }
}

export function jsonRows(r: StatementResult): unknown[] {
  if (r.docs && !r.columns?.length) return r.docs;
  const names = (r.columns ?? []).map((c) => c.name);
  return (r.rows ?? []).map((row) => Object.fromEntries(names.map((n, i) => [n, row[i] ?? null])));
}

export function rawText(r: StatementResult): string {
  if (r.text !== undefined && r.text !== null) return r.text;
  return (r.rows ?? []).map((row) => row.map((v) => cellText(v)).join("\t")).join("\n");
}

export const copyTsvText = (r: StatementResult) => tableTsv(r.columns ?? [], r.rows ?? []);

export function resultCount(r: StatementResult): number {
  return r.columns?.length ? (r.rows?.length ?? 0) : (r.docs?.length ?? 0);
}

export function countText(r: StatementResult, kind: string): string {
  if (r.write) {
    const n = r.affected ?? 0;
    return localized("影响 {n} 行", n === 1 ? "{n} row affected" : "{n} rows affected", { n: formatNumber(n) });
  }
  const n = resultCount(r);
  if (kind === "redis" && !r.columns?.length) return localized("{n} 条", n === 1 ? "{n} item" : "{n} items", { n: formatNumber(n) });
  return localized("{n} 行", n === 1 ? "{n} row" : "{n} rows", { n: formatNumber(n) });
}

// One name of a FROM clause: quoted ("…", `…`, […]) or bare.
const NAME_PART = String.raw`(?:"[^"]+"|\x60[^\x60]+\x60|\[[^\]]+\]|[\w$]+)`;
const FROM_TABLE = new RegExp(String.raw`\bfrom\s+((?:${NAME_PART}\s*\.\s*)*${NAME_PART})`, "i");

/** The file name an export proposes: the first table the statement reads, else the tab's title. */
export function exportBaseName(statement: string, title: string | null | undefined): string {
  const table = FROM_TABLE.exec(statement)?.[1]?.split(/\s*\.\s*(?=["\x60[\w$])/).pop()?.replace(/^["\x60[]|["\x60\]]$/g, "");
  // A title cut short for the tab bar ends in an ellipsis, which is no part of a file's name.
  const whole = table || (title ?? "").replace(/(…|\.{3})+\s*$/, "").trim();
  return (whole || "result").replace(/[\\/:*?"<>|\s]+/g, "-").slice(0, 40);
}

/** The statement an export runs again: the run's own with one result, else that result's. */
export function exportStatement(runStatement: string, results: StatementResult[], index: number): string {
  return results.length === 1 ? runStatement : (results[index]?.statement ?? runStatement);
}
