// A new team workspace: its name, the vendor-site team it goes into (when the account has those),
// whether it starts empty or from the personal workspace, and then its recovery code.

import { useCallback, useEffect, useState } from "react";
import { onCoreEvent, rpcCall } from "../client";
import { errorText } from "../i18n/errorText";
import { countNoun } from "../i18n/format";
import { isEnglish, localized } from "../i18n/lang";
import { Button, Field, Segmented, Select, Sheet, TextInput, useDialogAction } from "../kit";
import { loadAll, useAppStore } from "../state/appStore";
import { accountFreshener } from "../state/links";
import { close } from "../state/navigation";
import type { ShownCode } from "./RecoveryViews";
import { SignInRow } from "./SignInRow";

export interface CloudTeam {
  id: string;
  name: string;
  role?: string;
  canManage?: boolean;
  workspaceId?: string | null;
}

export interface CloudTeams {
  teams: CloudTeam[];
  available: boolean;
}

export const NEW_TEAM = "__new__";

/** Teams a new workspace may go into: managed by the user and without a workspace yet. */
export const openTeams = (teams: CloudTeam[]) => teams.filter((t) => t.canManage && !t.workspaceId);

function roleWord(role: string | undefined): string {
  if (role === "owner") return "Owner";
  if (role === "admin") return "Admin";
  return localized("成员", "Member");
}

/** The vendor-site teams of the account, reloaded when the list of workspaces changes or the user comes back from the site. */
function useCloudTeams(wanted: boolean) {
  const [listing, setListing] = useState<CloudTeams | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = useCallback(() => {
    if (!wanted) return;
    setError(null);
    rpcCall<CloudTeams>("sv.teams").then(
      (answer) => setListing({ teams: Array.isArray(answer?.teams) ? answer.teams : [], available: answer?.available === true }),
      (failure) => setError(errorText(failure)),
    );
  }, [wanted]);
  useEffect(() => {
    load();
    const offs = [onCoreEvent("workspaces", load), accountFreshener.onBack((reason) => reason === "return" && load())];
    return () => offs.forEach((off) => off());
  }, [load]);
  return { listing, error, retry: load };
}

