// One invitation's pairing as the joining side sees it: the 4-digit code to read out while the
// other side checks it, then its person's word that the other side accepted it, then joined
// (with the switch to the workspace) or void.

import { useCallback, useEffect, useRef, useState } from "react";
import { onCoreEvent, rpcCall } from "../client";
import { errorText } from "../i18n/errorText";
import { formatExpiry } from "../i18n/format";
import { localized } from "../i18n/lang";
import { Button, Sheet, toast, useDialogAction } from "../kit";
import type { Invitation } from "../invites/invites";
import { loadAll } from "../state/appStore";
import { close } from "../state/navigation";
import { switchWorkspace } from "../tabs/tabStore";
import { afterEvent, afterPoll, needsWorkspaceCheck, startPairing, type PairingState } from "./pairing";

const POLL_MS = 4000;

/** Follows one invitation through polls and events until it has joined or is void. */
function usePairing(first: Invitation): PairingState & { poll: () => Promise<void> } {
  const [state, setState] = useState(() => startPairing(first));
  const live = useRef(state);
  live.current = state;
  const poll = useCallback(async () => {
    if (live.current.phase !== "waiting") return;
    try {
      const list = await rpcCall<Invitation[]>("team.invites");
      const listed = (Array.isArray(list) ? list : []).find((i) => i?.id === first.id);
      let joined = false;
      if (needsWorkspaceCheck(live.current, listed)) {
        const spaces = await rpcCall<{ id: string }[]>("ws.list");
        joined = (Array.isArray(spaces) ? spaces : []).some((w) => w.id === first.workspaceId);
      }
      setState((old) => afterPoll(old, listed, joined));
    } catch {
      // A failed poll changes nothing: the next one asks again.
    }
  }, [first.id, first.workspaceId]);
  useEffect(() => {
    const timer = setInterval(() => void poll(), POLL_MS);
    const offs = [
      onCoreEvent("workspace", () => void poll()),
      onCoreEvent("invite", (payload) => {
        const change = payload as { id?: string; status?: string; pairingCode?: string | null } | null;
        if (!change || change.id !== first.id) return;
        setState((old) => afterEvent(old, change));
        if (change.status === "accepted") void poll();
      }),
    ];
    return () => {
      clearInterval(timer);
      offs.forEach((off) => off());
    };
  }, [poll, first.id]);
  return { ...state, poll };
}

