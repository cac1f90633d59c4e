// The form dialog behind every structural change to a MongoDB deployment: a few fields, the
// statement they build shown as "Will run" before anything happens, and shell-syntax fields
// checked by the core's parser before the dialog closes. One at a time, page-wide.

import { useState, type ReactNode } from "react";
import { rpcCall } from "../client";
import { localized } from "../i18n/lang";
import { ConfirmationDialog, Segmented, Switch, TextArea, TextInput } from "../kit";
import { smallStore } from "../state/smallStore";

export interface FormField {
  k: string;
  label: string;
  kind: "text" | "json" | "number" | "toggle" | "seg";
  required?: boolean;
  initial?: string | boolean;
  placeholder?: string;
  hint?: ReactNode;
  rows?: number;
  mono?: boolean;
  options?: [string, string][];
  validate?: (text: string) => string | null;
}

export type FormValues = Record<string, string | boolean>;

export interface Form {
  title: string;
  sub?: ReactNode;
  okText?: string;
  danger?: boolean;
  fields: FormField[];
  build: (values: FormValues) => string | null;
}

export const initialValues = (fields: FormField[]): FormValues => Object.fromEntries(fields.map((f) => [f.k, f.initial ?? (f.kind === "toggle" ? false : "")]));

/** Why a field's value is not accepted, or null. */
export function fieldProblem(field: FormField, value: string | boolean): string | null {
  if (typeof value !== "string" || field.kind === "toggle" || field.kind === "seg") return null;
  if (!value.trim()) return field.required ? localized("必填", "Required") : null;
  if (field.kind === "number" && !/^\d+$/.test(value.trim())) return localized("要填正整数", "Must be a whole number");
  return field.kind === "text" ? (field.validate?.(value) ?? null) : null;
}

/** The shell parser's verdict on a json field: its error text, or null when it parses. */
async function parseProblem(text: string): Promise<string | null> {
  try {
    const answer = await rpcCall<{ ok: boolean; error?: string | null }>("mongo.parse", { text });
    if (answer.ok) return null;
    return answer.error || localized("无法解析", "Can't parse");
  } catch {
    return localized("无法解析", "Can't parse");
  }
}

type Pending = { form: Form; seq: number; resolve: (values: FormValues | null) => void } | null;
const pending = smallStore<Pending>(null);
let formsShown = 0;

/** Shows the form; resolves with its values, or null when cancelled. */
export function formDialog(form: Form): Promise<FormValues | null> {
  pending.get()?.resolve(null);
  return new Promise((resolve) => pending.set({ form, seq: ++formsShown, resolve }));
}

function FieldInput({ field, value, onChange, onEnter, first }: { field: FormField; value: string | boolean; onChange: (v: string | boolean) => void; onEnter: () => void; first: boolean }) {
  if (field.kind === "toggle") return <Switch checked={value === true} onChange={onChange} label={field.label} />;
  if (field.kind === "seg") return <Segmented value={String(value)} options={(field.options ?? []).map(([v, label]) => ({ value: v, label }))} onChange={onChange} label={field.label} />;
  if (field.kind === "json") return <TextArea value={String(value)} onChange={onChange} rows={field.rows ?? 4} placeholder={field.placeholder} autoFocus={first} aria-label={field.label} />;
  return <TextInput value={String(value)} onChange={onChange} onEnter={onEnter} mono={field.mono} placeholder={field.placeholder} autoFocus={first} aria-label={field.label} inputMode={field.kind === "number" ? "numeric" : undefined} />;
}

function FormBody({ form, finish }: { form: Form; finish: (values: FormValues | null) => void }) {
  const [values, setValues] = useState<FormValues>(() => initialValues(form.fields));
  const [parseErrors, setParseErrors] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);
  const problems = Object.fromEntries(form.fields.map((f) => [f.k, fieldProblem(f, values[f.k])]));
  const statement = form.build(values);
  const ready = statement !== null && form.fields.every((f) => problems[f.k] === null);
  const submit = async () => {
    if (!ready || busy) return;
    setBusy(true);
    const found: Record<string, string> = {};
    for (const f of form.fields) {
      const text = values[f.k];
      if (f.kind !== "json" || typeof text !== "string" || !text.trim()) continue;
      const problem = await parseProblem(text);
      if (problem) found[f.k] = problem;
    }
    setBusy(false);
    setParseErrors(found);
    if (!Object.keys(found).length) finish(values);
  };
  const change = (k: string, v: string | boolean) => {
    setValues((old) => ({ ...old, [k]: v }));
    setParseErrors(({ [k]: _, ...rest }) => rest);
  };
  return (
    <ConfirmationDialog
      title={form.title}
      sub={form.sub}
      icon="help"
      danger={form.danger}
      confirmLabel={form.okText ?? localized("下一步", "Next")}
      confirmDisabled={!ready}
      busy={busy}
      onConfirm={() => void submit()}
      onClose={() => finish(null)}
      className="mg-object-form"
    >
      {form.fields.map((f, i) => {
        const value = values[f.k];
        const shown = typeof value === "string" && value.trim() ? (parseErrors[f.k] ?? problems[f.k]) : null;
        return (
          <div key={f.k} className="sui-field" data-field={f.k}>
            <span className="sui-field-label">{f.label}</span>
            <FieldInput field={f} value={value} onChange={(v) => change(f.k, v)} onEnter={() => void submit()} first={i === 0} />
            {shown ? <span className="sui-error">{shown}</span> : f.hint ? <span className="sui-field-hint">{f.hint}</span> : null}
          </div>
        );
      })}
      <div className="mg-form-preview">
        <span className="sui-field-label">{localized("将执行", "Will run")}</span>
        <pre className="sui-dialog-code">{statement ?? localized("（先把必填项填完）", "(fill in the required fields)")}</pre>
      </div>
    </ConfirmationDialog>
  );
}

export function FormDialogHost() {
  const open = pending.use();
  if (!open) return null;
  const finish = (values: FormValues | null) => {
    pending.set(null);
    open.resolve(values);
  };
  return <FormBody key={open.seq} form={open.form} finish={finish} />;
}
