// The SQL formatter behind the run bar's Format button: splits the text into statements (never
// at a ";" inside a string or a comment), writes keywords in capitals and starts each clause on
// its own line. Strings and comments follow the rules of the connection's engine, as the core's
// own statement splitter reads them: PostgreSQL's dollar quotes, E'' escapes and nested block
// comments; MySQL's backslash escapes and "#" comments.

export type SqlDialect = "postgres" | "mysql";

type TokenKind = "string" | "block" | "line" | "word" | "number" | "op" | "semi";

interface Token {
  kind: TokenKind;
  text: string;
}

const KEYWORDS = new Set(
  (
    "select from where group by having order limit offset union all left right inner full cross outer join on set values insert into " +
    "update delete returning with as and or not in is null like ilike between case when then else end distinct asc desc interval count " +
    "sum avg min max exists true false"
  ).split(" "),
);

const CLAUSES_TWO = new Set(["GROUP BY", "ORDER BY", "UNION ALL", "LEFT JOIN", "RIGHT JOIN", "INNER JOIN", "FULL JOIN", "CROSS JOIN", "INSERT INTO", "DELETE FROM"]);
const CLAUSES_ONE = new Set(["SELECT", "FROM", "WHERE", "HAVING", "LIMIT", "OFFSET", "UNION", "JOIN", "ON", "SET", "VALUES", "UPDATE", "RETURNING", "WITH"]);

/** Words after which "(" keeps its space: everything else directly before "(" is a function call. */
const NOT_CALLS = new Set(
  "IN VALUES AS ON AND OR NOT WHERE FROM JOIN EXISTS SELECT BY THEN ELSE WHEN SET INTO USING OVER IS LIKE BETWEEN HAVING UNION ALL DISTINCT CASE RETURNING WITH LIMIT".split(" "),
);

const OPERATORS = ["<=", ">=", "<>", "!=", "::"];

/** The end of a quoted run opened at `at`: doubled quotes stay inside, and so do escaped ones. */
function quotedEnd(text: string, at: number, escapes: boolean): number {
  const quote = text[at];
  let i = at + 1;
  while (i < text.length) {
    if (escapes && text[i] === "\\") i += 2;
    else if (text[i] === quote && text[i + 1] === quote) i += 2;
    else if (text[i] === quote) return i + 1;
    else i++;
  }
  return text.length;
}

const DOLLAR_TAG = /^\$(?:[A-Za-z_\u0080-\uffff][\w\u0080-\uffff]*)?\$/;

/** The end of a PostgreSQL dollar-quoted string at `at`, or null when no tag opens there. */
function dollarEnd(text: string, at: number): number | null {
  const tag = DOLLAR_TAG.exec(text.slice(at))?.[0];
  if (!tag) return null;
  const close = text.indexOf(tag, at + tag.length);
  return close < 0 ? text.length : close + tag.length;
}

function blockEnd(text: string, at: number, nests: boolean): number {
  let depth = 1;
  let i = at + 2;
  while (i < text.length) {
    if (nests && text.startsWith("/*", i)) {
      depth++;
      i += 2;
    } else if (text.startsWith("*/", i)) {
      i += 2;
      if (--depth === 0) return i;
    } else i++;
  }
  return text.length;
}

/** Where a line comment starts at `at`, the length of its marker; 0 when none does. */
function lineCommentMarker(text: string, at: number, dialect: SqlDialect): number {
  if (text.startsWith("--", at)) {
    // MySQL reads "--" as a comment only before white space, a control character or the end.
    const after = text.charCodeAt(at + 2);
    return dialect === "postgres" || Number.isNaN(after) || after <= 32 ? 2 : 0;
  }
  return dialect === "mysql" && text[at] === "#" ? 1 : 0;
}

/** The end of the string starting at `at` (a quote, or a one-letter prefix before one), or null. */
function stringEnd(text: string, at: number, dialect: SqlDialect): number | null {
  const c = text[at]!;
  if (c === "'" || c === '"') return quotedEnd(text, at, dialect === "mysql");
  if (c === "`") return quotedEnd(text, at, false);
  if (/[EeXxBbNn]/.test(c) && text[at + 1] === "'") {
    const escapes = dialect === "mysql" || c === "E" || c === "e";
    return quotedEnd(text, at + 1, escapes);
  }
  if (c === "$" && dialect === "postgres") return dollarEnd(text, at);
  return null;
}

