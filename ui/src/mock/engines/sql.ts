// A small simulated SQL engine over seeded in-memory tables: enough SELECT, INSERT, UPDATE and
// DELETE to exercise the statement runs, write confirmation and result views.

import { localized } from "../../i18n/lang";
import { fail } from "../util";

type Cell = string | number | boolean | null;

interface Column {
  name: string;
  typeName: string;
}

interface Table {
  columns: Column[];
  rows: Cell[][];
}

const DAY = 86_400_000;
const BASE = Date.UTC(2025, 10, 20);

function iso(ms: number): string {
  return new Date(ms).toISOString().slice(0, 19).replace("T", " ");
}

function seedTables(): Record<string, Record<string, Table>> {
  const names = ["Alice Wang", "Bob Li", "Chen Yu", "Dana Xu", "Eli Zhang", "Fang Lu", "Gao Ming", "Hui Zhao"];
  const statuses = ["paid", "pending", "refunded", "paid", "paid", "shipped"];
  const orders: Cell[][] = Array.from({ length: 60 }, (_, i) => [
    1000 + i,
    100 + (i % names.length),
    Math.round((19.9 + ((i * 37) % 400)) * 100) / 100,
    statuses[i % statuses.length]!,
    iso(BASE - (i % 14) * DAY - i * 3_600_000),
  ]);
  const customers: Cell[][] = names.map((name, i) => [100 + i, name, `${name.split(" ")[0]!.toLowerCase()}@example.com`, iso(BASE - (40 - i * 3) * DAY)]);
  const signups: Cell[][] = Array.from({ length: 30 }, (_, i) => [iso(BASE - (29 - i) * DAY).slice(0, 10), 40 + ((i * 13) % 35), ["ads", "search", "referral"][i % 3]!]);
  const invoices: Cell[][] = Array.from({ length: 12 }, (_, i) => [`INV-${2400 + i}`, 100 + (i % names.length), 1200 + i * 75, i % 4 === 0 ? "overdue" : "settled"]);
  const col = (name: string, typeName: string): Column => ({ name, typeName });
  return {
    shop: {
      orders: { columns: [col("id", "BIGINT"), col("customer_id", "BIGINT"), col("total", "DECIMAL"), col("status", "VARCHAR"), col("created_at", "DATETIME")], rows: orders },
      customers: { columns: [col("id", "BIGINT"), col("name", "VARCHAR"), col("email", "VARCHAR"), col("created_at", "DATETIME")], rows: customers },
    },
    analytics: {
      signups: { columns: [col("day", "date"), col("count", "int4"), col("channel", "text")], rows: signups },
    },
    billing: {
      invoices: { columns: [col("number", "text"), col("customer_id", "int8"), col("amount", "numeric"), col("state", "text")], rows: invoices },
    },
    postgres: {},
  };
}

const databases = seedTables();

export function sqlDatabases(): string[] {
  return Object.keys(databases);
}

export function sqlObjects(db: string | null): { name: string; kind: string; rows: number; extra: null }[] {
  return Object.entries(databases[db ?? ""] ?? {}).map(([name, t]) => ({ name, kind: "table", rows: t.rows.length, extra: null }));
}

export type { Cell, Column, Table };

export function sqlTable(db: string | null, name: string): Table | null {
  return databases[db ?? ""]?.[name.toLowerCase()] ?? null;
}

const READ_WORDS = new Set(["select", "show", "explain", "describe", "desc", "with", "values"]);

export function splitStatements(text: string): string[] {
  return text
    .split(";")
    .map((s) => s.trim())
    .filter(Boolean);
}

export function isWrite(stmt: string): boolean {
  const word = stmt.trim().split(/\s+/)[0]?.toLowerCase() ?? "";
  if (word === "with") return /\b(insert|update|delete)\b/i.test(stmt);
  return !READ_WORDS.has(word);
}

function literal(text: string): Cell {
  const t = text.trim();
  if (/^'.*'$/.test(t)) return t.slice(1, -1).replace(/''/g, "'");
  if (/^-?\d+(\.\d+)?$/.test(t)) return Number(t);
  if (/^null$/i.test(t)) return null;
  return t;
}

