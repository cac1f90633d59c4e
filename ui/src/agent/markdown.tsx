// The small Markdown dialect of the agent's answers, drawn as React elements: code blocks,
// tables, headings, lists and paragraphs with `code` and **bold** spans. Nothing else is
// interpreted: a link or an HTML tag in the text stays visible as the text it is, and no text
// is ever inserted as markup.

import { memo, useEffect, useRef, useState, type ReactNode } from "react";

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

/** One piece of an answer: a code block whole, or prose between blank lines; `start` is where it
 * begins in the text (for a code block, its opening fence). */
export interface Segment {
  code: boolean;
  text: string;
  start: number;
}

/**
 * The same characters in a string of their own. A cut of a string keeps the whole string it was
 * cut from alive; a finished piece of a streamed answer outlives many frames, and each frame's
 * answer text is a new string, so without the copy every piece would hold a different full
 * copy of the answer and memory would grow with the square of its length.
 */
function ownCopy(text: string): string {
  return (" " + text).slice(1);
}

function segmentsAt(source: string, base: number): Segment[] {
  const out: Segment[] = [];
  let at = 0;
  source.split("```").forEach((piece, i) => {
    if (i % 2 === 1) out.push({ code: true, text: ownCopy(piece), start: base + at - 3 });
    else {
      const blank = /\n[ \t]*\n/g;
      let from = 0;
      const push = (to: number) => {
        const chunk = piece.slice(from, to);
        if (chunk.trim()) out.push({ code: false, text: ownCopy(chunk), start: base + at + from });
      };
      for (let m = blank.exec(piece); m; m = blank.exec(piece)) {
        push(m.index);
        from = m.index + m[0].length;
      }
      push(piece.length);
    }
    at += piece.length + 3;
  });
  return out;
}

/** The text's pieces: code blocks whole, prose cut at blank lines (which end every block). */
export function segments(source: string): Segment[] {
  return segmentsAt(source, 0);
}

/**
 * The pieces of a text that grew from `before` (whose pieces are `old`) by appending: only the
 * last old piece can change, so the text is read again from where it begins and the earlier
 * pieces are kept as they are (the same objects, so their drawings are reused). Any other
 * change reads the text whole.
 */
export function grownSegments(before: string, old: Segment[], text: string): Segment[] {
  const last = old[old.length - 1];
  // Parts only ever grow at their end, so comparing the last piece's stretch is enough (the
  // whole prefix would be compared again for every frame of a long answer).
  if (!last || text.length < before.length || text.slice(last.start, before.length) !== before.slice(last.start)) return segmentsAt(text, 0);
  return [...old.slice(0, -1), ...segmentsAt(text.slice(last.start), last.start)];
}

const SegmentView = memo(function SegmentView({ text, code }: { text: string; code: boolean }) {
  const blocks = code ? parseMarkdown(`\`\`\`${text}\`\`\``) : parseMarkdown(text);
  return (
    <>
      {blocks.map((b, i) => (
        <BlockView key={i} block={b} />
      ))}
    </>
  );
});

export const WINDOW = 24;

const estimateHeight = (segs: Segment[]) => segs.reduce((a, s) => a + 20 + Math.ceil(s.text.length / 60) * 20, 0);

/**
 * A run of segments drawn only while near the visible part of the thread; out of sight it
 * keeps its last drawn height as one empty element, so a very long answer keeps few elements.
 * The height comes from the visibility observer's own measurement, never from reading the
 * layout while drawing, and a run whose pieces did not change is not drawn again.
 */
const LazyWindow = memo(
  function LazyWindow({ segs, live }: { segs: Segment[]; live: boolean }) {
    const ref = useRef<HTMLDivElement>(null);
    const [shown, setShown] = useState(live);
    const height = useRef(0);
    if (!height.current) height.current = estimateHeight(segs);
    useEffect(() => {
      const el = ref.current;
      if (live || !el || typeof IntersectionObserver === "undefined") return;
      const root = el.closest(".thread");
      const observer = new IntersectionObserver(
        (entries) => {
          const entry = entries[entries.length - 1];
          if (!entry) return;
          if (!entry.isIntersecting && entry.boundingClientRect.height > 0) height.current = entry.boundingClientRect.height;
          setShown(entry.isIntersecting);
        },
        { root, rootMargin: "800px 0px" },
      );
      observer.observe(el);
      return () => observer.disconnect();
    }, [live]);
    const visible = live || shown || typeof IntersectionObserver === "undefined";
    return (
      <div ref={ref} className="md-window" style={visible ? undefined : { height: height.current }}>
        {visible ? segs.map((s) => <SegmentView key={s.start} text={s.text} code={s.code} />) : null}
      </div>
    );
  },
  (a, b) => a.live === b.live && a.segs.length === b.segs.length && a.segs.every((s, i) => s === b.segs[i]),
);

export function Markdown({ text }: { text: string }) {
  // A streamed answer grows by appending; its pieces are read again only from the last one.
  const read = useRef<{ text: string; segs: Segment[] } | null>(null);
  const segs = read.current?.text === text ? read.current.segs : grownSegments(read.current?.text ?? "", read.current?.segs ?? [], text);
  read.current = { text, segs };
  if (segs.length <= WINDOW) {
    return (
      <div className="md">
        {segs.map((s) => (
          <SegmentView key={s.start} text={s.text} code={s.code} />
        ))}
      </div>
    );
  }
  const windows: Segment[][] = [];
  for (let i = 0; i < segs.length; i += WINDOW) windows.push(segs.slice(i, i + WINDOW));
  return (
    <div className="md">
      {windows.map((w, wi) => (
        <LazyWindow key={wi} live={wi === windows.length - 1} segs={w} />
      ))}
    </div>
  );
}
