// The arithmetic behind the agent's charts: what counts as a number, value and category texts,
// axis ticks, series taken from rows, category label thinning and which table columns are
// numeric. No drawing here.

import { formatBytes, MISSING } from "../../i18n/format";
import { isEnglish, localized } from "../../i18n/lang";

export type Row = unknown[];

export interface ChartDef {
  type?: string;
  title?: string;
  subtitle?: string;
  x?: string;
  y?: string[];
  series?: string;
  stacked?: boolean;
  dashed?: string[];
  highlight?: unknown;
  format?: Record<string, string>;
  labels?: Record<string, string>;
  upIsGood?: Record<string, boolean>;
  max?: number;
  maxColumn?: string;
  expected?: number;
  style?: string;
  lines?: string[];
  totals?: unknown[];
  label?: string;
  trend?: boolean;
  footer?: boolean;
  bars?: string[];
}

export interface ChartData {
  columns: string[];
  rows: Row[];
  truncated?: boolean;
}

/** A finite number, a boolean, or a text that converts to one (spaces count as 0); else null. */
export function toNumber(v: unknown): number | null {
  if (v === null || v === undefined || v === "") return null;
  if (typeof v === "number") return Number.isFinite(v) ? v : null;
  if (typeof v === "boolean") return v ? 1 : 0;
  if (typeof v === "object") return null;
  const n = Number(String(v).trim());
  return Number.isFinite(n) ? n : null;
}

const locale = () => (isEnglish() ? "en-US" : "zh-CN");

function plain(v: number): string {
  return new Intl.NumberFormat(locale(), { maximumFractionDigits: 2 }).format(v);
}

function fmt(v: number, options: Intl.NumberFormatOptions): string {
  try {
    return new Intl.NumberFormat(locale(), options).format(v);
  } catch {
    return plain(v);
  }
}

function duration(t: number): string {
  const a = Math.abs(t);
  if (a < 1000) return `${Math.round(t)} ms`;
  if (a < 60_000) return `${(t / 1000).toFixed(a < 10_000 ? 2 : 1)} s`;
  if (a < 3_600_000) return `${(t / 60_000).toFixed(1)} min`;
  return `${(t / 3_600_000).toFixed(1)} h`;
}

/** The text of a value in a column's format; compact forms go on axes, labels and cards. */
export function valueText(v: unknown, format?: string, compact = false): string {
  if (v === null || v === undefined) return MISSING;
  const n = toNumber(v);
  if (n === null) return typeof v === "object" ? JSON.stringify(v) : String(v);
  const big = Math.abs(n) >= 10_000;
  const f = format ?? "";
  if (f.startsWith("currency:")) {
    const max = compact && big ? 1 : Number.isInteger(n) ? 0 : 2;
    return fmt(n, { style: "currency", currency: f.slice(9).toUpperCase(), notation: compact && big ? "compact" : "standard", minimumFractionDigits: 0, maximumFractionDigits: max });
  }
  if (f === "percent") return `${fmt(n, { maximumFractionDigits: Math.abs(n) < 10 ? 1 : 0 })}%`;
  if (f === "ratio") return fmt(n, { style: "percent", maximumFractionDigits: Math.abs(n) < 0.1 ? 1 : 0 });
  if (f === "bytes") return formatBytes(n);
  if (f === "duration_ms") return duration(n);
  if (compact && big) return fmt(n, { notation: "compact", maximumFractionDigits: 1 });
  const digits = f === "integer" || Math.abs(n) >= 100 ? 0 : Math.abs(n) >= 1 ? 2 : 3;
  return fmt(n, { maximumFractionDigits: digits });
}

/** A category: dates become MM-DD (with HH:MM when a time other than midnight is present). */
export function categoryText(v: unknown): string {
  if (v === null || v === undefined) return MISSING;
  const s = typeof v === "object" ? JSON.stringify(v) : String(v);
  const m = /^\d{4}-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2}))?/.exec(s);
  if (!m) return s;
  const day = `${m[1]}-${m[2]}`;
  return m[3] !== undefined && `${m[3]}:${m[4]}` !== "00:00" ? `${day} ${m[3]}:${m[4]}` : day;
}

