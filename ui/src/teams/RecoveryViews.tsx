// The Admin recovery code: shown once after a team is made or the code is replaced (the sheet
// stays until the person says it is saved), and typed back in to take over a workspace's keys.

import { useEffect, useState } from "react";
import { rpcCall } from "../client";
import { errorText } from "../i18n/errorText";
import { countNoun } from "../i18n/format";
import { isEnglish, localized } from "../i18n/lang";
import { Button, CopyButton, Field, Select, Sheet, TextInput, useDialogAction } from "../kit";
import { loadAll } from "../state/appStore";
import { close } from "../state/navigation";
import { switchWorkspace } from "../tabs/tabStore";
import { printRecoveryCode, RECOVERY_MIN_CHARS, RECOVERY_PLACEHOLDER, recoveryChars, recoveryGroups } from "./recoveryCode";

export interface ShownCode {
  ws: string;
  code: string;
  rotated: boolean;
  /** Why some Personal connections were not copied into the new team. */
  copyError?: string;
}

/** The recovery code shown once, with copy and print; not closed until the person ticks that it is saved. */
export function RecoveryCodeBody({ shown }: { shown: ShownCode }) {
  const { ws, code, rotated, copyError } = shown;
  return (
    <>
      {copyError ? (
        <p className="sui-error" role="alert">
          {localized("有些连接没有复制进 {ws}：{m}。它们还在你的个人工作区里，可以之后再复制。", "Some connections weren't copied into {ws}: {m}. They're still in your Personal workspace, so you can copy them later.", { ws, m: copyError })}
        </p>
      ) : null}
      <div className="ws-recovery-code">
        <code>{code}</code>
        <div className="row-actions">
          <CopyButton text={code} />
          <Button size="sm" variant="secondary" icon="page" onClick={() => printRecoveryCode(ws, code)}>
            {localized("打印", "Print")}
          </Button>
        </div>
      </div>
      <ul className="ws-points">
        <li>
          {localized("所有设备都丢失时，在新设备上用它重新接管 {ws} 的工作区密钥，之后会换一个新的恢复码。", "If every device is lost, use it on a new device to take back the workspace keys for {ws}; you'll then get a new recovery code.", { ws })}
        </li>
        <li>{localized("普通成员不需要恢复码：丢了设备，Admin 重新配对就行。", "Regular members don't need a recovery code: if they lose a device, an Admin just pairs them again.")}</li>
        <li>
          {localized("建议打印出来放在安全的地方，或者存进密码管理器。", "Print it and keep it somewhere safe, or store it in a password manager.")}
          {rotated ? localized("旧的恢复码已经作废。", " The old recovery code no longer works.") : ""}
        </li>
      </ul>
    </>
  );
}

export function RecoveryCodeView({ shown, onDone = close }: { shown: ShownCode; onDone?: () => void }) {
  const [saved, setSaved] = useState(false);
  return (
    <Sheet
      narrow
      className="ws-sheet"
      title={shown.rotated ? localized("{ws} 的新恢复码", "New recovery code for {ws}", { ws: shown.ws }) : localized("{ws} 已创建 · 保存 Admin 恢复码", "{ws} created · Save the Admin recovery code", { ws: shown.ws })}
      sub={localized("只显示这一次。Lanternix 和 Solvance 都不保存它，丢了找不回来。", "Shown only this once. Neither Lanternix nor Solvance keeps a copy, so a lost code can't be recovered.")}
      onClose={onDone}
      dismissable={saved}
      footer={
        <div className="sui-dialog-actions">
          <label className="ws-saved">
            <input type="checkbox" checked={saved} onChange={(e) => setSaved(e.target.checked)} />
            {localized("我已经把恢复码保存在安全的地方", "I've saved the recovery code somewhere safe")}
          </label>
          <Button primary disabled={!saved} onClick={onDone}>
            {localized("完成", "Done")}
          </Button>
        </div>
      }
    >
      <RecoveryCodeBody shown={shown} />
    </Sheet>
  );
}

interface TeamSpace {
  id: string;
  name: string;
  kind: string;
  memberCount?: number;
}

