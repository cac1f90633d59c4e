// Removing a member: what their role reached and what removal does, then what was re-keyed, the
// new recovery code when an Admin left, and the database passwords they have seen. A removal whose
// new keys the cloud refused stays listed until removing the member again finishes it.

import { useState } from "react";
import { rpcCall } from "../client";
import { errorText } from "../i18n/errorText";
import { joinNames } from "../i18n/format";
import { localized } from "../i18n/lang";
import { Avatar, Button, ConfirmationDialog, CopyButton, Dialog, EnvTag, toast, useDialogAction } from "../kit";
import { sharedWithNobody } from "../invites/RekeyNotice";
import { closeSettings, open } from "../state/navigation";
import type { EnvNode } from "../state/types";
import { roleAccessOf, type Member, type Role } from "./teamRoles";

export interface RemovalResult {
  changePasswordsIn?: { envName: string; connName: string; transferredFrom?: string | null; shareAgain?: boolean | null }[];
  transferred?: number;
  deleted?: number;
  newRecoveryCode?: string | null;
}

/** A removal the core remembers as unfinished (the tree's workspace summary lists them). */
export interface UnfinishedRemoval {
  memberId: string;
  name: string;
}

/** The one sentence of a removal whose new team key the cloud refused. */
export const unfinishedRemovalText = () => localized("移除还没有完成：云端拒绝了新的团队密钥，请再试一次", "The removal hasn't finished because the cloud refused the new team key: try again");

/** The environments a role reaches, protected ones marked with a lock. */
export function reachedEnvs(role: Role | undefined, envs: Pick<EnvNode, "id" | "name" | "protected">[]): string[] {
  return envs.filter((e) => roleAccessOf(role, e.id) !== "none").map((e) => (e.protected ? `${e.name} 🔒` : e.name));
}

/** The copied password list: one line per connection. */
export const passwordList = (result: RemovalResult) => (result.changePasswordsIn ?? []).map((p) => `${p.envName} › ${p.connName}`).join("\n");

export function RemoveMemberDialog({ member, who, role, envs, device, onClose, onRemoved }: { member: Member; who: string; role: Role | undefined; envs: EnvNode[]; device: string; onClose: () => void; onRemoved: () => void }) {
  const { busy, error, run } = useDialogAction();
  const [result, setResult] = useState<RemovalResult | null>(null);
  if (result) return <RemovalResultDialog who={who} result={result} envs={envs} onClose={onClose} />;
  const reached = reachedEnvs(role, envs);
  const remove = () =>
    run(async () => {
      const answer = await rpcCall<RemovalResult>("team.remove", { memberId: member.id });
      onRemoved();
      setResult(answer ?? {});
    }, errorText);
  return (
    <ConfirmationDialog
      narrow
      danger
      className="remove-member-dialog"
      title={localized("移除 {who}？", "Remove {who}?", { who })}
      sub={`${member.email} · ${role?.name ?? ""}`}
      onClose={onClose}
      busy={busy}
      error={error}
      confirmLabel={localized("移除并换钥", "Remove and rekey")}
      onConfirm={() => void remove()}
    >
      <p>
        {reached.length
          ? localized("{who} 的角色能访问 {envs}。", "{who}'s role reaches {envs}.", { who, envs: joinNames(reached) })
          : localized("{who} 的角色不能访问任何环境。", "{who}'s role can't access any environment.", { who })}
      </p>
      <ul className="ws-points">
        <li>{localized("立刻删除服务器上 {who} 的封装钥、共享和成员记录，对方的设备再也同步不到新配置。", "Deletes {who}'s wrapped keys, shares and member record from the server right away; their devices can't sync anything new after that.", { who })}</li>
        <li>{localized("TA 自己共享给所有人的连接转给一位能解密它们的 Admin（换钥后照常可用）；TA 别的连接一并删除。", "Their own connections shared with everyone move to an Admin who can open them (re-keyed, they keep working); the rest of theirs are deleted.")}</li>
        <li>
          {localized(
            "你共享给 TA 的连接在这台 {device} 上换新钥匙，然后列出要改的数据库密码；别人共享给 TA 的，由创建者的电脑自动换钥。",
            "Your connections they could use get new keys on this {device}, then you see the database passwords to change; connections other people shared with them are re-keyed by their creators' computers.",
            { device },
          )}
        </li>
      </ul>
    </ConfirmationDialog>
  );
}

