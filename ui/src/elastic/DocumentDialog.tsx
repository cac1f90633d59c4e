// The Elasticsearch document dialog: a new document (index, optional id, a skeleton to fill in)
// or an edit of one hit's source, saved as one PUT or POST request run as a write.

import { useState } from "react";
import { CodeEditor } from "../editor/CodeEditor";
import { localized } from "../i18n/lang";
import { Button, Dialog, Field, Select, TextInput } from "../kit";
import { auditOn } from "../state/appStore";
import type { ConnNode, EnvNode } from "../state/types";
import { documentRequest, parseDocument } from "./esDocument";
import { documentRequestLine } from "./esQuery";

export interface DocumentTarget {
  /** Set for an edit: the hit's index and id. */
  hit?: { index: string; id: string };
  /** For a new document: the indices to choose from and the one chosen first. */
  indices?: string[];
  index?: string;
  text: string;
}

interface Props {
  env: EnvNode;
  conn: ConnNode;
  target: DocumentTarget;
  /** Runs the request; true when it was written. */
  onSave: (request: string) => Promise<boolean>;
  onClose: () => void;
}

export function DocumentDialog({ env, conn, target, onSave, onClose }: Props) {
  const [index, setIndex] = useState(target.hit?.index ?? target.index ?? "");
  const [id, setId] = useState(target.hit?.id ?? "");
  const [text, setText] = useState(target.text);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const audited = auditOn();
  const stmt = documentRequestLine(index || "…", id);
  const editing = Boolean(target.hit);
  const known = target.indices ?? [];
  const choices = index && !known.includes(index) ? [index, ...known] : known;
  const save = async () => {
    const parsed = parseDocument(text);
    if (parsed.error !== undefined) return setError(parsed.error);
    setBusy(true);
    try {
      if (await onSave(documentRequest(index.trim(), id, parsed.doc))) onClose();
    } finally {
      setBusy(false);
    }
  };
  const sub = editing
    ? `${env.name} › ${conn.name} · ${index} · _id ${id} · ${localized("改完保存才生效", "Changes apply when you save")}`
    : `${env.name} › ${conn.name} · ${localized("保存 = 一条 {stmt}，走读写账号", "Saving runs one {stmt} with the read-write account", { stmt })}`;
  const footHint = env.protected
    ? localized("{env} 受保护：保存时输入 {env} 确认", "{env} is protected: type {env} to confirm when saving", { env: env.name })
    : audited
      ? localized("会记录进审计", "Recorded in the audit log")
      : undefined;
  return (
    <Dialog
      title={editing ? localized("编辑文档", "Edit document") : localized("新增文档", "New document")}
      sub={sub}
      size="wide"
      onClose={onClose}
      hint={footHint}
      footer={
        <div className="sui-dialog-actions">
          <Button variant="secondary" onClick={onClose} disabled={busy}>
            {localized("取消", "Cancel")}
          </Button>
          <Button primary onClick={() => void save()} busy={busy} disabled={!index.trim()}>
            {localized("保存", "Save")}
          </Button>
        </div>
      }
    >
      <div className="es-form">
        {editing ? null : (
          <div className="es-doc-target">
            <Field label={localized("索引名", "Index name")}>
              {choices.length ? <Select value={index} onChange={setIndex} options={choices.map((name) => ({ value: name, label: name }))} label={localized("索引名", "Index name")} /> : <TextInput value={index} onChange={setIndex} mono />}
            </Field>
            <Field label="_id">
              <TextInput value={id} onChange={setId} mono placeholder={localized("留空 = 自动生成", "Leave empty to auto-generate")} />
            </Field>
          </div>
        )}
        <CodeEditor value={text} lang="json" minimal onChange={(t) => (setText(t), setError(null))} onRun={() => void save()} className="es-doc-editor" />
        {error ? (
          <div className="sui-error" role="alert">
            {error}
          </div>
        ) : null}
        <p className="es-hint">
          {editing
            ? localized("保存 = 整篇覆盖（{stmt}），走读写账号。", "Saving replaces the whole document ({stmt}) with the read-write account.", { stmt }) + (audited ? localized("会记录进审计。", " It's recorded in the audit log.") : "")
            : localized("字段类型按索引的 mapping 校验；新字段会按动态映射加进 mapping。", "Field types are checked against the index mapping; new fields are added to it by dynamic mapping.")}
        </p>
      </div>
    </Dialog>
  );
}
