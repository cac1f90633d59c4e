// How an assistant message is divided and described: the steps (thinking, tool calls, text
// between them) against the answer, tool labels and input summaries, the detail of a tool row
// (a table of a query's rows, or its raw input and output cut to a readable length).

import { localized } from "../i18n/lang";
import type { MessagePart } from "./conversation";

type ToolPart = Extract<MessagePart, { type: "tool" }>;

export const OUTPUT_LIMIT = 6000;
export const TOOL_TABLE_ROWS = 50;

export function isDrawnChart(p: MessagePart): boolean {
  return p.type === "tool" && p.name === "visualize" && p.ok !== false;
}

/** Steps and answer of one assistant message: text after the last tool call is the answer. */
export function splitMessage(parts: MessagePart[]): { steps: MessagePart[]; result: MessagePart[] } {
  let last = -1;
  parts.forEach((p, i) => {
    if (p.type === "tool") last = i;
  });
  const steps: MessagePart[] = [];
  const result: MessagePart[] = [];
  parts.forEach((p, i) => {
    if (p.type === "thinking") steps.push(p);
    else if (p.type === "text") {
      if (i > last) result.push(p);
      else if (p.text.trim()) steps.push(p);
    } else if (p.type === "tool") {
      if (!isDrawnChart(p)) steps.push(p);
    } else if (p.type === "widget" || p.type === "proposal" || p.type === "file") result.push(p);
  });
  return { steps, result };
}

const LABELS: Record<string, [string, string]> = {
  describe: ["查看结构", "Looked at the structure"],
  query: ["查询", "Queried"],
  explain: ["执行计划", "Explained"],
  list_connections: ["列出连接", "Listed connections"],
  list_environments: ["列出环境", "Listed environments"],
  audit_query: ["查审计日志", "Searched the audit log"],
  propose_query: ["准备语句", "Prepared a statement"],
  visualize: ["画图", "Drew a chart"],
  Bash: ["运行命令", "Ran a command"],
  bash: ["运行命令", "Ran a command"],
};

const LANX_RULES: [RegExp, string][] = [
  [/^query\b|^q\b/, "query"],
  [/^(describe|desc)\b/, "describe"],
  [/^(ls|list)\b/, "list_connections"],
  [/^(envs|environments)\b/, "list_environments"],
  [/^explain\b/, "explain"],
  [/^audit\b/, "audit_query"],
  [/^(viz|visualize)\b/, "visualize"],
  [/^propose\b/, "propose_query"],
];

export function shellCommand(p: Pick<ToolPart, "name" | "input">): string | null {
  if (p.name !== "bash" && p.name !== "Bash") return null;
  const input = p.input as { command?: unknown } | null;
  return input && typeof input === "object" && typeof input.command === "string" ? input.command.trim() : null;
}

function label(name: string): string | null {
  const pair = LABELS[name];
  return pair ? localized(pair[0], pair[1]) : null;
}

export function toolLabel(p: Pick<ToolPart, "name" | "input">): string {
  const command = shellCommand(p);
  if (command !== null) {
    const lanx = /^lanx\s+(.*)$/s.exec(command);
    if (lanx) {
      const rule = LANX_RULES.find(([re]) => re.test(lanx[1]));
      if (rule) return label(rule[1])!;
    }
    if (/^(python3?|uv run)(\s|$)/.test(command)) return localized("运行 Python", "Ran Python");
  }
  return label(p.name) ?? p.name;
}

const text = (v: unknown): v is string => typeof v === "string";

export function statementOf(input: unknown): string | null {
  if (!input || typeof input !== "object") return null;
  const o = input as Record<string, unknown>;
  for (const k of ["statement", "stmt", "query"]) if (text(o[k])) return o[k] as string;
  return null;
}

