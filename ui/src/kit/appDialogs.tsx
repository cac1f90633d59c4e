// The app-wide prompt and confirm dialogs: promise-returning functions and their one host.

import { useState, type ReactNode } from "react";
import { localized } from "../i18n/lang";
import { smallStore } from "../state/smallStore";
import { TextArea, TextInput } from "./controls";
import { ConfirmationDialog } from "./Dialog";
import { kitText } from "./texts";

export interface ConfirmOptions {
  title: ReactNode;
  sub?: ReactNode;
  body?: string;
  danger?: boolean;
  okText?: string;
  cancelText?: string;
}

export interface PromptOptions {
  title: ReactNode;
  sub?: ReactNode;
  label?: ReactNode;
  initial?: string;
  placeholder?: string;
  hint?: ReactNode;
  multiline?: boolean;
  mono?: boolean;
  validate?: (text: string) => string | null;
  allowEmpty?: boolean;
  okText?: string;
}

type Pending<O, R> = { options: O; resolve: (answer: R) => void } | null;

const confirmState = smallStore<Pending<ConfirmOptions, boolean>>(null);
const promptState = smallStore<Pending<PromptOptions, string | null>>(null);

export function confirmDialog(options: ConfirmOptions): Promise<boolean> {
  confirmState.get()?.resolve(false);
  return new Promise((resolve) => confirmState.set({ options, resolve }));
}

export function promptDialog(options: PromptOptions): Promise<string | null> {
  promptState.get()?.resolve(null);
  return new Promise((resolve) => promptState.set({ options, resolve }));
}

function ConfirmHost() {
  const pending = confirmState.use();
  if (!pending) return null;
  const { options, resolve } = pending;
  const finish = (answer: boolean) => {
    confirmState.set(null);
    resolve(answer);
  };
  return (
    <ConfirmationDialog
      title={options.title}
      sub={options.sub}
      icon={options.danger ? "warn" : "help"}
      danger={options.danger}
      confirmLabel={options.okText ?? kitText("ok")}
      cancelLabel={options.cancelText}
      onConfirm={() => finish(true)}
      onClose={() => finish(false)}
    >
      {options.body ? <pre className="sui-dialog-code">{options.body}</pre> : null}
    </ConfirmationDialog>
  );
}

/** The validation message of a prompt's text, shown once the text is not empty. */
export function promptProblem(options: PromptOptions, text: string): { valid: boolean; message: string | null } {
  if (text.trim() === "") return { valid: Boolean(options.allowEmpty), message: null };
  const message = options.validate?.(text) ?? null;
  return { valid: message === null, message };
}

function PromptBody({ options, finish }: { options: PromptOptions; finish: (answer: string | null) => void }) {
  const [text, setText] = useState(options.initial ?? "");
  const { valid, message } = promptProblem(options, text);
  const submit = () => {
    if (valid) finish(text);
  };
  return (
    <ConfirmationDialog
      title={options.title}
      sub={options.sub}
      icon="rename"
      confirmLabel={options.okText ?? kitText("ok")}
      confirmDisabled={!valid}
      onConfirm={submit}
      onClose={() => finish(null)}
      hint={options.multiline ? localized("⌘/Ctrl+Enter 确定", "⌘/Ctrl+Enter to confirm") : undefined}
    >
      <label className="sui-field">
        {options.label ? <span className="sui-field-label">{options.label}</span> : null}
        {options.multiline ? (
          <TextArea
            value={text}
            mono={options.mono ?? false}
            onChange={setText}
            placeholder={options.placeholder}
            autoFocus
            onFocus={(e) => e.currentTarget.select()}
            onKeyDown={(e) => {
              if (e.key === "Enter" && (e.metaKey || e.ctrlKey)) {
                e.preventDefault();
                submit();
              }
            }}
          />
        ) : (
          <TextInput value={text} mono={options.mono} onChange={setText} placeholder={options.placeholder} autoFocus onFocus={(e) => e.currentTarget.select()} onEnter={submit} />
        )}
        {options.hint ? <span className="sui-field-hint">{options.hint}</span> : null}
        {message ? <span className="sui-error">{message}</span> : null}
      </label>
    </ConfirmationDialog>
  );
}

function PromptHost() {
  const pending = promptState.use();
  if (!pending) return null;
  const finish = (answer: string | null) => {
    promptState.set(null);
    pending.resolve(answer);
  };
  return <PromptBody options={pending.options} finish={finish} />;
}

export function AppDialogsHost() {
  return (
    <>
      <ConfirmHost />
      <PromptHost />
    </>
  );
}