function whereFilter(table: Table, where: string | undefined): (row: Cell[]) => boolean {
  if (!where) return () => true;
  const m = /^\s*(\w+)\s*(=|!=|<>|>=|<=|>|<|like)\s*(.+?)\s*$/i.exec(where);
  if (!m) fail("query", localized("模拟库只支持简单的 WHERE 条件", "The simulated database only understands simple WHERE conditions"));
  const [, column, op, value] = m;
  const at = table.columns.findIndex((c) => c.name === column!.toLowerCase());
  if (at < 0) fail("query", localized("没有这个列：{c}", "Unknown column {c}", { c: column }));
  const wanted = literal(value!);
  return (row) => {
    const cell = row[at]!;
    switch (op!.toLowerCase()) {
      case "=":
        return cell === wanted;
      case "!=":
      case "<>":
        return cell !== wanted;
      case ">":
        return cell !== null && wanted !== null && cell > wanted;
      case "<":
        return cell !== null && wanted !== null && cell < wanted;
      case ">=":
        return cell !== null && wanted !== null && cell >= wanted;
      case "<=":
        return cell !== null && wanted !== null && cell <= wanted;
      default: {
        const pattern = new RegExp(`^${String(wanted).replace(/[.*+?^${}()|[\]\\]/g, "\\$&").replace(/%/g, ".*").replace(/_/g, ".")}$`, "i");
        return pattern.test(String(cell));
      }
    }
  };
}

export interface SqlResult {
  columns?: Column[];
  rows?: Cell[][];
  affected?: number;
  total?: number;
  truncated: boolean;
  statement: string;
  write: boolean;
  limited: number | null;
}

function noTable(db: string | null, name: string): never {
  return fail("query", localized("表 {t} 不存在", "Table '{t}' doesn't exist", { t: `${db ?? ""}.${name}` }));
}

/** SELECT generate_series(a, b): the numbers from a to b, under the same limits as a table. */
function series(stmt: string, limit: number | null, maxRows: number): SqlResult | null {
  const m = /^select\s+generate_series\(\s*(-?\d+)\s*,\s*(-?\d+)\s*\)(?:\s+as\s+(\w+))?(?:\s+limit\s+(\d+))?\s*$/i.exec(stmt);
  if (!m) return null;
  const from = Number(m[1]);
  const total = Math.max(0, Number(m[2]) - from + 1);
  const applied = m[4] ? null : limit;
  const cap = Math.min(m[4] ? Number(m[4]) : (applied ?? Infinity), maxRows, total);
  const rows: Cell[][] = Array.from({ length: cap }, (_, i) => [from + i]);
  const limited = applied !== null && total > applied ? applied : null;
  return {
    columns: [{ name: m[3] ?? "generate_series", typeName: "int4" }],
    rows,
    total,
    truncated: total > cap && cap === maxRows,
    statement: limited ? `${stmt} LIMIT ${limited}` : stmt,
    write: false,
    limited,
  };
}

/** SELECT * FROM generate_table(rows, cols): a wide made-up table for layout and load checks. */
function wideTable(stmt: string, maxRows: number): SqlResult | null {
  const m = /^select\s+\*\s+from\s+generate_table\(\s*(\d+)\s*,\s*(\d+)\s*\)\s*$/i.exec(stmt);
  if (!m) return null;
  const count = Math.min(Number(m[1]), maxRows);
  const width = Math.min(Number(m[2]), 200);
  const columns: Column[] = Array.from({ length: width }, (_, c) => ({ name: c === 0 ? "id" : `col_${c}`, typeName: c % 3 === 1 ? "TEXT" : c % 3 === 2 ? "DECIMAL" : "BIGINT" }));
  const rows: Cell[][] = Array.from({ length: count }, (_, r) => columns.map((_, c) => (c === 0 ? r + 1 : c % 3 === 1 ? `value ${r}-${c}` : c % 3 === 2 ? Math.round(r * c * 1.37 * 100) / 100 : r * c)));
  return { columns, rows, total: Number(m[1]), truncated: Number(m[1]) > count, statement: stmt, write: false, limited: null };
}

