// The coloured JSON view: the value printer's tokens drawn as text spans, never as HTML. A large
// document is shown as plain indented JSON in a scroll box of its own that draws only the lines
// in sight (coloured line by line), so that opening a document of many megabytes takes a moment
// instead of one element per token of it.

import { useMemo, useRef } from "react";
import { printValueTokens, type PrintOptions, type PrintToken, PLAIN_JSON } from "./cellText";
import { useVirtualRows } from "./virtualizer";

/** Beyond this many characters of indented JSON the view is the long one. */
export const LONG_VIEW_CHARS = 256 * 1024;
/** A longer line of the long view is drawn cut, with the count of what was left out. */
export const LONG_LINE_CHARS = 4000;
/** Height of one line in the long view, in pixels (the stylesheet sets the same). */
const LINE_HEIGHT = 18;

/** Where each line of `text` starts. */
export function lineStarts(text: string): number[] {
  const starts = [0];
  for (let at = text.indexOf("\n"); at >= 0; at = text.indexOf("\n", at + 1)) starts.push(at + 1);
  return starts;
}

const LINE_PARTS = /("(?:[^"\\]|\\.)*")(\s*:)?|(-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)|\b(true|false|null)\b/g;

/** One line of indented JSON in the view's colours: keys, strings, numbers and literals. */
export function colourLine(line: string): PrintToken[] {
  const out: PrintToken[] = [];
  let done = 0;
  for (const m of line.matchAll(LINE_PARTS)) {
    if (m.index > done) out.push({ text: line.slice(done, m.index), cls: "" });
    if (m[1] !== undefined && m[2] !== undefined) out.push({ text: m[1], cls: "jk" }, { text: m[2], cls: "" });
    else out.push({ text: m[0], cls: m[1] !== undefined ? "s" : m[3] !== undefined ? "jn" : "k" });
    done = m.index + m[0].length;
  }
  if (done < line.length) out.push({ text: line.slice(done), cls: "" });
  return out;
}

/** A line as the long view draws it: at most LONG_LINE_CHARS, then the count of the rest. */
export function cutLine(line: string): string {
  if (line.length <= LONG_LINE_CHARS) return line;
  return `${line.slice(0, LONG_LINE_CHARS)} … +${(line.length - LONG_LINE_CHARS).toLocaleString("en-US")}`;
}

const spans = (tokens: PrintToken[]) => tokens.map((t, i) => (t.cls ? <span key={i} className={t.cls}>{t.text}</span> : t.text));

export function JsonView({ value, options = PLAIN_JSON }: { value: unknown; options?: PrintOptions }) {
  const indented = useMemo(() => JSON.stringify(value ?? null, null, 2), [value]);
  if (indented.length > LONG_VIEW_CHARS) return <LongJsonView text={indented} />;
  return <ShortJsonView value={value} options={options} />;
}

function ShortJsonView({ value, options }: { value: unknown; options: PrintOptions }) {
  const tokens = useMemo(() => printValueTokens(value, options), [value, options]);
  return <pre className="json-view">{spans(tokens)}</pre>;
}

function LongJsonView({ text }: { text: string }) {
  const starts = useMemo(() => lineStarts(text), [text]);
  const scroller = useRef<HTMLDivElement>(null);
  const win = useVirtualRows(scroller, starts.length, LINE_HEIGHT);
  const lineAt = (i: number) => text.slice(starts[i], i + 1 < starts.length ? starts[i + 1] - 1 : text.length);
  return (
    <div ref={scroller} className="json-view json-long" data-lines={starts.length}>
      <div className="json-long-body" style={{ height: win.totalSize }}>
        {win.items.map((item) => (
          <div key={item.index} className="json-line" style={{ top: item.start }}>
            {spans(colourLine(cutLine(lineAt(item.index))))}
          </div>
        ))}
      </div>
    </div>
  );
}
