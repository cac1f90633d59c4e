// The members of a team workspace: who waits for an Admin to check their 4-digit code, the
// members with their roles, the open invitations, role changes, new invitations, removals and
// the review of access changed in the cloud.

import { useCallback, useEffect, useState } from "react";
import { onCoreEvent, pageMode, rpcCall } from "../client";
import { errorText } from "../i18n/errorText";
import { countNoun, formatExpiry, formatLastSeen, joinNames } from "../i18n/format";
import { isEnglish, localized, useLanguage } from "../i18n/lang";
import { Avatar, Button, ConfirmButton, Dialog, Field, Pill, RefusedHere, Select, TextInput, toast } from "../kit";
import { CodeInput, isFullCode } from "../invites/CodeInput";
import { loadAll, useAppStore } from "../state/appStore";
import { open, settings } from "../state/navigation";
import type { EnvNode } from "../state/types";
import { deviceWordOf } from "./AccountPane";
import { ComputerOnlyNotice } from "./ComputerOnlyNotice";
import { PolicyBanner } from "./PolicyReview";
import { RemovalResultDialog, RemoveMemberDialog, UnfinishedRemovalRow, type RemovalResult } from "./RemoveMember";
import { passes, useTabletControls, type FieldLimit, type Refusal } from "../tablet/tabletControls";
import { narrows, roleAccessOf, type Member, type Role } from "./teamRoles";

/** The e-mail check of the invite dialog: one at sign, a dot after it, no blanks. */
export const emailLooksRight = (text: string) => /^[^\s@]+@(?=[^\s@]*\.)[^\s@]+$/.test(text.trim());

/** The role of a new invitation: "Developer", else the first role not built in, else the first. */
export const defaultRole = (roles: Role[]) => roles.find((r) => r.name === "Developer") ?? roles.find((r) => !r.builtin) ?? roles[0];

/** What a role reaches, in words. */
export function accessText(role: Role | undefined, envs: Pick<EnvNode, "id" | "name">[]): string {
  const write = envs.filter((e) => roleAccessOf(role, e.id) === "write").map((e) => e.name);
  const read = envs.filter((e) => roleAccessOf(role, e.id) === "read").map((e) => e.name);
  const parts = [
    write.length ? localized("{envs} 的读写权限", "read-write access to {envs}", { envs: joinNames(write) }) : null,
    read.length ? localized("{envs} 的只读权限", "read-only access to {envs}", { envs: joinNames(read) }) : null,
  ].filter((p): p is string => p !== null);
  if (!parts.length) return localized("暂时看不到任何环境", "no access to any environment yet");
  return parts.length === 2 ? localized("{a}，以及 {b}", "{a}, and {b}", { a: parts[0]!, b: parts[1]! }) : parts[0]!;
}

let inviteOnOpen = false;

/** Opens the members pane with the invite dialog already open. */
export function openInviteDialog(): void {
  inviteOnOpen = true;
  settings("members");
}

function takeInviteOnOpen(): boolean {
  const asked = inviteOnOpen;
  inviteOnOpen = false;
  return asked;
}

const who = (m: Member) => m.name?.trim() || m.email;
const firstName = (m: Member) => who(m).split(/[\s@]/)[0] || who(m);

/** "3 computers", "3 台电脑". */
function deviceCount(count: number, device: string): string {
  return isEnglish() ? countNoun(count, device) : `${count} 台${device}`;
}

/** Why some of a member's devices get no keys: this computer confirmed them before it recorded whose they are. */
function unconfirmedLine(count: number, device: string): string {
  const devices = deviceCount(count, device);
  return localized(
    "{devices}是旧版本确认的，这台电脑无法确定属于谁：重新确认之前，它们收不到任何密钥",
    "{devices} confirmed by an older version can't be tied to this member here and get no keys until confirmed again",
    { devices },
  );
}

