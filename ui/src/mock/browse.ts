// The mock's browsing handlers: table pages with filters, sorting and counts, export, explain,
// and SSH tunnels connected and closed by hand.

import { localized } from "../i18n/lang";
import { isWrite, runSql, sqlTable, type Cell, type Table } from "./engines/sql";
import type { Handler } from "./handlers";
import { between, fail, wait } from "./util";
import { currentWorkspace, findMockConn, world } from "./world";

type Params = Record<string, unknown>;

interface Filter {
  column: string;
  op: string;
  value?: string;
  value2?: string;
}

function lookupConn(connId: unknown) {
  const found = findMockConn(String(connId ?? ""));
  if (!found) fail("not_found", localized("连接不存在或你已没有权限", "This connection doesn't exist or you no longer have access to it"));
  return found;
}

function quoteFor(kind: string, name: string): string {
  return kind === "mysql" ? `\`${name.replace(/`/g, "``")}\`` : `"${name.replace(/"/g, '""')}"`;
}

const literal = (x: string) => `'${x.replace(/'/g, "''")}'`;
const listOf = (value: string) => value.split(",").map((p) => p.trim()).filter(Boolean);

function condition(kind: string, f: Filter): string | null {
  const col = quoteFor(kind, f.column);
  const text = kind === "postgres" ? `CAST(${col} AS text)` : col;
  const v = f.value ?? "";
  switch (f.op) {
    case "=":
    case "<":
    case ">":
    case "<=":
    case ">=":
      return `${col} ${f.op} ${literal(v)}`;
    case "!=":
      return `${col} <> ${literal(v)}`;
    case "in":
    case "not_in": {
      const list = listOf(v).map(literal).join(", ");
      if (!list) return null;
      return f.op === "in" ? `${col} IN (${list})` : `(${col} NOT IN (${list}) OR ${col} IS NULL)`;
    }
    case "like":
      return `${text} LIKE ${literal(v)}`;
    case "not_like":
      return `${text} NOT LIKE ${literal(v)}`;
    case "null":
      return `${col} IS NULL`;
    case "not_null":
      return `${col} IS NOT NULL`;
    case "between":
      return `${col} BETWEEN ${literal(v)} AND ${literal(f.value2 ?? "")}`;
    default:
      return fail("query", `unknown filter operator ${f.op}`);
  }
}

function asComparable(cell: Cell, text: string): [Cell, Cell] {
  if (typeof cell === "number" && /^-?\d+(\.\d+)?$/.test(text.trim())) return [cell, Number(text)];
  return [cell === null ? null : String(cell), text];
}

function likeTest(cell: Cell, pattern: string): boolean {
  const re = new RegExp(`^${pattern.replace(/[.*+?^${}()|[\]\\]/g, "\\$&").replace(/%/g, ".*").replace(/_/g, ".")}$`, "is");
  return cell !== null && re.test(String(cell));
}

function matches(table: Table, f: Filter): (row: Cell[]) => boolean {
  const at = table.columns.findIndex((c) => c.name === f.column.toLowerCase());
  if (at < 0) fail("query", localized("没有这个列：{c}", "Unknown column {c}", { c: f.column }));
  const v = f.value ?? "";
  return (row) => {
    const cell = row[at]!;
    const [a, b] = asComparable(cell, v);
    switch (f.op) {
      case "=":
        return a === b;
      case "!=":
        return a !== null && a !== b;
      case "<":
        return a !== null && b !== null && a < b;
      case ">":
        return a !== null && b !== null && a > b;
      case "<=":
        return a !== null && b !== null && a <= b;
      case ">=":
        return a !== null && b !== null && a >= b;
      case "in":
        return listOf(v).some((x) => asComparable(cell, x)[0] === asComparable(cell, x)[1]);
      case "not_in":
        return cell === null || !listOf(v).some((x) => asComparable(cell, x)[0] === asComparable(cell, x)[1]);
      case "like":
        return likeTest(cell, v);
      case "not_like":
        return !likeTest(cell, v);
      case "null":
        return cell === null;
      case "not_null":
        return cell !== null;
      case "between": {
        const [lo, hi] = [asComparable(cell, v)[1], asComparable(cell, f.value2 ?? "")[1]];
        return a !== null && lo !== null && hi !== null && a >= lo && a <= hi;
      }
      default:
        return false;
    }
  };
}

