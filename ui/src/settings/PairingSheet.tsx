// The sheet that pops up on the computer whenever a tablet asks to pair: the first pending
// request with its 6-digit code, answered here or in the tablets pane.

import { useEffect, useState } from "react";
import { onCoreEvent, pageMode, rpcCall } from "../client";
import { errorText } from "../i18n/errorText";
import { localized, useLanguage } from "../i18n/lang";
import { Button, Dialog, toast } from "../kit";
import { settings } from "../state/navigation";
import { codeGroups, fingerprintText, readStatus, requestName, type PairingRequest } from "./devicesTexts";

/** Adds a request, or replaces the one with its id in place. */
export function withRequest(list: PairingRequest[], request: PairingRequest): PairingRequest[] {
  return list.some((r) => r.id === request.id) ? list.map((r) => (r.id === request.id ? request : r)) : [...list, request];
}

/** Keeps the requests a status still lists. */
export const stillListed = (list: PairingRequest[], status: unknown) => {
  const ids = new Set(readStatus(status).pairings.map((r) => r.id));
  return list.filter((r) => ids.has(r.id));
};

export function PairingSheet() {
  useLanguage();
  const [requests, setRequests] = useState<PairingRequest[]>([]);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (pageMode.isRemote) return;
    let live = true;
    rpcCall("tablets.status", {}).then(
      (status) => live && setRequests((old) => readStatus(status).pairings.reduce(withRequest, old)),
      () => undefined,
    );
    const offPairing = onCoreEvent("tablets.pairing", (payload) => {
      const request = payload as PairingRequest | null;
      if (request && typeof request.id === "string") setRequests((old) => withRequest(old, request));
    });
    const offStatus = onCoreEvent("tablets", (payload) => setRequests((old) => stillListed(old, payload)));
    return () => {
      live = false;
      offPairing();
      offStatus();
    };
  }, []);

  const first = requests[0];
  if (!first) return null;
  const name = requestName(first);
  const answer = async (allow: boolean) => {
    setBusy(true);
    try {
      await rpcCall(allow ? "tablets.allow" : "tablets.deny", { id: first.id });
      if (allow) toast("ok", () => localized("{n} 已配对", "{n} is paired", { n: name }));
    } catch (failure) {
      toast("error", errorText(failure));
    } finally {
      setBusy(false);
      setRequests((old) => old.filter((r) => r.id !== first.id));
    }
  };
  return (
    <Dialog
      narrow
      dismissable={false}
      onClose={() => undefined}
      busy={busy}
      title={localized("{n} 请求配对", "{n} wants to pair", { n: name })}
      sub={localized(
        "平板上会显示同一个 6 位码。两边一样才允许；不一样，或者不是你在配对，就拒绝。",
        "The tablet shows the same 6-digit code. Allow only if they match; deny if they differ, or if it isn’t you pairing.",
      )}
      footer={
        <div className="sui-dialog-actions">
          <Button variant="ghost" disabled={busy} onClick={() => settings("devices")}>
            {localized("平板设置", "Tablet settings")}
          </Button>
          <Button variant="secondary" disabled={busy} onClick={() => void answer(false)}>
            {localized("拒绝", "Deny")}
          </Button>
          <Button primary busy={busy} onClick={() => void answer(true)}>
            {localized("一样，允许", "They match: allow")}
          </Button>
        </div>
      }
    >
      <div className="row-hint">{localized("配对码", "Pairing code")}</div>
      <div className="pairing-code">{codeGroups(first.code)}</div>
      <div className="row-hint">{localized("平板的指纹 {f}", "The tablet's fingerprint {f}", { f: fingerprintText(first.fingerprintDigits, first.fingerprint) })}</div>
    </Dialog>
  );
}