/** Asks for a pairing of this computer, whose 4-digit code an Admin enters so that their computer ties this one to you. */
function ConfirmAgainButton() {
  const [busy, setBusy] = useState(false);
  const ask = async () => {
    setBusy(true);
    try {
      await rpcCall("team.askConfirmation");
      toast("ok", () => localized("已请求确认：请 Admin 输入这台电脑显示的 4 位码", "Asked: have an Admin enter the 4-digit code this computer shows"));
      open({ kind: "workspace", view: "invites" });
    } catch (failure) {
      toast("error", errorText(failure));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Button size="sm" variant="ghost" busy={busy} onClick={() => void ask()}>
      {localized("请 Admin 重新确认这台电脑", "Ask an Admin to confirm this computer again")}
    </Button>
  );
}

/** A member's role; `computerOnly` when roles are assigned on the computer only (on a tablet). */
function RoleSelect({ member, roles, disabled, title, computerOnly, onChange }: { member: Member; roles: Role[]; disabled: boolean; title?: string; computerOnly: Refusal | null; onChange: (roleId: string) => void }) {
  return (
    <span title={computerOnly?.message ?? title}>
      <Select size="sm" label={localized("{who} 的角色", "{who}'s role", { who: who(member) })} value={member.roleId} disabled={disabled || computerOnly !== null} options={roles.map((r) => ({ value: r.id, label: r.name }))} onChange={onChange} />
    </span>
  );
}

/** `roleLimit`: the roles an invitation may name from here (on a tablet, any but the Admin's). */
function InviteDialog({ roles, envs, roleLimit, onClose, onInvited }: { roles: Role[]; envs: EnvNode[]; roleLimit: FieldLimit | null; onClose: () => void; onInvited: (m: Member) => void }) {
  const offered = roles.filter((r) => passes(roleLimit, r.id));
  const [email, setEmail] = useState("");
  const [picked, setRoleId] = useState<string | null>(null);
  // Until the person picks one, the default among the roles offered (which may arrive later).
  const roleId = picked ?? defaultRole(offered)?.id ?? "";
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const role = offered.find((r) => r.id === roleId);
  const invalid = email.trim() !== "" && !emailLooksRight(email);
  const send = async () => {
    if (busy || !role) return;
    if (!emailLooksRight(email)) return setError(localized("邮箱格式不对", "That doesn't look like an email address"));
    setBusy(true);
    setError(null);
    const address = email.trim().toLowerCase();
    try {
      const invited = await rpcCall<Member>("team.invite", { email: address, roleId });
      toast("ok", () => localized("已邀请 {email}：对方用这个邮箱登录 Lanternix 就能看到", "Invited {email}. They'll see it when they sign in to Lanternix with this email", { email: address }));
      onInvited(invited);
      onClose();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      title={localized("邀请成员", "Invite member")}
      sub={localized("对方用这个邮箱的 Google 账号登录 Lanternix 就能看到邀请。", "They'll see the invite when they sign in to Lanternix with this email's Google account.")}
      onClose={onClose}
      dismissable={email === "" && !busy}
      busy={busy}
      focusMode="field"
      className="invite-dialog"
      error={error}
      footer={
        <div className="sui-dialog-actions">
          <Button variant="secondary" disabled={busy} onClick={onClose}>
            {localized("取消", "Cancel")}
          </Button>
          <Button primary busy={busy} disabled={!role || !emailLooksRight(email)} onClick={() => void send()}>
            {localized("发送邀请", "Send invite")}
          </Button>
        </div>
      }
    >
      <Field label={localized("邮箱", "Email")}>
        <TextInput value={email} onChange={setEmail} invalid={invalid} placeholder="name@company.com" autoFocus aria-label={localized("邮箱", "Email")} onEnter={() => void send()} />
      </Field>
      <Field
        label={localized("角色", "Role")}
        hint={
          role
            ? `${localized("{role}：{access}", "{role}: {access}", { role: role.name, access: accessText(role, envs) })}${role.export ? localized("；可以导出数据", "; can export data") : ""}`
            : undefined
        }
      >
        <Select value={roleId} label={localized("角色", "Role")} options={roles.map((r) => ({ value: r.id, label: r.name, disabled: !passes(roleLimit, r.id) }))} onChange={setRoleId} />
      </Field>
      {roleLimit && offered.length < roles.length ? (
        <p className="on-computer">
          {localized("{roles}：{why}", "{roles}: {why}", { roles: joinNames(roles.filter((r) => !passes(roleLimit, r.id)).map((r) => r.name)), why: roleLimit.message })}
        </p>
      ) : null}
      <ol className="invite-steps">
        <li>{localized("对方登录后接受邀请，屏幕上出现一个 4 位数", "They sign in and accept; a 4-digit number appears on their screen")}</li>
        <li>{localized("对方把数字读给你（打电话或当面），你在「需要你处理」里输入核对", 'They read the number to you (by phone or in person) and you enter it under "Needs your action"')}</li>
        <li>{localized("一致后，这台设备把对方有权拿的环境密钥封装给对方——服务器全程只见密文", "If it matches, this device seals the keys to their environments so that only they can open them. The server only ever sees ciphertext")}</li>
      </ol>
      <p className="row-hint">{localized("邀请只能用一次，24 小时内有效。", "The invite works once and is valid for 24 hours.")}</p>
    </Dialog>
  );
}

function CodeCheckDialog({ member, role, envs, onClose, onJoined, onRevoked }: { member: Member; role: Role | undefined; envs: EnvNode[]; onClose: () => void; onJoined: (m: Member) => void; onRevoked: () => void }) {
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const first = firstName(member);
  const known = member.pairingCode?.trim() || null;
  const mismatch = isFullCode(code) && known !== null && code !== known;
  const confirm = async () => {
    if (!isFullCode(code) || mismatch || busy) return;
    setBusy(true);
    setError(null);
    try {
      const joined = await rpcCall<Member>("team.confirmPairing", { memberId: member.id, code });
      toast("ok", () => localized("{who} 已加入，密钥已封装给对方", "{who} has joined and received the keys", { who: who(member) }));
      onJoined(joined && typeof joined === "object" && "id" in joined ? joined : { ...member, status: "active" });
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };
  const revoke = async () => {
    setBusy(true);
    try {
      await rpcCall("team.cancelInvite", { memberId: member.id });
      toast("info", () => localized("已撤回 {who} 的邀请：需要的话重新邀请", "Revoked {who}'s invite. Invite them again if needed", { who: who(member) }));
      onRevoked();
    } catch (failure) {
      setError(errorText(failure));
      setBusy(false);
    }
  };
  return (
    <Dialog
      title={localized("确认 {who} 加入", "Confirm {who}", { who: who(member) })}
      sub={localized(
        "请 {first} 把屏幕上的 4 位数读给你（打电话或当面都行），在下面输入。数字一致，配置的密钥才只交给 {first} 本人，服务器没法冒充。",
        "Ask {first} to read you the 4-digit number on their screen (by phone or in person) and enter it below. Only if the numbers match do the keys go to {first} and no one else; the server can't pose as them.",
        { first },
      )}
      onClose={onClose}
      dismissable={code === "" && !busy}
      busy={busy}
      narrow
      focusMode="field"
      className="member-code-dialog"
      footer={
        <div className="sui-dialog-actions">
          <ConfirmButton label={localized("不一致", "Doesn't match")} confirmLabel={localized("撤回这次邀请？", "Revoke this invite?")} busy={busy} onConfirm={() => void revoke()} />
          <Button primary busy={busy} disabled={!isFullCode(code) || mismatch} onClick={() => void confirm()}>
            {localized("一致，加入", "Matches, add")}
          </Button>
        </div>
      }
    >
      <CodeInput
        value={code}
        onChange={(next) => {
          setCode(next);
          setError(null);
        }}
        onEnter={() => void confirm()}
        invalid={mismatch}
      />
      {mismatch ? (
        <p className="sui-error">{localized("和 {first} 设备上算出来的不一致：不要加入。撤回邀请，重新邀请一次。", "Doesn't match the number on {first}'s device: don't add them. Revoke the invite and invite them again.", { first })}</p>
      ) : error ? (
        <p className="sui-error">{error}</p>
      ) : (
        <p className="row-hint">
          {localized("确认后，{first} 按 {role} 角色拿到 {access}", "Once confirmed, {first} joins as {role} with {access}", { first, role: role?.name ?? localized("所选", "the selected role"), access: accessText(role, envs) })}
        </p>
      )}
    </Dialog>
  );
}

export function MembersPane() {
  useLanguage();
  const { app, tree } = useAppStore();
  const ws = tree?.workspace;
  const envs = tree?.envs ?? [];
  const admin = ws?.isAdmin === true;
  const device = deviceWordOf(app?.platform);
  const controls = useTabletControls(ws?.id);
  const roleChange = controls.refused("team.setRole");
  const cancelRefusal = controls.refused("team.cancelInvite");
  const [members, setMembers] = useState<Member[] | null>(null);
  const [roles, setRoles] = useState<Role[]>([]);
  const [inviting, setInviting] = useState(takeInviteOnOpen);
  const [checking, setChecking] = useState<string | null>(null);
  // The member, not the id: the result dialog stays after the member leaves the list.
  const [removed, setRemoving] = useState<Member | null>(null);
  // Kept here, not in the row: the row leaves once the tree no longer lists the removal.
  const [finished, setFinished] = useState<{ who: string; result: RemovalResult } | null>(null);
  const [finishingRemote, setFinishingRemote] = useState<string | null>(null);
  const load = useCallback(() => {
    rpcCall<Member[]>("team.members").then((list) => setMembers(Array.isArray(list) ? list : []), () => setMembers((old) => old ?? []));
    rpcCall<Role[]>("team.roles").then((list) => setRoles(Array.isArray(list) ? list : []), () => undefined);
  }, []);
  useEffect(() => {
    load();
    const timer = setInterval(load, 15_000);
    const off = onCoreEvent("workspace", load);
    return () => {
      clearInterval(timer);
      off();
    };
  }, [load]);
  if (!ws) return null;

  const roleOf = (id: string) => roles.find((r) => r.id === id);
  const replace = (next: Member) => setMembers((old) => (old ?? []).map((m) => (m.id === next.id ? next : m)));
  const drop = (id: string) => setMembers((old) => (old ?? []).filter((m) => m.id !== id));
  const setRole = async (member: Member, roleId: string) => {
    if (roleId === member.roleId) return;
    const before = roleOf(member.roleId);
    const next = roleOf(roleId);
    replace({ ...member, roleId });
    try {
      await rpcCall("team.setRole", { memberId: member.id, roleId });
      const rekeyed = member.status === "active" && narrows(before, next, envs.map((e) => e.id));
      toast("ok", () => `${localized("{who} 改为 {role}", "{who} is now {role}", { who: who(member), role: next?.name ?? roleId })}${rekeyed ? localized("：收回的环境已换新密钥", ". Revoked environments got new keys") : ""}`);
    } catch (failure) {
      replace(member);
      toast("error", errorText(failure));
    }
  };

  const list = members ?? [];
  const pairing = list.filter((m) => m.status === "pairing");
  const active = list.filter((m) => m.status === "active");
  const invited = list.filter((m) => m.status === "invited");
  const checked = checking ? list.find((m) => m.id === checking) : undefined;
  const unfinished = admin ? (ws.unfinishedRemovals ?? []) : [];
  const pending = <Pill tone="warning">{localized("待确认", "Pending")}</Pill>;
  const memberCount = isEnglish() ? countNoun(active.length, "member") : `${active.length} 位成员`;
  const envCount = isEnglish() ? countNoun(envs.length, "environment") : `${envs.length} 个环境`;

  return (
    <div className="mg-pane members-pane">
      <div className="mg-head">
        <span className="row-title">{`${ws.name} · ${memberCount} · ${envCount}`}</span>
        {admin ? (
          <Button size="sm" onClick={() => setInviting(true)}>
            {localized("邀请成员…", "Invite member…")}
          </Button>
        ) : null}
      </div>
      <PolicyBanner admin={admin} device={device} onConfirmed={load} />
      {admin && (pairing.length || unfinished.length) ? (
        <div className="mg-section">
          <div className="mg-head row-title">{localized("需要你处理", "Needs your action")}</div>
          <div className="group">
            {unfinished.map((r) => (
              <UnfinishedRemovalRow
                key={r.memberId}
                removal={r}
                remote={pageMode.isRemote}
                onRemote={setFinishingRemote}
                onFinished={(who, result) => {
                  setFinished({ who, result });
                  void loadAll();
                }}
              />
            ))}
            {pairing.map((m) => (
              <div className="row member-row" key={m.id}>
                <Avatar name={who(m)} />
                <div className="row-main">
                  <div className="row-title">{who(m)}</div>
                  <div className="row-hint">
                    {m.email} · {localized("已接受邀请，等你确认", "Accepted, waiting for you to confirm")} · {formatExpiry(m.expiresAt)}
                  </div>
                </div>
                {pending}
                <RoleSelect member={m} roles={roles} disabled={false} computerOnly={roleChange} onChange={(id) => void setRole(m, id)} />
                <Button size="sm" onClick={() => setChecking(m.id)}>
                  {localized("核对 4 位码…", "Verify code…")}
                </Button>
              </div>
            ))}
          </div>
        </div>
      ) : null}
      <div className="mg-section">
        <div className="mg-head row-title">{localized("成员", "Members")}</div>
        <div className="group">
          {members === null ? <div className="row row-hint">{localized("载入中…", "Loading…")}</div> : null}
          {[...active, ...(admin ? [] : pairing)].map((m) => (
            <div className="row member-row" key={m.id}>
              <Avatar name={who(m)} />
              <div className="row-main">
                <div className="row-title">
                  {who(m)} {m.isMe ? <Pill tone="brand">{localized("你", "You")}</Pill> : null}
                </div>
                <div className="row-hint">
                  {m.email} ·{" "}
                  {m.status === "pairing"
                    ? localized("等 Admin 确认", "Waiting for an Admin to confirm")
                    : m.isMe
                      ? deviceCount(m.devices ?? 0, device)
                      : localized("最近活跃 {when}", "Last active {when}", { when: formatLastSeen(m.lastSeenAt) })}
                </div>
                {admin && m.devicesToConfirm ? <div className="row-hint slot-bad">{unconfirmedLine(m.devicesToConfirm, device)}</div> : null}
              </div>
              {m.status === "pairing" ? (
                <>
                  {pending}
                  <span className="row-hint">{roleOf(m.roleId)?.name ?? ""}</span>
                </>
              ) : (
                <>
                  {m.isMe && !pageMode.isRemote ? <ConfirmAgainButton /> : null}
                  {admin && !m.isMe ? (
                    <Button size="sm" variant="ghost" onClick={() => setRemoving(m)}>
                      {localized("移除", "Remove")}
                    </Button>
                  ) : null}
                  <RoleSelect
                    member={m}
                    roles={roles}
                    disabled={!admin || m.isMe === true}
                    computerOnly={admin && !m.isMe ? roleChange : null}
                    title={m.isMe ? localized("不能改自己的角色", "You can't change your own role") : undefined}
                    onChange={(id) => void setRole(m, id)}
                  />
                </>
              )}
            </div>
          ))}
        </div>
      </div>
      {invited.length ? (
        <div className="mg-section">
          <div className="mg-head row-title">{localized("已邀请", "Invited")}</div>
          <div className="group">
            {invited.map((m) => (
              <div className="row member-row" key={m.id}>
                <div className="row-main">
                  <div className="row-title">{m.email}</div>
                  <div className="row-hint">
                    {localized("用这个邮箱的 Google 账号登录 Lanternix 即可看到邀请", "They'll see it once they sign in to Lanternix with this Google account")} · {formatExpiry(m.expiresAt)}
                  </div>
                </div>
                <RoleSelect member={m} roles={roles} disabled={!admin} computerOnly={admin ? roleChange : null} onChange={(id) => void setRole(m, id)} />
                {admin && cancelRefusal ? (
                  <RefusedHere label={localized("撤回", "Revoke")} message={cancelRefusal.message} />
                ) : admin ? (
                  <ConfirmButton
                    label={localized("撤回", "Revoke")}
                    confirmLabel={localized("确认撤回？", "Revoke invite?")}
                    onConfirm={() =>
                      void rpcCall("team.cancelInvite", { memberId: m.id }).then(
                        () => {
                          drop(m.id);
                          toast("ok", () => localized("已撤回给 {email} 的邀请", "Revoked the invite for {email}", { email: m.email }));
                        },
                        (failure) => toast("error", errorText(failure)),
                      )
                    }
                  />
                ) : null}
              </div>
            ))}
          </div>
        </div>
      ) : null}
      <p className="row-hint">
        {localized(
          "移除成员后，对方能访问的环境会自动换新密钥。Lanternix 还会提醒你修改这些环境的数据库密码——对方见过明文，改密码才是真正收回权限。",
          "Removing a member automatically gives every environment they could access new keys. Lanternix also reminds you to change those database passwords: they have seen them in plain text, so only a new password truly takes their access away.",
        )}
      </p>
      {inviting ? <InviteDialog roles={roles} envs={envs} roleLimit={controls.limit("team.invite", "roleId")} onClose={() => setInviting(false)} onInvited={(m) => setMembers((old) => [...(old ?? []), m])} /> : null}
      {checked && pageMode.isRemote ? <ComputerOnlyNotice title={localized("确认 {who} 加入", "Confirm {who}", { who: who(checked) })} onClose={() => setChecking(null)} /> : null}
      {finished ? <RemovalResultDialog who={finished.who} result={finished.result} envs={envs} onClose={() => setFinished(null)} /> : null}
      {finishingRemote ? <ComputerOnlyNotice title={localized("移除 {who}？", "Remove {who}?", { who: finishingRemote })} onClose={() => setFinishingRemote(null)} /> : null}
      {removed && pageMode.isRemote ? <ComputerOnlyNotice title={localized("移除 {who}？", "Remove {who}?", { who: who(removed) })} onClose={() => setRemoving(null)} /> : null}
      {removed && !pageMode.isRemote ? (
        <RemoveMemberDialog member={removed} who={who(removed)} role={roleOf(removed.roleId)} envs={envs} device={device} onClose={() => setRemoving(null)} onRemoved={() => drop(removed.id)} />
      ) : null}
      {checked && !pageMode.isRemote ? (
        <CodeCheckDialog
          member={checked}
          role={roleOf(checked.roleId)}
          envs={envs}
          onClose={() => setChecking(null)}
          onJoined={(m) => {
            replace(m);
            setChecking(null);
          }}
          onRevoked={() => {
            drop(checked.id);
            setChecking(null);
          }}
        />
      ) : null}
    </div>
  );
}
