// The query view of a tab: its editor above the results, with a draggable split whose height is
// remembered.

import { useEffect, useRef, useState } from "react";
import { pageMode } from "../client";
import { isApplePlatform, localized } from "../i18n/lang";
import { ResultsView } from "../results/ResultsView";
import { INITIAL_RUN, runTab, updateStatus, type RunState } from "../runs/statementRun";
import { completionTables } from "../runs/sessions";
import type { ConnNode, EnvNode } from "../state/types";
import { focusSignal, takeFocus } from "../tabs/signals";
import { setTabValue, useTabValue } from "../tabs/tabValues";
import { updateTab, type Tab } from "../tabs/tabStore";
import { CodeEditor } from "./CodeEditor";
import { errorMarkRange } from "./errorMark";
import { separatorMove } from "../kit/separatorKeys";

const HEIGHT_KEY = "ltn-editor-h";
export const DEFAULT_EDITOR_HEIGHT = 262;

export function editorPlaceholder(lang: string): string {
  const mod = isApplePlatform() ? "⌘" : "Ctrl+";
  const tablet = pageMode.isRemote;
  if (lang === "mysql" || lang === "postgres")
    return tablet
      ? localized("-- 写 SQL，点「运行」执行（有选中时只跑选中的部分）；或者让 AI 编辑器帮你写", "-- Write SQL and tap Run (only the selection, if any), or ask the AI Editor to write it")
      : localized("-- 写 SQL，{mod}↵ 运行（有选中时只跑选中的部分）；或者让 AI 编辑器帮你写", "-- Write SQL and press {mod}↵ to run (only the selection, if any), or ask the AI Editor to write it", { mod });
  if (lang === "redis")
    return tablet
      ? localized("# 一行一条 Redis 命令，点「运行」执行，例如 HGETALL session:8f2c41", "# One Redis command per line, tap Run, e.g. HGETALL session:8f2c41")
      : localized("# 一行一条 Redis 命令，{mod}↵ 运行，例如 HGETALL session:8f2c41", "# One Redis command per line, {mod}↵ to run, e.g. HGETALL session:8f2c41", { mod });
  if (lang === "es") return 'GET /logs-*/_search\n{ "query": { "match": { "message": "timeout" } } }';
  return "";
}

/** The editor height while dragging: at least 90 px and never within 260 px of the window's bottom. */
export function clampEditorHeight(start: number, moved: number, windowHeight: number): number {
  return Math.max(90, Math.min(windowHeight - 260, start + moved));
}

function storedHeight(): number {
  const n = Number(localStorage.getItem(HEIGHT_KEY));
  return Number.isFinite(n) && n > 0 ? n : DEFAULT_EDITOR_HEIGHT;
}

function useSchema(conn: ConnNode, db: string | null): Record<string, string[]> | null {
  const [schema, setSchema] = useState<Record<string, string[]> | null>(null);
  useEffect(() => {
    setSchema(null);
    if (conn.kind !== "mysql" && conn.kind !== "postgres") return;
    let live = true;
    completionTables(conn.id, db).then(
      (tables) => live && setSchema(tables),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [conn.id, conn.kind, db]);
  return schema;
}

export function QueryView({ tab, env, conn, canExport }: { tab: Tab; env: EnvNode; conn: ConnNode; canExport: boolean }) {
  const lang = conn.kind === "elastic" ? "es" : conn.kind;
  const schema = useSchema(conn, tab.db);
  const [height, setHeight] = useState(storedHeight);
  const [focusSeq, setFocusSeq] = useState(0);
  const drag = useRef<{ y: number; h: number } | null>(null);
  const focus = focusSignal.use();
  const [run] = useTabValue<RunState>(tab.id, "res", INITIAL_RUN);
  const fault = run.error?.at ? errorMarkRange(tab.editor, run.error.at.text, run.error.at.line, run.error.at.column) : null;
  const mark = fault && run.error ? { ...fault, message: run.error.message } : null;

  useEffect(() => updateStatus(tab.id), [tab.id]);
  useEffect(() => {
    if (takeFocus("editor")) setFocusSeq((n) => n + 1);
  }, [focus.seq]);

  const onPointerDown = (e: React.PointerEvent) => {
    drag.current = { y: e.clientY, h: height };
    (e.target as HTMLElement).setPointerCapture?.(e.pointerId);
  };
  const onPointerMove = (e: React.PointerEvent) => {
    if (drag.current) setHeight(clampEditorHeight(drag.current.h, e.clientY - drag.current.y, window.innerHeight));
  };
  const onPointerUp = () => {
    if (!drag.current) return;
    drag.current = null;
    setHeight((h) => {
      localStorage.setItem(HEIGHT_KEY, String(Math.round(h)));
      return h;
    });
  };
  const onKeyDown = (e: React.KeyboardEvent) => {
    const moved = separatorMove(e.key, "horizontal");
    if (moved === null) return;
    e.preventDefault();
    const next = Math.round(clampEditorHeight(height, moved, window.innerHeight));
    setHeight(next);
    localStorage.setItem(HEIGHT_KEY, String(next));
  };

  return (
    <div className="qview">
      <div className={env.protected ? "editor cm prot" : "editor cm"} style={{ height }}>
        <CodeEditor
          key={tab.id}
          value={tab.editor}
          lang={lang}
          schema={schema}
          placeholder={editorPlaceholder(lang)}
          focusSeq={focusSeq}
          onChange={(text) => updateTab(tab.id, { editor: text })}
          onSelection={(text) => setTabValue(tab.id, "sel", text)}
          onRun={(text) => void runTab(tab.id, text)}
          mark={mark}
        />
      </div>
      <div
        className="splitter"
        role="separator"
        aria-orientation="horizontal"
        aria-label={localized("编辑器高度", "Editor height")}
        aria-valuemin={90}
        aria-valuenow={Math.round(height)}
        tabIndex={0}
        title={localized("拖动调整高度", "Drag to resize")}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onKeyDown={onKeyDown}
      />
      <ResultsView tab={tab} env={env} canExport={canExport} kind={conn.kind} />
    </div>
  );
}