export function RecoverView({ onRecovered }: { onRecovered: (code: ShownCode) => void }) {
  const [spaces, setSpaces] = useState<TeamSpace[] | null>(null);
  const [wsId, setWsId] = useState("");
  const [typed, setTyped] = useState("");
  const { busy, error, run, setError } = useDialogAction();
  useEffect(() => {
    rpcCall<TeamSpace[]>("ws.list").then(
      (list) => {
        const teams = (Array.isArray(list) ? list : []).filter((w) => w.kind === "team");
        setSpaces(teams);
        setWsId((old) => old || teams[0]?.id || "");
      },
      (failure) => {
        setSpaces([]);
        setError(errorText(failure));
      },
    );
  }, []);
  const chars = recoveryChars(typed);
  const ready = wsId !== "" && chars.length >= RECOVERY_MIN_CHARS && !busy;
  const takeOver = () => {
    if (!ready) return;
    void run(async () => {
      const taken = await rpcCall<{ id?: string; name?: string; newRecoveryCode?: string }>("team.recovery.use", { workspaceId: wsId, code: recoveryGroups(chars) });
      const id = taken?.id ?? wsId;
      await switchWorkspace(id);
      await loadAll();
      // The core may already have replaced the code while taking over; a second rotation would only throw that one away.
      const fresh = taken?.newRecoveryCode ?? (await rpcCall<{ recoveryCode?: string }>("team.recovery.rotate"))?.recoveryCode ?? "";
      onRecovered({ ws: taken?.name ?? spaces?.find((w) => w.id === id)?.name ?? "", code: fresh, rotated: true });
    }, errorText);
  };
  const label = (w: TeamSpace) => `${w.name} · ${isEnglish() ? countNoun(w.memberCount ?? 0, "member") : `${w.memberCount ?? 0} 位成员`}`;
  return (
    <Sheet
      narrow
      className="ws-sheet"
      title={localized("用恢复码接管工作区", "Take over with the recovery code")}
      sub={localized(
        "只有 Admin 需要：所有设备都丢失时，用创建团队时保存的恢复码重新接管工作区密钥。接管后会生成新的恢复码，旧的作废。",
        "Admins only: if every device is lost, use the recovery code you saved when creating the team to take back the workspace keys. A new recovery code is then generated and the old one stops working.",
      )}
      onClose={close}
      dismissable={typed === "" && !busy}
      busy={busy}
      focusMode="field"
      error={error}
      footer={
        <div className="sui-dialog-actions">
          <Button variant="secondary" disabled={busy} onClick={close}>
            {localized("取消", "Cancel")}
          </Button>
          <Button primary busy={busy} disabled={!ready} onClick={takeOver}>
            {localized("接管", "Take over")}
          </Button>
        </div>
      }
    >
      <Field label={localized("工作区", "Workspace")}>
        {spaces === null ? (
          <span className="row-hint">{localized("载入中…", "Loading…")}</span>
        ) : spaces.length ? (
          <Select block label={localized("工作区", "Workspace")} value={wsId} onChange={setWsId} options={spaces.map((w) => ({ value: w.id, label: label(w) }))} />
        ) : (
          <span className="row-hint">{localized("这个账号没有团队工作区。恢复码只对你是 Admin 的团队有用。", "This account has no team workspaces. Recovery codes only work for teams where you're an Admin.")}</span>
        )}
      </Field>
      <Field label={localized("恢复码", "Recovery code")}>
        <TextInput mono value={typed} onChange={(text) => setTyped(text.toUpperCase())} placeholder={RECOVERY_PLACEHOLDER} autoFocus aria-label={localized("恢复码", "Recovery code")} onEnter={takeOver} spellCheck={false} autoComplete="off" />
      </Field>
      <p className="row-hint">
        {localized("普通成员丢了设备不需要恢复码：请 Admin 在「团队 → 成员」里重新配对。", 'Regular members who lose a device don\'t need a recovery code: ask an Admin to pair you again in "Team → Members".')}
      </p>
    </Sheet>
  );
}
