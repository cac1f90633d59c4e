// The small Markdown dialect of the agent's answers, drawn as React elements: code blocks,
// tables, headings, lists and paragraphs with `code` and **bold** spans. Nothing else is
// interpreted: a link or an HTML tag in the text stays visible as the text it is, and no text
// is ever inserted as markup.

import { Fragment, type ReactNode } from "react";

export type Block =
  | { kind: "code"; text: string }
  | { kind: "table"; head: string[]; rows: string[][]; numeric: boolean[] }
  | { kind: "heading"; level: 1 | 2; text: string }
  | { kind: "list"; ordered: boolean; items: string[] }
  | { kind: "para"; text: string };

const ROW = /^\s*\|.*\|\s*$/;
const SEPARATOR = /^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)*\|?\s*$/;
const HEADING = /^(#{1,4})\s+(.*)$/;
const ITEM = /^\s*([-*•]|\d+[.)])\s+(.*)$/;
const NUMBER_CELL = /^[-+]?[\d,]*\.?\d+%?$/;

function cells(line: string): string[] {
  return line.trim().replace(/^\|/, "").replace(/\|$/, "").split("|").map((c) => c.trim());
}

function prose(text: string, out: Block[]): void {
  const lines = text.split("\n");
  let para: string[] = [];
  const flush = () => {
    if (para.length) out.push({ kind: "para", text: para.join("\n") });
    para = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (ROW.test(line) && i + 1 < lines.length && SEPARATOR.test(lines[i + 1])) {
      flush();
      const head = cells(line);
      const rows: string[][] = [];
      i += 2;
      while (i < lines.length && ROW.test(lines[i])) rows.push(cells(lines[i++]));
      i--;
      const numeric = head.map((_, c) => rows.length > 0 && rows.every((r) => {
        const cell = (r[c] ?? "").replace(/\*\*/g, "");
        return cell === "" || NUMBER_CELL.test(cell);
      }));
      out.push({ kind: "table", head, rows, numeric });
      continue;
    }
    const h = HEADING.exec(line);
    if (h) {
      flush();
      out.push({ kind: "heading", level: h[1].length <= 2 ? 1 : 2, text: h[2] });
      continue;
    }
    const item = ITEM.exec(line);
    if (item) {
      flush();
      const ordered = /^\d/.test(item[1]);
      const items = [item[2]];
      while (i + 1 < lines.length) {
        const next = ITEM.exec(lines[i + 1]);
        if (!next || /^\d/.test(next[1]) !== ordered) break;
        items.push(next[2]);
        i++;
      }
      out.push({ kind: "list", ordered, items });
      continue;
    }
    if (!line.trim()) {
      flush();
      continue;
    }
    para.push(line);
  }
  flush();
}

export function parseMarkdown(source: string): Block[] {
  const out: Block[] = [];
  source.split("```").forEach((piece, i) => {
    if (i % 2 === 1) {
      const nl = piece.indexOf("\n");
      const first = nl < 0 ? piece : piece.slice(0, nl);
      const body = nl >= 0 && /^\w+$/.test(first) ? piece.slice(nl + 1) : piece;
      out.push({ kind: "code", text: body.replace(/^\n/, "").replace(/\n$/, "") });
    } else prose(piece, out);
  });
  return out;
}

/** `code`, **bold** and line breaks; everything else as plain text. */
export function inline(text: string): ReactNode[] {
  const nodes: ReactNode[] = [];
  const re = /`([^`\n]+)`|\*\*([^*]+?)\*\*|\n/g;
  let last = 0;
  let n = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m.index > last) nodes.push(text.slice(last, m.index));
    if (m[1] !== undefined) nodes.push(<code key={n++}>{m[1]}</code>);
    else if (m[2] !== undefined) nodes.push(<strong key={n++}>{m[2]}</strong>);
    else nodes.push(<br key={n++} />);
    last = re.lastIndex;
  }
  if (last < text.length) nodes.push(text.slice(last));
  return nodes;
}

function BlockView({ block }: { block: Block }) {
  switch (block.kind) {
    case "code":
      return <pre className="md-code"><code>{block.text}</code></pre>;
    case "heading":
      return block.level === 1 ? <h3 className="md-h">{inline(block.text)}</h3> : <h4 className="md-h">{inline(block.text)}</h4>;
    case "list": {
      const items = block.items.map((t, i) => <li key={i}>{inline(t)}</li>);
      return block.ordered ? <ol className="md-list">{items}</ol> : <ul className="md-list">{items}</ul>;
    }
    case "table":
      return (
        <div className="md-table-wrap">
          <table className="md-table">
            <thead>
              <tr>{block.head.map((h, i) => <th key={i} className={block.numeric[i] ? "num" : undefined}>{inline(h)}</th>)}</tr>
            </thead>
            <tbody>
              {block.rows.map((r, ri) => (
                <tr key={ri}>{block.head.map((_, ci) => <td key={ci} className={block.numeric[ci] ? "num" : undefined}>{inline(r[ci] ?? "")}</td>)}</tr>
              ))}
            </tbody>
          </table>
        </div>
      );
    case "para":
      return <p className="md-p">{inline(block.text)}</p>;
  }
}

export function Markdown({ text }: { text: string }) {
  const blocks = parseMarkdown(text);
  return (
    <div className="md">
      {blocks.map((b, i) => (
        <Fragment key={i}>
          <BlockView block={b} />
        </Fragment>
      ))}
    </div>
  );
}