function select(db: string | null, stmt: string, limit: number | null, maxRows: number): SqlResult {
  const generated = series(stmt, limit, maxRows) ?? wideTable(stmt, maxRows);
  if (generated) return generated;
  const m = /^select\s+(.+?)\s+from\s+([\w.]+)(?:\s+where\s+(.+?))?(?:\s+order\s+by\s+(\w+)(\s+desc|\s+asc)?)?(?:\s+limit\s+(\d+))?\s*$/is.exec(stmt);
  if (!m) {
    const bare = /^select\s+(.+)$/is.exec(stmt);
    if (!bare) fail("parse", localized("模拟库看不懂这条语句", "The simulated database can't read this statement"));
    const expr = bare[1]!.trim();
    return { columns: [{ name: expr, typeName: "TEXT" }], rows: [[literal(expr)]], truncated: false, statement: stmt, write: false, limited: null };
  }
  const [, list, tableName, where, orderBy, direction, ownLimit] = m;
  const name = tableName!.split(".").pop()!;
  const table = sqlTable(db, name) ?? noTable(db, name);
  let rows = table.rows.filter(whereFilter(table, where));
  if (orderBy) {
    const at = table.columns.findIndex((c) => c.name === orderBy.toLowerCase());
    if (at < 0) fail("query", localized("没有这个列：{c}", "Unknown column {c}", { c: orderBy }));
    const sign = direction?.trim().toLowerCase() === "desc" ? -1 : 1;
    rows = [...rows].sort((a, b) => (a[at]! > b[at]! ? sign : a[at]! < b[at]! ? -sign : 0));
  }
  const wanted = list!.trim() === "*" ? table.columns.map((_, i) => i) : list!.split(",").map((c) => {
    const at = table.columns.findIndex((col) => col.name === c.trim().toLowerCase());
    if (at < 0) fail("query", localized("没有这个列：{c}", "Unknown column {c}", { c: c.trim() }));
    return at;
  });
  const applied = ownLimit ? null : limit;
  const cap = Math.min(ownLimit ? Number(ownLimit) : (applied ?? Infinity), maxRows);
  const truncated = rows.length > cap;
  return {
    columns: wanted.map((i) => table.columns[i]!),
    rows: rows.slice(0, cap).map((row) => wanted.map((i) => row[i]!)),
    total: rows.length,
    truncated,
    statement: applied && rows.length > applied ? `${stmt} LIMIT ${applied}` : stmt,
    write: false,
    limited: applied && rows.length > applied ? applied : null,
  };
}

function write(db: string | null, stmt: string, apply: boolean): SqlResult {
  const insert = /^insert\s+into\s+([\w.]+)/i.exec(stmt);
  const update = /^update\s+([\w.]+)\s+set\s+(.+?)(?:\s+where\s+(.+))?$/is.exec(stmt);
  const remove = /^delete\s+from\s+([\w.]+)(?:\s+where\s+(.+))?$/is.exec(stmt);
  const base = { truncated: false, statement: stmt, write: true, limited: null };
  if (insert) {
    const name = insert[1]!.split(".").pop()!;
    if (!sqlTable(db, name)) noTable(db, name);
    return { ...base, affected: (stmt.match(/\)\s*,\s*\(/g)?.length ?? 0) + 1 };
  }
  const target = update ?? remove;
  if (!target) return { ...base, affected: 0 };
  const name = target[1]!.split(".").pop()!;
  const table = sqlTable(db, name) ?? noTable(db, name);
  const matches = table.rows.filter(whereFilter(table, update ? update[3] : remove![2]));
  if (apply && remove) table.rows = table.rows.filter((row) => !matches.includes(row));
  return { ...base, affected: matches.length };
}

export function estimateAffected(db: string | null, stmt: string): number {
  return write(db, stmt, false).affected ?? 0;
}

export function runSql(db: string | null, stmt: string, limit: number | null, maxRows: number): SqlResult {
  return isWrite(stmt) ? write(db, stmt, true) : select(db, stmt, limit, maxRows);
}