/** An unfinished removal with its sentence; finishing it removes the member again, which picks up where the last attempt stopped. */
export function UnfinishedRemovalRow({ removal, remote, onRemote, onFinished }: { removal: UnfinishedRemoval; remote: boolean; onRemote: (who: string) => void; onFinished: (who: string, result: RemovalResult) => void }) {
  const [busy, setBusy] = useState(false);
  const who = removal.name.trim() || removal.memberId;
  const finish = async () => {
    if (remote) return onRemote(who);
    setBusy(true);
    try {
      onFinished(who, (await rpcCall<RemovalResult>("team.remove", { memberId: removal.memberId })) ?? {});
    } catch (failure) {
      toast("error", errorText(failure));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="row member-row unfinished-removal">
      <Avatar name={who} />
      <div className="row-main">
        <div className="row-title">{who}</div>
        <div className="row-hint">{unfinishedRemovalText()}</div>
      </div>
      <Button size="sm" busy={busy} onClick={() => void finish()}>
        {localized("完成移除", "Finish removal")}
      </Button>
    </div>
  );
}

export function RemovalResultDialog({ who, result, envs, onClose }: { who: string; result: RemovalResult; envs: EnvNode[]; onClose: () => void }) {
  const passwords = result.changePasswordsIn ?? [];
  const own = passwords.filter((p) => !p.transferredFrom).length;
  const moved = passwords.some((p) => p.transferredFrom);
  const updatePassword = (envName: string, connName: string) => {
    const env = envs.find((e) => e.name === envName);
    const conn = env?.connections.find((c) => c.name === connName);
    onClose();
    closeSettings();
    if (env) open({ kind: "connection", envId: env.id, id: conn?.id ?? null });
  };
  return (
    <Dialog
      narrow
      className="removal-result-dialog"
      title={localized("已移除 {who}", "Removed {who}", { who })}
      sub={
        own
          ? localized(
              "你的 {n} 个连接 TA 能用：已换上新钥匙，重新加密后只送到还能用的人那里。别人共享给 TA 的连接，由它们的创建者的电脑自动换钥。",
              "New keys for {n} of your connections they could use, sealed only to whoever still may. Connections other people shared with them are re-keyed by their creators' computers.",
              { n: own },
            )
          : localized("你的连接 TA 都用不了。别人共享给 TA 的连接，由它们的创建者的电脑自动换钥。", "None of your connections reached them. Connections other people shared with them are re-keyed by their creators' computers.")
      }
      onClose={onClose}
      dismissable={false}
      footer={
        <div className="sui-dialog-actions">
          {passwords.length ? <CopyButton text={passwordList(result)} label={localized("复制清单", "Copy list")} /> : null}
          <Button primary onClick={onClose}>
            {localized("完成", "Done")}
          </Button>
        </div>
      }
    >
      {result.transferred || result.deleted ? (
        <p className="row-hint">
          {localized(
            "TA 自己的连接：共享给所有人的 {m} 个转给了一位能解密它们的 Admin（已换钥），其余 {d} 个已删除，共享给的人也不能再用。",
            "Their own connections: {m} shared with everyone moved to an Admin who could open them (re-keyed); the other {d} are deleted and stop working for whoever had them.",
            { m: result.transferred ?? 0, d: result.deleted ?? 0 },
          )}
        </p>
      ) : null}
      {result.newRecoveryCode ? (
        <div className="mg-section">
          <div className="row-title">{localized("新的 Admin 恢复码", "New Admin recovery code")}</div>
          <p className="row-hint">
            {localized(
              "{who} 是 Admin，持有工作区主密钥：主密钥已更换，旧恢复码作废。新恢复码只显示这一次，请离线保存。",
              "{who} was an Admin and held the workspace master key, so the master key has been replaced and the old recovery code no longer works. The new code is shown only this once: keep it somewhere offline.",
              { who },
            )}
          </p>
          <code className="removal-code">{result.newRecoveryCode}</code>
          <CopyButton text={result.newRecoveryCode} label={localized("复制恢复码", "Copy recovery code")} />
        </div>
      ) : null}
      {passwords.length ? (
        <div className="mg-section">
          <div className="row-title">{localized("请修改这些数据库密码", "Change these database passwords")}</div>
          <p className="row-hint">
            {localized(
              "{who} 能用这些连接，见过密码明文。换钥只能挡住以后的同步；改掉数据库密码，旧明文才真正作废。改完在连接设置里更新新密码。",
              "{who} could use these connections and has seen their passwords in plain text. New keys only block future syncs; changing the passwords on the database is what makes the old ones useless. Then update each connection with its new password.",
              { who },
            )}
          </p>
          <div className="group">
            {passwords.map((p) => (
              <div className="row" key={`${p.envName}›${p.connName}`}>
                <EnvTag name={p.envName} protected={envs.some((e) => e.name === p.envName && e.protected)} />
                <div className="row-main">
                  <div className="row-title">{p.connName}</div>
                  {p.transferredFrom ? <div className="row-hint">{localized("从 {who} 转给你", "moved to you from {who}", { who: p.transferredFrom })}</div> : null}
                  {p.shareAgain ? <div className="row-hint">{sharedWithNobody()}</div> : null}
                </div>
                {envs.some((e) => e.name === p.envName) ? (
                  <Button size="sm" variant="secondary" onClick={() => updatePassword(p.envName, p.connName)}>
                    {localized("更新密码…", "Update password…")}
                  </Button>
                ) : null}
              </div>
            ))}
          </div>
          {moved ? <p className="row-hint">{localized("转给你的连接现在只有你能修改；共享给所有人的设置保持不变。", "What moved to you is yours to change now; it stays shared with everyone.")}</p> : null}
        </div>
      ) : null}
    </Dialog>
  );
}
