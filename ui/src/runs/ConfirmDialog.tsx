// The page-wide write confirmation: one request at a time, asked by the statement runs and
// answered by the dialog with the token (and, in protected environments, the typed name).

import { useState } from "react";
import { localized } from "../i18n/lang";
import { Button, Dialog, Icon, TextInput } from "../kit";
import { auditOn } from "../state/appStore";
import { smallStore } from "../state/smallStore";
import { canConfirm, confirmBody, confirmSub, confirmTitle, estimateLine, protectionNote, undoNote, type ConfirmAnswer, type ConfirmRequest } from "./confirmTexts";

interface Pending {
  request: ConfirmRequest;
  resolve: (answer: ConfirmAnswer | null) => void;
}

export const confirmState = smallStore<Pending | null>(null);

export function askConfirmation(request: ConfirmRequest): Promise<ConfirmAnswer | null> {
  confirmState.get()?.resolve(null);
  return new Promise((resolve) =>
    confirmState.set({
      request,
      resolve: (answer) => {
        if (confirmState.get()?.request === request) confirmState.set(null);
        resolve(answer);
      },
    }),
  );
}

function ConfirmBody({ pending }: { pending: Pending }) {
  const { request, resolve } = pending;
  const { data } = request;
  const [typed, setTyped] = useState("");
  const ok = canConfirm(data, typed);
  const run = () => {
    if (!ok) return;
    resolve(data.protected ? { token: data.token, envName: typed.trim() } : { token: data.token });
  };
  return (
    <Dialog
      title={confirmTitle(request)}
      sub={confirmSub(request)}
      icon="warn"
      tone="danger"
      className="write-confirm"
      focusMode={data.protected ? "field" : "dialog"}
      onClose={() => resolve(null)}
      hint={protectionNote(data)}
      footer={
        <div className="sui-dialog-actions">
          <Button variant="secondary" onClick={() => resolve(null)}>
            {localized("取消", "Cancel")}
          </Button>
          <Button variant="danger" primary disabled={!ok} onClick={run} autoFocus={!data.protected}>
            {localized("执行", "Run")}
          </Button>
        </div>
      }
    >
      <pre className="sui-dialog-code">{confirmBody(data)}</pre>
      <p className="wc-line">{estimateLine(data, request.kind)}</p>
      {request.note ? (
        <p className="wc-line wc-note">
          <Icon name="warn" size={13} /> {request.note}
        </p>
      ) : null}
      <p className="wc-line wc-undo">{undoNote(auditOn())}</p>
      {data.protected ? (
        <label className="sui-field">
          <span className="sui-field-label">{localized("输入 {env} 确认", "Type {env} to confirm", { env: data.envName ?? "" })}</span>
          <TextInput value={typed} onChange={setTyped} placeholder={data.envName} autoFocus onEnter={run} aria-label={localized("环境名", "Environment name")} />
        </label>
      ) : null}
    </Dialog>
  );
}

export function WriteConfirmHost() {
  const pending = confirmState.use();
  if (!pending) return null;
  return <ConfirmBody key={pending.request.data.token} pending={pending} />;
}
