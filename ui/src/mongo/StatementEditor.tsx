// The larger editor of a MongoDB tab's statement: a wide dialog with room for long pipelines.
// Applying hands the text back to the statement box; running applies it and runs the selection
// (or all of it), through the same write confirmation as the box.

import { useState } from "react";
import { CodeEditor } from "../editor/CodeEditor";
import { isApplePlatform, localized } from "../i18n/lang";
import { Button, Dialog } from "../kit";

interface Props {
  initial: string;
  sub: string;
  /** The text formatted, or null when it can't be (the caller says why). */
  format: (text: string) => string | null;
  onApply: (text: string) => void;
  onRun: (text: string, runText: string) => void;
  onClose: () => void;
}

export function StatementEditor({ initial, sub, format, onApply, onRun, onClose }: Props) {
  const [text, setText] = useState(initial);
  const mod = isApplePlatform() ? "⌘" : "Ctrl+";
  return (
    <Dialog
      title={localized("编辑语句", "Edit statement")}
      sub={sub}
      size="wide"
      onClose={onClose}
      hint={localized("{mod}↵ 运行 · 写操作同样要确认", "{mod}↵ runs · writes are confirmed the same way", { mod })}
      footer={
        <div className="sui-dialog-actions">
          <Button
            variant="ghost"
            onClick={() => {
              const formatted = format(text);
              if (formatted !== null) setText(formatted);
            }}
          >
            {localized("格式化", "Format")}
          </Button>
          <span className="sui-spacer" />
          <Button variant="secondary" onClick={onClose}>
            {localized("取消", "Cancel")}
          </Button>
          <Button variant="secondary" onClick={() => onApply(text)}>
            {localized("应用", "Apply")}
          </Button>
          <Button primary onClick={() => onRun(text, text)}>
            {localized("运行", "Run")}
          </Button>
        </div>
      }
    >
      <CodeEditor value={text} lang="mongo" onChange={setText} onRun={(runText) => onRun(text, runText)} className="mg-big-editor" />
    </Dialog>
  );
}