/** Axis ticks over [min, max] with about n steps of 1, 2, 2.5 or 5 times a power of ten. */
export function axisTicks(min: number, max: number, n = 4): number[] {
  if (!Number.isFinite(min) || !Number.isFinite(max)) return [0, 1];
  let lo = min;
  let hi = max;
  if (lo === hi) hi = hi === 0 ? 1 : lo + Math.abs(lo) * 0.5;
  const raw = (hi - lo) / n;
  const m = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 2.5, 5, 10].map((k) => k * m).find((s) => s >= raw) ?? 10 * m;
  const ticks: number[] = [];
  const first = Math.floor(lo / step);
  const last = Math.ceil(hi / step);
  for (let i = first; i <= last; i++) ticks.push(Number((i * step).toFixed(10)));
  return ticks;
}

export interface Series {
  name: string;
  color: string;
  values: (number | null)[];
  column: string;
  other?: boolean;
}

export interface SeriesSet {
  categories: unknown[];
  series: Series[];
  format?: string;
}

const color = (i: number) => `var(--viz-${i + 1})`;
export const OTHER_COLOR = "var(--viz-other)";
export const otherName = () => localized("其他", "Other");

export function columnName(def: ChartDef, column: string): string {
  return def.labels?.[column] ?? column;
}

/** Series from rows: a pivot on def.series, or the first four y columns. */
export function seriesFrom(def: ChartDef, data: ChartData): SeriesSet {
  const ix = (c: string | undefined) => (c === undefined ? -1 : data.columns.indexOf(c));
  const xi = ix(def.x);
  const ys = def.y ?? [];
  const format = ys.length ? def.format?.[ys[0]] : undefined;
  if (def.series && ys.length) {
    const si = ix(def.series);
    const yi = ix(ys[0]);
    const cats: string[] = [];
    const catValue = new Map<string, unknown>();
    const sums = new Map<string, number>();
    const cells = new Map<string, Map<string, number>>();
    for (const row of data.rows) {
      const cx = xi >= 0 ? row[xi] : null;
      const ck = String(cx);
      if (!catValue.has(ck)) {
        cats.push(ck);
        catValue.set(ck, cx);
      }
      const s = String(si >= 0 ? row[si] : "");
      const v = toNumber(yi >= 0 ? row[yi] : null);
      sums.set(s, (sums.get(s) ?? 0) + Math.abs(v ?? 0));
      if (!cells.has(s)) cells.set(s, new Map());
      if (v !== null) cells.get(s)!.set(ck, (cells.get(s)!.get(ck) ?? 0) + v);
    }
    const names = [...sums.keys()].sort((a, b) => sums.get(b)! - sums.get(a)!);
    const kept = names.length > 4 ? names.slice(0, 3) : names;
    const series: Series[] = kept.map((name, i) => ({ name, color: color(i), column: ys[0], values: cats.map((c) => cells.get(name)!.get(c) ?? null) }));
    if (names.length > 4) {
      const rest = names.slice(3);
      series.push({
        name: otherName(),
        color: OTHER_COLOR,
        column: ys[0],
        other: true,
        values: cats.map((c) => {
          let sum: number | null = null;
          for (const r of rest) {
            const v = cells.get(r)!.get(c);
            if (v !== undefined) sum = (sum ?? 0) + v;
          }
          return sum;
        }),
      });
    }
    return { categories: cats.map((c) => catValue.get(c)), series, format };
  }
  const categories = data.rows.map((r) => (xi >= 0 ? r[xi] : null));
  const series = ys.slice(0, 4).map((col, i) => {
    const ci = ix(col);
    return { name: columnName(def, col), color: color(i), column: col, values: data.rows.map((r) => toNumber(ci >= 0 ? r[ci] : null)) };
  });
  return { categories, series, format };
}

