// The invitations banner and the code dialog for a new computer of the team: the banner lists
// computers whose code is ready and at most two invitations not put off; the first ready computer
// opens the dialog by itself, where its 4-digit code is checked before the team keys are sealed.
// Both say whose keys the computer gets: the member this computer binds it to, not the cloud's
// word on who asked.

import { useEffect, useState } from "react";
import { pageMode, rpcCall } from "../client";
import { errorText } from "../i18n/errorText";
import { formatExpiry } from "../i18n/format";
import { localized, useLanguage } from "../i18n/lang";
import { Button, Dialog, toast } from "../kit";
import { deviceWordOf } from "../settings/AccountPane";
import { useAppStore } from "../state/appStore";
import { navigation, open } from "../state/navigation";
import { dismiss, dismissed, invitations, loadPairings, pairingKeysText, pairingWho, pairings, startInviteWatch, type DevicePairing, type Invitation } from "./invites";
import { CodeInput, isFullCode } from "./CodeInput";
import "./invites.css";

const openInvitesSheet = () => open({ kind: "workspace", view: "invites" });

function InvitationRow({ invite, device, ws }: { invite: Invitation; device: string; ws: string }) {
  const code = invite.pairingCode?.trim() || "";
  let title: string;
  let line: React.ReactNode;
  if (invite.kind === "device") {
    title = localized("把这台 {device} 加入 {ws}", "Add this {device} to {ws}", { device, ws: invite.workspaceName ?? ws });
    line = code ? (
      <>
        {localized("在你的另一台电脑上输入 ", "Enter ")}
        <strong className="invite-code">{code}</strong>
        {localized("", " on your other computer")}
      </>
    ) : (
      localized("正在准备 4 位码…", "Preparing the 4-digit code…")
    );
  } else if (invite.status === "pairing") {
    title = localized("等 {who} 核对 4 位码", "Waiting for {who} to verify the code", { who: invite.invitedBy ?? "" });
    line = localized("你的数字是 {code}，读给对方听", "Your number is {code}. Read it out to them", { code: code || "····" });
  } else {
    title = localized("{ws} 邀请你加入", "{ws} invited you to join", { ws: invite.workspaceName ?? "" });
    line = localized("{who} 邀请你以 {role} 身份加入 · {until}", "{who} invited you to join as {role} · {until}", {
      who: invite.invitedBy ?? "",
      role: invite.roleName ?? "",
      until: formatExpiry(invite.expiresAt),
    });
  }
  const viewLabel = invite.kind === "device" || invite.status === "pairing" ? localized("查看", "View") : localized("看看", "Review");
  return (
    <div className="invite-row">
      <div className="row-main">
        <div className="row-title">{title}</div>
        <div className="row-hint">{line}</div>
      </div>
      <Button size="sm" variant="secondary" onClick={openInvitesSheet}>
        {viewLabel}
      </Button>
      <Button size="sm" variant="ghost" onClick={() => dismiss(invite.id)}>
        {localized("稍后", "Later")}
      </Button>
    </div>
  );
}

function PairingRow({ pairing, ws, onEnter }: { pairing: DevicePairing; ws: string; onEnter: () => void }) {
  return (
    <div className="invite-row">
      <div className="row-main">
        <div className="row-title">{localized("新电脑请求加入 {ws}", "A new computer wants to join {ws}", { ws })}</div>
        <div className="row-hint">
          {pairingWho(pairing, localized("新电脑", "New computer"))} · {formatExpiry(pairing.expiresAt)}
        </div>
        <div className="row-hint">{pairingKeysText(pairing)}</div>
      </div>
      <Button size="sm" onClick={onEnter}>
        {localized("输入 4 位码", "Enter code")}
      </Button>
    </div>
  );
}