export function inputSummary(input: unknown): string {
  if (input === null || input === undefined) return "";
  if (typeof input === "string") return input;
  if (typeof input !== "object") return JSON.stringify(input);
  const o = input as Record<string, unknown>;
  const stmt = statementOf(o);
  if (stmt !== null) return stmt;
  if (text(o.command)) return o.command.trim();
  const object = ["object", "table", "collection", "index", "pattern"].map((k) => o[k]).find(text);
  const fields = [object, o.connection, o.database, o.environment, o.title].filter((v): v is string => text(v) && v !== "");
  if (fields.length) return fields.join(" · ");
  return Object.keys(o).length ? JSON.stringify(o) : "";
}

/** A text or JSON value cut to the tool-output limit, with the truncation line. */
export function cutOutput(value: unknown): string {
  const full = typeof value === "string" ? value : JSON.stringify(value, null, 2) ?? "";
  if (full.length <= OUTPUT_LIMIT) return full;
  return `${full.slice(0, OUTPUT_LIMIT)}\n${localized("…（已截断）", "… (truncated)")}`;
}

/** Parses CSV: double quotes enclose fields, a doubled quote is a quote, CR is dropped. */
export function parseCsv(source: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let field = "";
  let quoted = false;
  let any = false;
  for (let i = 0; i < source.length; i++) {
    const c = source[i];
    if (c === "\r") continue;
    if (quoted) {
      if (c === '"' && source[i + 1] === '"') {
        field += '"';
        i++;
      } else if (c === '"') quoted = false;
      else field += c;
      continue;
    }
    if (c === '"') {
      quoted = true;
      any = true;
    } else if (c === ",") {
      row.push(field);
      field = "";
      any = true;
    } else if (c === "\n") {
      row.push(field);
      rows.push(row);
      row = [];
      field = "";
      any = false;
    } else {
      field += c;
      any = true;
    }
  }
  if (any || field) {
    row.push(field);
    rows.push(row);
  }
  return rows;
}

export interface SmallTable {
  columns: string[];
  rows: unknown[][];
}

function parseJson(v: unknown): unknown {
  if (typeof v !== "string") return v;
  try {
    return JSON.parse(v);
  } catch {
    return null;
  }
}

/** The small table a finished tool row shows in its detail, when its output has rows. */
export function toolTable(p: ToolPart): SmallTable | null {
  if (p.running) return null;
  if (p.name === "query") {
    const out = parseJson(p.output) as { results?: unknown } | null;
    if (out && typeof out === "object" && Array.isArray(out.results)) {
      const first = out.results.find((r) => r && typeof r === "object" && Array.isArray((r as { columns?: unknown }).columns)) as { columns: unknown[]; rows?: unknown[] } | undefined;
      if (first) {
        const columns = first.columns.map((c) => (typeof c === "string" ? c : String((c as { name?: unknown })?.name ?? c)));
        const rows = (Array.isArray(first.rows) ? first.rows : []).slice(0, TOOL_TABLE_ROWS) as unknown[][];
        return { columns, rows };
      }
    }
    return null;
  }
  const command = shellCommand(p);
  if (command === null || typeof p.output !== "string") return null;
  if (!/^lanx\s+(query|q)\b/.test(command)) return null;
  if ([" -o ", "--out", "--format", "--jq", "|"].some((s) => command.includes(s))) return null;
  const body = p.output.replace(/\n?\[output cut[^\]]*\]\s*$/, "").replace(/\n\d+ rows?( \(truncated[^)]*\))?\s*$/, "");
  const rows = parseCsv(body);
  if (!rows.length || !rows[0].length || rows.some((r) => r.length !== rows[0].length)) return null;
  return { columns: rows[0], rows: rows.slice(1, 1 + TOOL_TABLE_ROWS) };
}

/** Elapsed time of a step block: "{n}s" below a minute, else "{m}m {s}s". */
export function elapsedText(ms: number): string {
  if (ms < 60_000) return localized("{n} 秒", "{n}s", { n: Math.max(1, Math.round(ms / 1000)) });
  const m = Math.floor(ms / 60_000);
  const s = Math.round((ms - m * 60_000) / 1000);
  return localized("{m} 分 {s} 秒", "{m}m {s}s", { m, s });
}
