// The one code editor of the interface: languages, completion, the interface's look and the run
// key (Mod-Enter runs the selection, or the whole text when nothing is selected).

import { autocompletion, closeBrackets, closeBracketsKeymap, closeCompletion, completionKeymap, completionStatus } from "@codemirror/autocomplete";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { bracketMatching, indentOnInput } from "@codemirror/language";
import { highlightSelectionMatches, searchKeymap } from "@codemirror/search";
import { Compartment, EditorState, Prec, type Extension } from "@codemirror/state";
import { drawSelection, EditorView, highlightActiveLineGutter, keymap, lineNumbers, placeholder as placeholderExt } from "@codemirror/view";
import { useEffect, useRef } from "react";
import { editorLook } from "./editorTheme";
import { errorMarkExtension, type ErrorMark } from "./errorMark";
import { languageFor, type EditorLang } from "./languages";

export interface CodeEditorProps {
  value: string;
  lang: EditorLang;
  schema?: Record<string, string[]> | null;
  readOnly?: boolean;
  placeholder?: string;
  gutter?: boolean;
  minimal?: boolean;
  className?: string;
  focusSeq?: number;
  onChange?: (text: string) => void;
  onSelection?: (text: string) => void;
  onRun?: (text: string, whole: boolean) => void;
  /** A stretch of the text to mark as the place of a fault. */
  mark?: ErrorMark | null;
}

/** What Mod-Enter runs: the main selection, or the whole text with whole = true. */
export function runTextOf(state: EditorState): { text: string; whole: boolean } {
  const { from, to } = state.selection.main;
  if (from === to) return { text: state.doc.toString(), whole: true };
  return { text: state.sliceDoc(from, to), whole: false };
}

function selectedText(state: EditorState): string {
  const { from, to } = state.selection.main;
  return from === to ? "" : state.sliceDoc(from, to);
}

export function CodeEditor(props: CodeEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const live = useRef(props);
  live.current = props;
  const compartments = useRef({ lang: new Compartment(), readOnly: new Compartment(), placeholder: new Compartment(), mark: new Compartment() });

  useEffect(() => {
    const c = compartments.current;
    const runKey = Prec.highest(
      keymap.of([
        {
          key: "Mod-Enter",
          preventDefault: true,
          run: (v) => {
            closeCompletion(v);
            const { text, whole } = runTextOf(v.state);
            live.current.onRun?.(text, whole);
            return true;
          },
        },
      ]),
    );
    let blurTimer: ReturnType<typeof setTimeout> | null = null;
    const listener = EditorView.updateListener.of((u) => {
      if (u.focusChanged && !u.view.hasFocus && completionStatus(u.state) !== null) {
        if (blurTimer) clearTimeout(blurTimer);
        blurTimer = setTimeout(() => {
          if (!u.view.hasFocus) closeCompletion(u.view);
        }, 0);
      }
      if (u.docChanged) live.current.onChange?.(u.state.doc.toString());
      if (u.docChanged || u.selectionSet) live.current.onSelection?.(selectedText(u.state));
    });
    const withGutter = props.gutter !== false && !props.minimal;
    const extensions: Extension[] = [
      runKey,
      history(),
      drawSelection(),
      indentOnInput(),
      bracketMatching(),
      closeBrackets(),
      highlightSelectionMatches(),
      autocompletion({ activateOnTyping: true }),
      keymap.of([...closeBracketsKeymap, ...defaultKeymap, ...historyKeymap, ...searchKeymap, ...completionKeymap, indentWithTab]),
      editorLook,
      EditorView.lineWrapping,
      c.lang.of(languageFor(props.lang, props.schema)),
      c.readOnly.of(EditorState.readOnly.of(Boolean(props.readOnly))),
      c.placeholder.of(props.placeholder ? placeholderExt(props.placeholder) : []),
      c.mark.of(errorMarkExtension(props.mark ?? null, props.value.length)),
      listener,
      withGutter ? [lineNumbers(), highlightActiveLineGutter()] : [],
    ];
    const editor = new EditorView({ parent: host.current!, state: EditorState.create({ doc: props.value, extensions }) });
    view.current = editor;
    return () => {
      if (blurTimer) clearTimeout(blurTimer);
      editor.destroy();
      view.current = null;
    };
    // The editor is built once per mounted component; settings are swapped in place below.
  }, []);

  useEffect(() => {
    const v = view.current;
    if (!v) return;
    const current = v.state.doc.toString();
    if (current === props.value) return;
    const cursor = Math.min(v.state.selection.main.head, props.value.length);
    v.dispatch({ changes: { from: 0, to: current.length, insert: props.value }, selection: { anchor: cursor } });
  }, [props.value]);

  // After the text above: the mark's place is one in the text as it now reads.
  const mark = props.mark ?? null;
  useEffect(() => {
    const v = view.current;
    v?.dispatch({ effects: compartments.current.mark.reconfigure(errorMarkExtension(mark, v.state.doc.length)) });
  }, [mark?.from, mark?.to, mark?.message]);

  useEffect(() => {
    view.current?.dispatch({ effects: compartments.current.lang.reconfigure(languageFor(props.lang, props.schema)) });
  }, [props.lang, props.schema]);

  useEffect(() => {
    view.current?.dispatch({ effects: compartments.current.readOnly.reconfigure(EditorState.readOnly.of(Boolean(props.readOnly))) });
  }, [props.readOnly]);

  useEffect(() => {
    view.current?.dispatch({ effects: compartments.current.placeholder.reconfigure(props.placeholder ? placeholderExt(props.placeholder) : []) });
  }, [props.placeholder]);

  useEffect(() => {
    if (props.focusSeq) view.current?.focus();
  }, [props.focusSeq]);

  const classes = ["cm-host", props.minimal ? "minimal" : "", props.className ?? ""].filter(Boolean).join(" ");
  return <div ref={host} className={classes} />;
}
