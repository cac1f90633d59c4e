// mongosh text helpers of the MongoDB browser: the collection expression, the pipeline and the
// collection a statement names, short ids, and the formatter that lays statements out at 80
// columns.

import { cellText } from "../results/cellText";

const PLAIN_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;

/** `db.name`, or `db.getCollection("name")` for names that are not plain identifiers. */
export function collectionExpr(name: string): string {
  return PLAIN_NAME.test(name) ? `db.${name}` : `db.getCollection(${JSON.stringify(name)})`;
}

/** Index of the bracket closing the one at `open`, skipping quoted text; -1 when it never closes. */
function closingBracket(text: string, open: number): number {
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    const c = text[i]!;
    if (c === '"' || c === "'") {
      for (i++; i < text.length && text[i] !== c; i++) if (text[i] === "\\") i++;
      continue;
    }
    if (c === "(" || c === "[" || c === "{") depth++;
    else if (c === ")" || c === "]" || c === "}") {
      depth--;
      if (depth === 0) return i;
    }
  }
  return -1;
}

/** The array text given to the first `.aggregate(`, or null. */
export function pipelineOf(statement: string): string | null {
  const m = /\.aggregate\(\s*/.exec(statement);
  if (!m) return null;
  const at = m.index + m[0].length;
  if (statement[at] !== "[") return null;
  const end = closingBracket(statement, at);
  return end < 0 ? null : statement.slice(at, end + 1);
}

const STATEMENT_COLLECTION = /^\s*db\.(?:getCollection\(\s*(?:("(?:[^"\\]|\\.)*")|'((?:[^'\\]|\\.)*)')\s*\)|([A-Za-z_$][\w$]*(?:\.[A-Za-z_$][\w$]*)*?))\s*\.\s*[A-Za-z_$][\w$]*\s*\(/;

/** The collection a statement starts with (`db.x.find(`, `db.getCollection("x").find(`), or null. */
export function statementCollection(statement: string): string | null {
  const m = STATEMENT_COLLECTION.exec(statement);
  if (!m) return null;
  if (m[1] !== undefined) {
    try {
      return JSON.parse(m[1]) as string;
    } catch {
      return null;
    }
  }
  if (m[2] !== undefined) return m[2].replace(/\\(.)/g, "$1");
  return m[3] ?? null;
}

/** An ObjectId as its first 8 digits and "…"; other ids as their text, cut past 14 characters. */
export function shortId(value: unknown): string {
  if (value && typeof value === "object" && typeof (value as { $oid?: unknown }).$oid === "string") return `${(value as { $oid: string }).$oid.slice(0, 8)}…`;
  const text = cellText(value);
  return text.length > 14 ? `${text.slice(0, 12)}…` : text;
}

// ---- The formatter --------------------------------------------------------------------------

interface Atom {
  kind: "atom";
  text: string;
  space: boolean;
}
interface Group {
  kind: "group";
  open: string;
  close: string;
  items: Token[][];
  space: boolean;
}
type Token = Atom | Group;

const WIDTH = 80;
const CLOSE: Record<string, string> = { "(": ")", "[": "]", "{": "}" };
const REGEX_AFTER = new Set(["(", "[", "{", ",", ":", "=", "!", "&", "|", "?", ";"]);
const WORD_END = /[\s"'`()[\]{},:;]/;

class Unformattable extends Error {}

function tokenize(text: string): Token[][] {
  const statements: Token[][] = [];
  let top: Token[] = [];
  const stack: { group: Group; item: Token[] }[] = [];
  let space = false;
  let last: string | null = null; // the last significant character, for regular expressions
  const current = () => (stack.length ? stack[stack.length - 1]!.item : top);
  const push = (token: Token, lastChar: string) => {
    current().push(token);
    space = false;
    last = lastChar;
  };
  const endStatement = () => {
    if (top.length) statements.push(top);
    top = [];
    space = false;
    last = null;
  };
  let i = 0;
  while (i < text.length) {
    const c = text[i]!;
    if (c === "\n" && !stack.length) {
      let j = i + 1;
      while (j < text.length && /\s/.test(text[j]!)) j++;
      if (text[j] === ".") space = true;
      else endStatement();
      i++;
      continue;
    }
    if (/\s/.test(c)) {
      space = true;
      i++;
      continue;
    }
    if (c === "/" && (text[i + 1] === "/" || text[i + 1] === "*")) throw new Unformattable();
    if (c === '"' || c === "'" || c === "`") {
      let j = i + 1;
      while (j < text.length && text[j] !== c) j += text[j] === "\\" ? 2 : 1;
      if (j >= text.length) throw new Unformattable();
      push({ kind: "atom", text: text.slice(i, j + 1), space }, c);
      i = j + 1;
      continue;
    }
    if (c === "/" && (last === null || REGEX_AFTER.has(last) || !current().length)) {
      let j = i + 1;
      let inClass = false;
      for (;;) {
        const d = text[j];
        if (d === undefined || d === "\n") throw new Unformattable();
        if (d === "\\") j += 2;
        else if (d === "[") (inClass = true), j++;
        else if (d === "]") (inClass = false), j++;
        else if (d === "/" && !inClass) break;
        else j++;
      }
      j++;
      while (j < text.length && /[a-z]/i.test(text[j]!)) j++;
      push({ kind: "atom", text: text.slice(i, j), space }, "/");
      i = j;
      continue;
    }
    if (c === "(" || c === "[" || c === "{") {
      const group: Group = { kind: "group", open: c, close: CLOSE[c]!, items: [], space };
      current().push(group);
      stack.push({ group, item: [] });
      space = false;
      last = c;
      i++;
      continue;
    }
    if (c === ")" || c === "]" || c === "}") {
      const open = stack.pop();
      if (!open || open.group.close !== c) throw new Unformattable();
      if (open.item.length) open.group.items.push(open.item);
      space = false;
      last = c;
      i++;
      continue;
    }
    if (c === "," && stack.length) {
      const frame = stack[stack.length - 1]!;
      if (frame.item.length) frame.group.items.push(frame.item);
      frame.item = [];
      space = false;
      last = c;
      i++;
      continue;
    }
    if (c === ";" && !stack.length) {
      endStatement();
      i++;
      continue;
    }
    if (c === ":" || c === "," || c === ";") {
      push({ kind: "atom", text: c, space }, c);
      i++;
      continue;
    }
    let j = i + 1;
    while (j < text.length && !WORD_END.test(text[j]!) && text[j] !== "/") j++;
    push({ kind: "atom", text: text.slice(i, j), space }, text[j - 1]!);
    i = j;
  }
  if (stack.length) throw new Unformattable();
  endStatement();
  return statements;
}

/** The blank before `token`, given the token before it. */
function gap(prev: Token | undefined, token: Token): string {
  if (!prev) return "";
  if (prev.kind === "atom" && prev.text === ":") return " ";
  if (token.kind === "atom" && (token.text === ":" || token.text.startsWith("."))) return "";
  return token.space ? " " : "";
}

function inlineSeq(tokens: Token[]): string {
  return tokens.map((t, i) => gap(tokens[i - 1], t) + inlineToken(t)).join("");
}

function inlineToken(t: Token): string {
  if (t.kind === "atom") return t.text;
  if (!t.items.length) return t.open + t.close;
  const body = t.items.map(inlineSeq).join(", ");
  return t.open === "{" ? `{ ${body} }` : t.open + body + t.close;
}

const lastColumn = (text: string) => text.length - text.lastIndexOf("\n") - 1;

function layoutGroup(g: Group, col: number, indent: number): string {
  const inline = inlineToken(g);
  if (!g.items.length || col + inline.length <= WIDTH) return inline;
  const only = g.items.length === 1 && g.items[0]!.length === 1 ? g.items[0]![0]! : null;
  if (g.open === "(" && only?.kind === "group") return `(${layoutGroup(only, col + 1, indent)})`;
  const pad = " ".repeat(indent + 2);
  const items = g.items.map((item) => pad + layoutSeq(item, indent + 2, indent + 2));
  return `${g.open}\n${items.join(",\n")}\n${" ".repeat(indent)}${g.close}`;
}

function layoutSeq(tokens: Token[], col: number, indent: number): string {
  let out = "";
  tokens.forEach((t, i) => {
    out += gap(tokens[i - 1], t);
    out += t.kind === "atom" ? t.text : layoutGroup(t, col + lastColumn(out), indent);
  });
  return out;
}

const endsHead = (segment: Token[]) => {
  const first = segment[0];
  return first?.kind === "atom" && (first.text.endsWith("getSiblingDB") || first.text.endsWith("getCollection"));
};

function formatStatement(tokens: Token[]): string {
  const inline = inlineSeq(tokens);
  if (inline.length <= WIDTH) return inline;
  const segments: Token[][] = [];
  for (const t of tokens) {
    if (!segments.length || (t.kind === "atom" && t.text.startsWith("."))) segments.push([t]);
    else segments[segments.length - 1]!.push(t);
  }
  let used = 1;
  while (used < segments.length && endsHead(segments[used - 1]!)) used++;
  const head = segments.slice(0, used).flat();
  if (used >= segments.length) return layoutSeq(tokens, 0, 0);
  return [layoutSeq(head, 0, 0), ...segments.slice(used).map((s) => "  " + layoutSeq(s, 2, 2))].join("\n");
}

/** The statements laid out at 80 columns with an indent of 2; null for unbalanced text or comments. */
export function formatShell(text: string): string | null {
  try {
    return tokenize(text).map(formatStatement).join("\n");
  } catch (error) {
    if (error instanceof Unformattable) return null;
    throw error;
  }
}
