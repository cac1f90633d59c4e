// When no browser can be opened from this computer, the sign-in waits all the same: this dialog
// shows its address, says why, and copies it so the person can open it in a browser by hand.

import { useEffect, useState } from "react";
import { onCoreEvent } from "../client";
import { localized, useLanguage } from "../i18n/lang";
import { Button, Dialog, toast } from "../kit";
import { copyText } from "../state/links";

export interface SignInAddressEvent {
  url?: string | null;
  reason?: string | null;
}

export function SignInAddress() {
  useLanguage();
  const [shown, setShown] = useState<SignInAddressEvent | null>(null);
  useEffect(() => onCoreEvent("signInAddress", (payload) => setShown((payload as SignInAddressEvent | null) ?? {})), []);
  // A finished sign-in needs the address no longer.
  useEffect(() => onCoreEvent("account", () => setShown(null)), []);
  if (!shown || typeof shown.url !== "string") return null;
  const url = shown.url;
  const close = () => setShown(null);
  const copy = async () => {
    await copyText(url);
    toast("ok", () => localized("登录地址已复制", "Sign-in address copied"));
  };
  return (
    <Dialog
      title={localized("在浏览器里打开这个地址登录", "Open this address to sign in")}
      sub={shown.reason ?? undefined}
      onClose={close}
      className="signin-address"
      footer={
        <div className="sui-dialog-actions">
          <Button onClick={close}>{localized("关闭", "Close")}</Button>
          <Button primary onClick={() => void copy()}>
            {localized("复制地址", "Copy address")}
          </Button>
        </div>
      }
    >
      <input className="mono" readOnly value={url} aria-label={localized("登录地址", "Sign-in address")} onFocus={(e) => e.currentTarget.select()} />
    </Dialog>
  );
}
