// Where the editor marks the fault of a failed run: the server names a line and column of the
// statement that ran (the selection, or the whole text), which sits somewhere in the editor.

import { Decoration, EditorView } from "@codemirror/view";
import type { Extension } from "@codemirror/state";

export interface ErrorMark {
  from: number;
  to: number;
  message: string;
}

/**
 * The stretch of `doc` to mark for a fault at `line` and `column` (from 1, columns in code points)
 * of `statement`: the word that starts there, else the one character, else the statement's last
 * character when the place is its end. Null when the statement is no longer in the text as it
 * ran (edited since) or the place lies outside it.
 */
export function errorMarkRange(doc: string, statement: string, line: number, column: number): { from: number; to: number } | null {
  const start = statement ? doc.indexOf(statement) : -1;
  if (start < 0 || line < 1 || column < 1) return null;
  let at = 0;
  for (let l = 1; l < line; l++) {
    const next = statement.indexOf("\n", at);
    if (next < 0) return null;
    at = next + 1;
  }
  const lineEnd = statement.indexOf("\n", at) < 0 ? statement.length : statement.indexOf("\n", at);
  const points = [...statement.slice(at, lineEnd)];
  if (column > points.length + 1) return null;
  at += points.slice(0, column - 1).join("").length;
  if (at >= statement.length) {
    // The end of the text ("syntax error at end of input"): its last character.
    const last = [...statement].at(-1) ?? "";
    return last ? { from: start + statement.length - last.length, to: start + statement.length } : null;
  }
  const word = /^[\p{L}\p{N}_$]+/u.exec(statement.slice(at, lineEnd))?.[0];
  const length = word?.length || (points[column - 1]?.length ?? 1);
  return { from: start + at, to: start + at + length };
}

const markTheme = EditorView.baseTheme({
  ".cm-error-mark": { textDecoration: "underline wavy var(--sv-danger)", textUnderlineOffset: "3px", backgroundColor: "color-mix(in oklab, var(--sv-danger) 14%, transparent)" },
});

/** The editor's mark of a fault, titled with the error's text; nothing without one. */
export function errorMarkExtension(mark: ErrorMark | null, docLength: number): Extension {
  if (!mark || mark.to > docLength || mark.from >= mark.to) return [];
  const decoration = Decoration.mark({ class: "cm-error-mark", attributes: { title: mark.message } });
  return [markTheme, EditorView.decorations.of(Decoration.set([decoration.range(mark.from, mark.to)]))];
}