async function tableRows(params: Params) {
  await wait(90);
  const { conn } = lookupConn(params.connId);
  if (conn.kind !== "mysql" && conn.kind !== "postgres") fail("unsupported", "table data is for MySQL / PostgreSQL");
  const name = String(params.table ?? "");
  if (!name) fail("bad_request", "missing table");
  const db = (params.db as string | null | undefined) || conn.database;
  const table = sqlTable(db, name) ?? fail("query", localized("表 {t} 不存在", "Table '{t}' doesn't exist", { t: `${db ?? ""}.${name}` }));
  const filters = (Array.isArray(params.filters) ? (params.filters as Filter[]) : []).filter((f) => f.column?.trim());
  const conditions = filters.map((f) => condition(conn.kind, f)).filter((c): c is string => c !== null);
  const where = conditions.length ? `\nWHERE ${conditions.join("\n  AND ")}` : "";
  const ref = quoteFor(conn.kind, name);
  let rows = filters.reduce((list, f) => (condition(conn.kind, f) === null ? list : list.filter(matches(table, f))), table.rows);
  const sort = params.sort as { column?: string; desc?: unknown } | null | undefined;
  let statement = `SELECT *\nFROM ${ref}${where}`;
  if (sort?.column) {
    const at = table.columns.findIndex((c) => c.name === sort.column!.toLowerCase());
    if (at < 0) fail("query", localized("没有这个列：{c}", "Unknown column {c}", { c: sort.column }));
    const sign = sort.desc === true ? -1 : 1;
    rows = [...rows].sort((x, y) => (x[at] === y[at] ? 0 : x[at] === null ? 1 : y[at] === null ? -1 : x[at]! > y[at]! ? sign : -sign));
    statement += `\nORDER BY ${quoteFor(conn.kind, sort.column)} ${sort.desc === true ? "DESC" : "ASC"}`;
  }
  const limit = typeof params.limit === "number" && params.limit >= 0 ? Math.min(1000, Math.max(1, params.limit)) : 100;
  const offset = typeof params.offset === "number" && params.offset > 0 ? params.offset : 0;
  statement += `\nLIMIT ${limit}${offset ? ` OFFSET ${offset}` : ""}`;
  const page = rows.slice(offset, offset + limit);
  const elapsedMs = between(3, 30);
  const answer: Record<string, unknown> = {
    statement,
    result: { statement, columns: table.columns, rows: page, write: false, affected: 0, truncated: false, elapsedMs },
    elapsedMs,
  };
  if (params.count === true) answer.total = rows.length;
  return answer;
}

async function exportResult(params: Params) {
  await wait(500);
  if (currentWorkspace().kind === "team" && !world.canExport) fail("forbidden", localized("你的角色没有「导出数据」能力", "Your role doesn't have the Export data capability"));
  const { conn } = lookupConn(params.connId);
  const stmt = String(params.stmt ?? "");
  if (isWrite(stmt)) fail("bad_request", localized("只能导出查询语句的结果", "Only query results can be exported"));
  const db = (params.db as string | null | undefined) ?? conn.database;
  const max = world.teamLimits.maxExport;
  const result = runSql(db, stmt, max, max);
  return { rows: result.rows?.length ?? 0, path: String(params.path ?? ""), truncated: result.truncated };
}

async function explain(params: Params) {
  await wait(60);
  const { conn } = lookupConn(params.connId);
  if (conn.kind !== "mysql" && conn.kind !== "postgres") fail("unsupported", localized("mock: 模拟库不支持 EXPLAIN", "mock: the simulated database has no EXPLAIN"));
  const stmt = String(params.stmt ?? "").trim();
  const table = /\bfrom\s+([\w.]+)/i.exec(stmt)?.[1] ?? "—";
  if (conn.kind === "postgres") {
    // As the core answers for PostgreSQL: the server's JSON plan in its one cell, and read.
    const plan = [{ Plan: { "Node Type": "Seq Scan", "Relation Name": table, "Startup Cost": 0, "Total Cost": 1.6, "Plan Rows": 60, "Plan Width": 36 } }];
    return { statement: `EXPLAIN (FORMAT JSON) ${stmt}`, columns: [{ name: "QUERY PLAN", typeName: "json" }], rows: [[JSON.stringify(plan)]], docs: [plan], write: false, affected: 0, truncated: false, elapsedMs: between(1, 5) };
  }
  return {
    statement: `EXPLAIN ${stmt}`,
    columns: [
      { name: "id", typeName: "int" },
      { name: "operation", typeName: "text" },
      { name: "object", typeName: "text" },
      { name: "rows", typeName: "int" },
      { name: "cost", typeName: "float" },
    ],
    rows: [
      [1, "Seq Scan", table, 60, 1.6],
      [2, "Filter", table, 12, 0.3],
    ],
    write: false,
    affected: 0,
    truncated: false,
    elapsedMs: between(1, 5),
  };
}

export const browseHandlers: Record<string, Handler> = {
  "table.rows": (params) => tableRows(params),
  export: (params) => exportResult(params),
  explain: (params) => explain(params),
  "tunnel.connect": async (params, { emit }) => {
    const tunnelId = String(params.tunnelId ?? "");
    world.tunnels[tunnelId] = { state: "connecting", error: null };
    emit("tunnel", { tunnelId, state: "connecting", error: null });
    await wait(300);
    world.tunnels[tunnelId] = { state: "open", error: null };
    emit("tunnel", { tunnelId, state: "open", error: null });
    return {};
  },
  "tunnel.close": (params, { emit }) => {
    const tunnelId = String(params.tunnelId ?? "");
    for (const env of currentWorkspace().envs)
      for (const conn of env.connections.filter((c) => c.tunnelId === tunnelId)) {
        delete world.live[conn.id];
        emit("conn", { connId: conn.id, state: "closed", error: null });
      }
    delete world.tunnels[tunnelId];
    emit("tunnel", { tunnelId, state: "closed", error: null });
    return {};
  },
};