export function CodeDialog({ pairing, ws, onClose }: { pairing: DevicePairing; ws: string; onClose: (joined: boolean) => void }) {
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const label = pairing.deviceLabel?.trim() || "";
  const who = pairingWho(pairing, "") || label || localized("新电脑", "New computer");
  const ready = isFullCode(code);
  const confirm = async () => {
    if (!ready || busy) return;
    setBusy(true);
    try {
      await rpcCall("team.confirmDevice", { pairingId: pairing.id, code });
      toast("ok", () => localized("{d} 已加入 {ws}：团队密钥已封装给它", "{d} has joined {ws} and received the team keys", { d: label || localized("新电脑", "The new computer"), ws }));
      onClose(true);
    } catch (failure) {
      const { code: kind, message } = failure as { code?: string; message?: string };
      if (kind === "pairing_mismatch")
        setError(
          localized("{m}：不要确认。可能不是你的电脑，或者看错了。", "{m}: don't confirm. It may not be your computer, or the code was misread.", {
            m: message || localized("4 位码不一致", "The 4-digit codes don't match"),
          }),
        );
      else if (kind === "pairing_void")
        setError(message || localized("这次配对已经失效（过期或已取消）：在新电脑上重新发起。", "This pairing is no longer valid (expired or canceled): start again on the new computer."));
      else setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      title={localized("新电脑请求加入 {ws}", "A new computer wants to join {ws}", { ws })}
      sub={localized(
        "{who} · {until}。输入它屏幕上的 4 位码：数字一致，这台电脑才会把团队密钥封装给它，服务器没法冒充。",
        "{who} · {until}. Enter the 4-digit code shown on its screen. Only if the numbers match does this computer seal the team keys for it, so the server can't pose as it.",
        { who, until: formatExpiry(pairing.expiresAt) },
      )}
      onClose={() => onClose(false)}
      dismissable={code === "" && !busy}
      busy={busy}
      narrow
      focusMode="field"
      className="device-code-dialog"
      error={error}
      footer={
        <div className="sui-dialog-actions">
          <Button variant="secondary" disabled={busy} onClick={() => onClose(false)}>
            {localized("不是我 / 稍后", "Not me / Later")}
          </Button>
          <Button primary disabled={!ready} busy={busy} onClick={() => void confirm()}>
            {localized("确认加入", "Confirm")}
          </Button>
        </div>
      }
    >
      <p className="pairing-keys">{pairingKeysText(pairing)}</p>
      <CodeInput
        value={code}
        onChange={(next) => {
          setCode(next);
          setError(null);
        }}
        onEnter={() => void confirm()}
      />
      {error ? null : (
        <p className="row-hint">
          {localized("不是你本人（或你团队的成员）刚发起的，就别输入，直接关掉。", "If you (or someone on your team) didn't just start this, don't enter anything. Just close it.")}
        </p>
      )}
    </Dialog>
  );
}

export function InvitesHost() {
  useLanguage();
  const { app, tree } = useAppStore();
  const nav = navigation.use();
  const invites = invitations.use();
  const waiting = pairings.use();
  const putOff = dismissed.use();
  const [shownId, setShownId] = useState<string | null>(null);
  useEffect(() => startInviteWatch(), []);

  const ready = waiting.filter((p) => p.codeReady);
  const shown = ready.find((p) => p.id === shownId) ?? null;
  const sheetOpen = nav.sheet !== null;
  // The first ready computer not put off opens the dialog by itself; one that is gone closes it.
  useEffect(() => {
    if (shownId && !shown) setShownId(null);
    else if (!shownId && !sheetOpen) {
      const next = ready.find((p) => !putOff.includes(p.id));
      if (next) setShownId(next.id);
    }
  }, [shownId, shown, sheetOpen, ready, putOff]);

  if (!tree) return null;
  const ws = tree.workspace.name;
  const device = deviceWordOf(app?.platform);
  const workspaceSheet = nav.sheet?.kind === "workspace";
  const rows = ready.filter((p) => p.id !== shownId);
  const offered = workspaceSheet ? [] : invites.filter((i) => !putOff.includes(i.id)).slice(0, 2);
  const closeDialog = (joined: boolean) => {
    if (shownId && !joined) dismiss(shownId);
    setShownId(null);
    void loadPairings();
  };
  return (
    <>
      <div className="invite-banner" role="status" aria-live="polite">
        {rows.map((p) => (
          <PairingRow key={`p:${p.id}`} pairing={p} ws={ws} onEnter={() => setShownId(p.id)} />
        ))}
        {offered.map((i) => (
          <InvitationRow key={`i:${i.id}`} invite={i} device={device} ws={ws} />
        ))}
      </div>
      {shown && !pageMode.isRemote ? <CodeDialog key={shown.id} pairing={shown} ws={ws} onClose={closeDialog} /> : null}
    </>
  );
}