export function tokenizeSql(text: string, dialect: SqlDialect = "postgres"): Token[] {
  const tokens: Token[] = [];
  let i = 0;
  while (i < text.length) {
    const c = text[i]!;
    if (/\s/.test(c)) {
      i++;
      continue;
    }
    let end: number;
    let kind: TokenKind;
    const marker = lineCommentMarker(text, i, dialect);
    const string = marker ? null : stringEnd(text, i, dialect);
    if (marker) {
      const nl = text.indexOf("\n", i);
      end = nl < 0 ? text.length : nl;
      kind = "line";
    } else if (string !== null) {
      end = string;
      kind = "string";
    } else if (c === "/" && text[i + 1] === "*") {
      end = blockEnd(text, i, dialect === "postgres");
      kind = "block";
    } else if (/[A-Za-z_\u0080-\uffff$]/.test(c)) {
      end = i + 1;
      while (end < text.length && /[\w\u0080-\uffff$]/.test(text[end]!)) end++;
      kind = "word";
    } else if (/\d/.test(c)) {
      const m = /^\d+(\.\d+)?/.exec(text.slice(i))!;
      end = i + m[0].length;
      kind = "number";
    } else if (c === ";") {
      end = i + 1;
      kind = "semi";
    } else {
      const two = text.slice(i, i + 2);
      end = i + (OPERATORS.includes(two) ? 2 : 1);
      kind = "op";
    }
    tokens.push({ kind, text: text.slice(i, end) });
    i = end;
  }
  return tokens;
}

interface Statement {
  leading: string[];
  tokens: Token[];
  ended: boolean;
}

/** A line comment's text after its marker ("--" or "#"). */
const lineBody = (text: string) => text.slice(text.startsWith("#") ? 1 : 2);

/** Statements split at ";" tokens; comments and strings are single tokens, so never split. */
function splitTokens(tokens: Token[]): Statement[] {
  const out: Statement[] = [];
  let current: Statement = { leading: [], tokens: [], ended: false };
  for (const t of tokens) {
    if (t.kind === "semi") {
      current.ended = true;
      out.push(current);
      current = { leading: [], tokens: [], ended: false };
    } else if (t.kind === "line" && current.tokens.length === 0) current.leading.push(t.text.trimEnd());
    else if (t.kind === "line") current.tokens.push({ kind: "block", text: `/*${lineBody(t.text).replace(/\*\//g, "* /").replace(/\/\*/g, "/ *")} */` });
    else current.tokens.push(t);
  }
  if (current.tokens.length || current.leading.length) out.push(current);
  return out;
}

function display(t: Token): string {
  return t.kind === "word" && KEYWORDS.has(t.text.toLowerCase()) ? t.text.toUpperCase() : t.text;
}

function needsSpace(line: string, prev: Token | null, t: Token): boolean {
  if (line === "" || line.endsWith(" ") || !prev) return false;
  if (prev.text === "(" || prev.text === "." || prev.text === "::") return false;
  if ([")", ",", ";", "."].includes(t.text) || t.text === "::") return false;
  if (t.text === "(" && prev.kind === "word" && !NOT_CALLS.has(prev.text.toUpperCase())) return false;
  return true;
}

function formatStatement(st: Statement): string {
  const lines: string[] = [...st.leading];
  let line = "";
  let depth = 0;
  let clause = "";
  let prev: Token | null = null;
  const flush = () => {
    if (line.trim() !== "") lines.push(line.trimEnd());
    line = "";
  };
  const tokens = st.tokens;
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i]!;
    const upper = t.kind === "word" ? t.text.toUpperCase() : "";
    if (depth === 0 && upper) {
      const next = tokens[i + 1];
      const two = next?.kind === "word" ? `${upper} ${next.text.toUpperCase()}` : "";
      const starter = CLAUSES_TWO.has(two) ? two : CLAUSES_ONE.has(upper) ? upper : "";
      if (starter) {
        flush();
        line = starter;
        clause = starter;
        if (starter === two) i++;
        prev = starter === two ? next! : t;
        continue;
      }
      if ((upper === "AND" || upper === "OR") && clause !== "SELECT") {
        flush();
        line = `  ${upper}`;
        prev = t;
        continue;
      }
    }
    if (depth === 0 && clause === "SELECT" && t.text === ",") {
      line += ",";
      flush();
      line = "       ";
      prev = t;
      continue;
    }
    if (t.text === "(") depth++;
    if (t.text === ")") depth = Math.max(0, depth - 1);
    if (needsSpace(line, prev, t)) line += " ";
    line += display(t);
    prev = t;
  }
  flush();
  if (st.ended && lines.length) lines[lines.length - 1] += ";";
  return lines.join("\n");
}

export function formatSql(text: string, dialect: SqlDialect = "postgres"): string {
  return splitTokens(tokenizeSql(text, dialect)).map(formatStatement).join("\n");
}
