// The side sheet where team workspaces are joined, created and recovered: the invitations for
// this account, the 4-digit code of one invitation, a new team, its Admin recovery code shown
// once, and taking the keys back with that code.

import { useEffect, useState } from "react";
import { pageMode, rpcCall } from "../client";
import { errorText } from "../i18n/errorText";
import { formatExpiry } from "../i18n/format";
import { localized, useLanguage } from "../i18n/lang";
import { Button, Sheet, Spinner } from "../kit";
import { invitations, loadInvitations, type Invitation } from "../invites/invites";
import { deviceWordOf, signInAccount } from "../settings/AccountPane";
import { useAppStore } from "../state/appStore";
import { accountFreshener } from "../state/links";
import { close } from "../state/navigation";
import { CreateView } from "./CreateView";
import { PairingView } from "./PairingView";
import { RecoverView, RecoveryCodeView, type ShownCode } from "./RecoveryViews";
import "./teams.css";

export type WorkspaceView = "invites" | "create" | "pairing" | "code" | "recover";

const upperFirst = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

function InvitationItem({ invite, device, busy, onView, onAccept }: { invite: Invitation; device: string; busy: boolean; onView: () => void; onAccept: () => void }) {
  const ws = invite.workspaceName ?? "";
  const expiry = upperFirst(formatExpiry(invite.expiresAt));
  const code = invite.pairingCode?.trim();
  if (invite.kind === "device")
    return (
      <div className="row ws-invite">
        <div className="row-main">
          <div className="row-title">{localized("把这台 {device} 加入 {ws}", "Add this {device} to {ws}", { device, ws })}</div>
          <div className="row-hint">
            {localized("在你已经加入 {ws} 的另一台电脑上输入 4 位码", "Enter the 4-digit code on another computer that's already in {ws}", { ws })} · {expiry}
          </div>
        </div>
        {code ? <span className="ws-code-chip">{code}</span> : <Spinner loading />}
        <Button size="sm" variant="secondary" onClick={onView}>
          {localized("查看", "View")}
        </Button>
      </div>
    );
  const tablet = pageMode.isRemote;
  return (
    <div className="row ws-invite">
      <div className="row-main">
        <div className="row-title">{localized("{ws} 邀请你加入", "{ws} invited you to join", { ws })}</div>
        <div className="row-hint">
          {localized("{who} 邀请你以 {role} 身份加入", "{who} invited you to join as {role}", { who: invite.invitedBy ?? "", role: invite.roleName ?? "" })} · {expiry}
        </div>
      </div>
      {invite.status === "pairing" ? (
        <Button size="sm" variant="secondary" onClick={onView}>
          {localized("查看 4 位码", "View code")}
        </Button>
      ) : (
        <span title={tablet ? localized("接受邀请（这台电脑加入团队）只能在电脑上做", "Accepting an invite (the computer joins the team) is only done on the computer") : undefined}>
          <Button size="sm" busy={busy} disabled={tablet} onClick={onAccept}>
            {localized("接受", "Accept")}
          </Button>
        </span>
      )}
    </div>
  );
}

function InvitesView({ device, onPairing }: { device: string; onPairing: (invite: Invitation) => void }) {
  const list = invitations.use();
  const { app } = useAppStore();
  const signedOut = app?.account?.signedIn === false;
  const [signingIn, setSigningIn] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const [accepting, setAccepting] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void loadInvitations().then(() => live && setLoaded(true));
    return () => {
      live = false;
    };
  }, []);
  const accept = async (invite: Invitation) => {
    setAccepting(invite.id);
    setError(null);
    try {
      const answer = await rpcCall<Invitation>("team.acceptInvite", { inviteId: invite.id });
      onPairing(answer && typeof answer === "object" && "id" in answer ? { ...invite, ...answer } : invite);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setAccepting(null);
    }
  };
  return (
    <Sheet
      narrow
      className="ws-sheet"
      title={localized("给你的邀请", "Invites for you")}
      sub={localized("团队的密钥只交给核对过 4 位码的人：接受后把码告诉邀请你的人。", "A team hands its keys only to whoever checks the 4-digit code: accept, then tell the person who invited you the code.")}
      onClose={close}
      error={error}
      footer={
        <div className="sui-dialog-actions">
          {pageMode.isRemote ? <span className="row-hint">{localized("接受邀请、加入团队：在电脑上做", "Accepting invites and joining teams: on the computer")}</span> : null}
          <Button primary onClick={close}>
            {localized("完成", "Done")}
          </Button>
        </div>
      }
    >
      <div className="group">
        {signedOut && !list.length ? (
          <div className="row">
            <div className="row-main row-hint">{localized("邀请发到你的邮箱：登录 Solvance 账号后才能看到。", "Invites go to your email address: sign in to your Solvance account to see them.")}</div>
            <Button size="sm" busy={signingIn} onClick={() => void signInAccount(setSigningIn, setError)}>
              {localized("登录", "Sign in")}
            </Button>
          </div>
        ) : !loaded && !list.length ? (
          <div className="row row-hint">{localized("载入中…", "Loading…")}</div>
        ) : list.length ? (
          list.map((invite) => <InvitationItem key={invite.id} invite={invite} device={device} busy={accepting === invite.id} onView={() => onPairing(invite)} onAccept={() => void accept(invite)} />)
        ) : (
          <div className="row row-hint">{localized("现在没有给你的邀请。", "No invites for you right now.")}</div>
        )}
      </div>
    </Sheet>
  );
}

export function WorkspaceSheet({ view: opened, teamId, name }: { view: WorkspaceView; teamId?: string | null; name?: string | null }) {
  useLanguage();
  const { app } = useAppStore();
  const device = deviceWordOf(app?.platform);
  const [view, setView] = useState<WorkspaceView>(opened);
  const [invite, setInvite] = useState<Invitation | null>(null);
  const [shown, setShown] = useState<ShownCode | null>(null);
  useEffect(() => {
    accountFreshener.ask("open");
  }, []);
  const toCode = (code: ShownCode) => {
    setShown(code);
    setView("code");
  };
  const toInvites = () => (opened === "invites" ? setView("invites") : close());

  if (view === "pairing" && invite) return <PairingView invite={invite} device={device} onBack={() => setView("invites")} />;
  if (view === "create") return <CreateView device={device} teamId={teamId ?? null} name={name ?? ""} onBack={toInvites} onCreated={toCode} />;
  if (view === "recover") return <RecoverView onRecovered={toCode} />;
  if (view === "code" && shown) return <RecoveryCodeView shown={shown} />;
  return (
    <InvitesView
      device={device}
      onPairing={(next) => {
        setInvite(next);
        setView("pairing");
      }}
    />
  );
}