export function PairingView({ invite: first, device, onBack }: { invite: Invitation; device: string; onBack: () => void }) {
  const { invite, phase, poll } = usePairing(first);
  const { busy, error, run } = useDialogAction();
  const ws = invite.workspaceName ?? "";
  const who = invite.invitedBy ?? "";
  const own = invite.kind === "device";
  const code = invite.pairingCode?.trim() || "";

  if (phase === "joined") {
    const enter = (id: string) =>
      run(async () => {
        await switchWorkspace(id);
        await loadAll();
        toast("ok", () => localized("已切换到 {n}", "Switched to {n}", { n: ws }));
        close();
      }, errorText);
    return (
      <Sheet
        narrow
        className="ws-sheet"
        title={own ? localized("这台 {device} 已加入 {ws}", "This {device} has joined {ws}", { device, ws }) : localized("已加入 {ws}", "Joined {ws}", { ws })}
        sub={
          own
            ? localized("另一台电脑已确认。团队密钥已经用这台设备的公钥封装好，只有这台设备能解开。", "Your other computer confirmed. The team keys are sealed with this device's public key, so only this device can open them.")
            : localized("{who} 已确认。团队密钥已经用你的设备公钥封装好，只有这台设备能解开。", "{who} confirmed. The team keys are sealed with your device's public key, so only this device can open them.", { who })
        }
        onClose={close}
        busy={busy}
        error={error}
        footer={
          <div className="sui-dialog-actions">
            <Button variant="secondary" disabled={busy} onClick={close}>
              {localized("稍后", "Later")}
            </Button>
            <Button primary busy={busy} disabled={!invite.workspaceId} onClick={() => invite.workspaceId && void enter(invite.workspaceId)}>
              {localized("切换到 {ws}", "Switch to {ws}", { ws })}
            </Button>
          </div>
        }
      >
        <p className="row-hint">
          {localized(
            "你在 {ws} 的角色是 {role}。能看到哪些环境、能不能写，由 Admin 在「角色与权限」里定。",
            'Your role in {ws} is {role}. Admins decide which environments you see and whether you can write, in "Roles & permissions".',
            { ws, role: invite.roleName ?? "" },
          )}
        </p>
      </Sheet>
    );
  }

  if (phase === "void")
    return (
      <Sheet
        narrow
        className="ws-sheet"
        title={localized("这个邀请已失效", "This invite is no longer valid")}
        sub={
          own
            ? localized("配对已取消或过期。在这台 {device} 上重新开始，再到已加入的电脑上确认。", "The pairing was canceled or expired. Start again on this {device}, then confirm it on a computer that is already in the team.", { device })
            : localized("{who} 撤销了邀请，或者邀请已过期（24 小时）。请对方重新邀请你。", "{who} revoked the invite, or it expired (invites last 24 hours). Ask them to invite you again.", { who })
        }
        onClose={close}
        footer={
          <div className="sui-dialog-actions">
            <Button primary onClick={close}>
              {localized("关闭", "Close")}
            </Button>
          </div>
        }
      >
        <p className="row-hint">{localized("没有加入 {ws}，这台电脑上也没有保存它的任何密钥。", "You haven't joined {ws}, and no keys for it were kept on this computer.", { ws })}</p>
      </Sheet>
    );

  const waitingFor = !code
    ? localized("正在准备 4 位码…", "Preparing the 4-digit code…")
    : own
      ? localized("等另一台电脑确认…", "Waiting for your other computer to confirm…")
      : localized("等待 {who} 确认…", "Waiting for {who} to confirm…", { who });
  const until = formatExpiry(invite.expiresAt);
  const acceptedLabel = own ? localized("那台电脑已接受这个码", "My other computer accepted it") : localized("{who} 已接受这个码", "{who} accepted the code", { who });
  // The other side's keys are taken only on this person's word that it accepted this code:
  // until then the server could be the one answering as that computer or that inviter.
  const accepted = () =>
    run(async () => {
      await rpcCall("team.confirmJoin", { workspaceId: invite.workspaceId, pairingId: invite.id });
      await poll();
    }, errorText);
  return (
    <Sheet
      narrow
      className="ws-sheet"
      title={own ? localized("把这台 {device} 加入 {ws}", "Add this {device} to {ws}", { device, ws }) : localized("加入 {ws}", "Join {ws}", { ws })}
      sub={
        own
          ? localized(
              "在你已经加入 {ws} 的另一台电脑上（打开 Lanternix 会自动弹出），或者请团队的 Admin，输入下面这 4 位数。",
              "Enter the 4 digits below on another computer that's already in {ws} (it pops up when Lanternix opens), or ask a team Admin to enter them.",
              { ws },
            )
          : localized("把这 4 位数字告诉 {who}（打电话或当面都行）：对方在 Lanternix 里输入核对后，在这里确认你就加入了。", "Tell {who} these 4 digits (by phone or in person). Once they have entered them in Lanternix, confirm here and you're in.", { who })
      }
      onClose={close}
      busy={busy}
      error={error}
      footer={
        <div className="sui-dialog-actions">
          <Button variant="secondary" disabled={busy} onClick={onBack}>
            {localized("返回", "Back")}
          </Button>
          {code ? (
            <Button primary busy={busy} onClick={() => void accepted()}>
              {acceptedLabel}
            </Button>
          ) : (
            <Button primary onClick={close}>
              {localized("先关掉，稍后再看", "Close for now")}
            </Button>
          )}
        </div>
      }
    >
      <div className="ws-pairing-code" aria-label={localized("4 位码", "4-digit code")}>
        {code || "····"}
      </div>
      <p className="row-title ws-center">{waitingFor}</p>
      <p className="row-hint">
        {own
          ? localized("数字一致，那台电脑才会把团队密钥交给这台；服务器没法冒充。", "Only if the numbers match does that computer hand the team keys to this one; the server can't pose as either.")
          : localized("数字一致才能保证团队的密钥只交给你本人，服务器没法冒充。", "Matching numbers make sure the team keys go to you and only you; the server can't pose as you.")}
        {localized("这次配对只能用一次，{until}。", " This pairing works only once and {until}.", { until })}
      </p>
      {code && (
        <p className="row-hint">
          {own
            ? localized(
                "那台电脑说这台已加入后，再点「{b}」：这台电脑只在这时收下团队密钥。",
                'Once your other computer says this one has joined, press "{b}": only then does this computer take the team keys.',
                { b: acceptedLabel },
              )
            : localized("{who} 说你已加入后，再点「{b}」：这台电脑只在这时收下团队密钥。", 'Once {who} says you have joined, press "{b}": only then does this computer take the team keys.', {
                who,
                b: acceptedLabel,
              })}
        </p>
      )}
    </Sheet>
  );
}