/** Which category indexes get a label on an axis of the given plot width. */
export function thinLabels(count: number, width: number): number[] {
  if (count <= 0) return [];
  const most = Math.max(2, Math.floor(width / 66));
  const every = Math.ceil(count / most);
  const picked: number[] = [];
  for (let i = 0; i < count; i += every) picked.push(i);
  const lastIx = count - 1;
  if (count > 1 && picked[picked.length - 1] !== lastIx) {
    const gap = width / Math.max(1, count - 1);
    const prev = picked[picked.length - 1];
    if ((lastIx - prev) * gap > 50) picked.push(lastIx);
  }
  return picked;
}

/** Estimated width of a chart label in pixels. */
export function textWidth(text: string): number {
  let w = 0;
  for (const ch of text) w += ch.codePointAt(0)! > 11904 ? 11 : 6.3;
  return w;
}

/** Whether a table column is numeric: every non-empty value of the first 40 rows is a number. */
export function numericColumn(rows: Row[], index: number): boolean {
  let seen = false;
  for (const row of rows.slice(0, 40)) {
    const v = row[index];
    if (v === null || v === undefined || v === "") continue;
    if (typeof v === "string" && /^0\d/.test(v)) return false;
    if (toNumber(v) === null) return false;
    seen = true;
  }
  return seen;
}

export const HBAR_ROWS = 30;
export const TABLE_ROWS = 200;

/** The rows of an hbar chart: the first 30 categories of the first series and how many more. */
export function hbarRows(set: SeriesSet): { rows: { category: unknown; value: number | null }[]; more: number } {
  const s = set.series[0];
  const all = set.categories.map((category, i) => ({ category, value: s ? s.values[i] : null }));
  return { rows: all.slice(0, HBAR_ROWS), more: Math.max(0, all.length - HBAR_ROWS) };
}

export function moreInTable(n: number): string {
  return localized("还有 {n} 项在表格视图里", "{n} more in the table view", { n });
}

/** The value axis of a line or area chart: from 0 unless every value is well above it. */
export function lineAxis(values: number[], area: boolean): number[] {
  if (!values.length) return axisTicks(0, 1);
  const min = Math.min(...values);
  const max = Math.max(...values);
  const fromZero = area || min <= 0 || min < max * 0.4;
  return axisTicks(fromZero ? Math.min(0, min) : min, max);
}

export interface ComboPanel {
  format?: string;
  series: (Series & { line: boolean })[];
}

/**
 * The panels of a combo chart: series grouped by their value format (first seen first); with one
 * format shared by bars and lines whose largest magnitudes differ more than 20 times, bars and
 * lines get panels of their own. At most 3 panels; series of further formats join the third.
 */
export function comboPanels(def: ChartDef, set: SeriesSet): ComboPanel[] {
  const lines = new Set(def.lines ?? []);
  const all = set.series.map((s) => ({ ...s, line: lines.has(s.column) }));
  const formatOf = (s: Series) => (def.series ? set.format : def.format?.[s.column]);
  const panels: ComboPanel[] = [];
  for (const s of all) {
    const format = formatOf(s);
    const found = panels.find((p) => p.format === format) ?? (panels.length >= 3 ? panels[2] : undefined);
    if (found) found.series.push(s);
    else panels.push({ format, series: [s] });
  }
  if (panels.length === 1) {
    const peak = (list: Series[]) => Math.max(0, ...list.flatMap((s) => s.values.filter((v): v is number => v !== null).map(Math.abs)));
    const bars = all.filter((s) => !s.line);
    const ls = all.filter((s) => s.line);
    if (bars.length && ls.length) {
      const a = peak(bars);
      const b = peak(ls);
      if (Math.min(a, b) > 0 ? Math.max(a, b) / Math.min(a, b) > 20 : Math.max(a, b) > 0) return [{ format: panels[0].format, series: bars }, { format: panels[0].format, series: ls }];
    }
  }
  return panels;
}