export function CreateView({ device, teamId, name: givenName, onBack, onCreated }: { device: string; teamId: string | null; name: string; onBack: () => void; onCreated: (code: ShownCode) => void }) {
  const { app, tree } = useAppStore();
  const signedIn = app?.account?.signedIn === true;
  const cloud = signedIn && app?.account?.svTeams === true;
  const personal = tree?.workspace.kind === "personal";
  const envs = personal ? (tree?.envs ?? []) : [];
  const conns = envs.reduce((n, e) => n + e.connections.length, 0);
  const [name, setName] = useState(givenName);
  const [picked, setPicked] = useState(teamId ?? NEW_TEAM);
  const [from, setFrom] = useState<"empty" | "personal">(personal && envs.length ? "personal" : "empty");
  const { busy, error, run, setError } = useDialogAction();
  const { listing, error: teamsError, retry } = useCloudTeams(cloud);

  const choices = openTeams(listing?.teams ?? []);
  const others = (listing?.teams ?? []).filter((t) => !choices.includes(t));
  const ready = signedIn && !busy && name !== "" && (!cloud || listing?.available === true);
  const create = async () => {
    if (!ready) return;
    const trimmed = name.trim();
    if (!trimmed) return setError(localized("给团队起个名字", "Give the team a name"));
    const target = cloud ? (picked === NEW_TEAM ? { newTeam: true } : { teamId: picked }) : {};
    await run(async () => {
      const made = await rpcCall<{ workspace?: { name?: string }; recoveryCode?: string; copyError?: string }>("ws.createTeam", { name: trimmed, fromPersonal: from === "personal", ...target });
      await loadAll();
      onCreated({ ws: made?.workspace?.name ?? trimmed, code: made?.recoveryCode ?? "", rotated: false, copyError: made?.copyError });
    }, errorText);
  };
  const pick = (id: string) => {
    setPicked(id);
    const team = choices.find((t) => t.id === id);
    if (team && !name.trim()) setName(team.name);
  };
  const counted = isEnglish() ? { envs: countNoun(envs.length, "environment"), conns: countNoun(conns, "connection") } : { envs: `${envs.length} 个环境`, conns: `${conns} 个连接` };

  return (
    <Sheet
      narrow
      className="ws-sheet"
      title={localized("新建团队工作区", "New team workspace")}
      sub={localized(
        "团队共享环境、隧道和连接；权限按「角色 × 环境」分配。配置在你的设备上加密，云端只存密文。",
        'Teams share environments, tunnels and connections, with access set in "Roles × environments". Config is encrypted on your device; the cloud only stores ciphertext.',
      )}
      onClose={close}
      dismissable={name === "" && !busy}
      busy={busy}
      focusMode="field"
      error={error}
      footer={
        <div className="sui-dialog-actions">
          <Button variant="ghost" disabled={busy} onClick={onBack}>
            {localized("返回", "Back")}
          </Button>
          <Button variant="secondary" disabled={busy} onClick={close}>
            {localized("取消", "Cancel")}
          </Button>
          <Button primary busy={busy} disabled={!ready} onClick={() => void create()}>
            {localized("创建团队", "Create team")}
          </Button>
        </div>
      }
    >
      {signedIn ? null : (
        <div className="group">
          <div className="row" data-wrap="">
            <div className="row-main row-hint">{localized("新建团队需要 Solvance 账号（Google 登录）。", "Creating a team needs a Solvance account (Sign in with Google).")}</div>
            <SignInRow />
          </div>
        </div>
      )}
      <Field label={localized("团队名称", "Team name")}>
        <TextInput value={name} onChange={setName} placeholder="Acme" autoFocus aria-label={localized("团队名称", "Team name")} onEnter={() => void create()} />
      </Field>
      {cloud ? (
        <div className="ws-cloud-teams">
          {teamsError ? (
            <p className="sui-error">
              {teamsError}{" "}
              <Button size="sm" variant="link" onClick={retry}>
                {localized("重试", "Retry")}
              </Button>
            </p>
          ) : !listing ? (
            <p className="row-hint">{localized("正在读取你在 Solvance 上的团队…", "Reading your teams on Solvance…")}</p>
          ) : (
            <>
              <Select
                block
                label={localized("放进哪个团队", "Which team")}
                value={picked}
                onChange={pick}
                options={[
                  { value: NEW_TEAM, label: name.trim() ? localized("新团队：{n}", "New team: {n}", { n: name.trim() }) : localized("新团队", "New team") },
                  ...choices.map((t) => ({ value: t.id, label: `${t.name} · ${roleWord(t.role)}` })),
                ]}
              />
              {others.map((t) => (
                <p className="row-hint" key={t.id}>
                  {t.workspaceId
                    ? localized("{n} 已经有 Lanternix 工作区", "{n} already has a Lanternix workspace", { n: t.name })
                    : localized("{n}：只有 Owner 或 Admin 能放工作区进去", "{n}: only its owners and admins can add a workspace", { n: t.name })}
                </p>
              ))}
            </>
          )}
        </div>
      ) : null}
      {/* Not labels: a click on their text would press the first choice. */}
      <div className="sui-field">
        <span className="sui-field-label">{localized("从哪里开始", "Start from")}</span>
        <Segmented
          value={from}
          label={localized("从哪里开始", "Start from")}
          onChange={setFrom}
          options={[
            { value: "empty", label: localized("空白团队", "Empty team") },
            { value: "personal", label: localized("从个人工作区升级", "Upgrade personal workspace"), disabled: !personal },
          ]}
        />
        <span className="sui-field-hint">
          {from === "personal"
            ? localized("带上个人工作区的 {envs}、{conns}：在这台 {device} 上用新的团队密钥重新加密后上传。", "Brings along the personal workspace's {envs} and {conns}: they're re-encrypted with the new team keys on this {device}, then uploaded.", { ...counted, device })
            : localized("从零开始：建好后在左栏添加环境和连接。个人工作区保持不变。", "Start from scratch: add environments and connections in the sidebar once it's created. Your personal workspace stays as it is.")}
        </span>
      </div>
      {personal ? null : <p className="row-hint">{localized("先切到个人工作区，才能把它升级成团队。", "Switch to your personal workspace first to upgrade it to a team.")}</p>}
      <div className="sui-field">
        <span className="sui-field-label">{localized("你的角色", "Your role")}</span>
        <span className="row-title">{localized("Admin（管理成员、角色、环境和连接；对所有环境读写）", "Admin (manages members, roles, environments and connections; read-write everywhere)")}</span>
      </div>
      <p className="row-hint">
        {localized("创建后会显示一次 Admin 恢复码：所有设备都丢失时，用它重新接管团队密钥。", "Once it's created, you'll see the Admin recovery code one time: if every device is lost, it's how you take back the team keys.")}
      </p>
    </Sheet>
  );
}
