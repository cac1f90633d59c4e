// The Claude accounts of each space (personal or team): status, sign-in through the terminal
// with its waiting, sign-out, and the add, rename and remove dialogs.

import { useEffect, useState } from "react";
import { onCoreEvent, pageMode, rpcCall, toCallError } from "../client";
import { errorText } from "../i18n/errorText";
import { localized } from "../i18n/lang";
import { Button, ConfirmButton, contextMenu, Dialog, Dot, Field, IconButton, Pill, Switch, TextInput, toast, useDialogAction } from "../kit";
import { setPrefs, useAppStore } from "../state/appStore";
import { setAddAccountHandler, signIn, signInWaits, stopWaiting } from "../agent/ModelMenu";
import { accountWho, currentChoice, domainWarning, loadModelList, type ClaudeAccount } from "../agent/models";
import { smallStore } from "../state/smallStore";

interface Space {
  key: string;
  kind: "personal" | "team";
  name: string;
  current?: boolean;
  workspaceId?: string;
  accounts: ClaudeAccount[];
}

interface Overview {
  spaces: Space[];
  warnings: string[];
  signedIn?: boolean;
}

type DialogState =
  | { kind: "add"; space: Space; select: boolean }
  | { kind: "rename"; account: ClaudeAccount }
  | { kind: "remove"; account: ClaudeAccount }
  | null;

const dialog = smallStore<DialogState>(null);
const accountsTick = smallStore(0);

/** Opens the add dialog for a space (the model menu's "Add Claude account…"). */
export function openAddAccount(space: { kind: "personal" | "team"; name: string; workspaceId?: string }, select: boolean): void {
  dialog.set({ kind: "add", space: { key: space.workspaceId ?? space.kind, accounts: [], ...space }, select });
}

setAddAccountHandler(openAddAccount);

const describe = (e: unknown) => errorText(toCallError(e));

const statusLine = (a: ClaudeAccount) => (a.loggedIn ? localized("Claude：{who}", "Claude: {who}", { who: accountWho(a) || localized("已登录", "signed in") }) : localized("Claude：没登录", "Claude: not signed in"));

function description(a: ClaudeAccount, spaceName: string): string {
  const d = a.folder ?? a.configDir ?? "";
  if (a.kind === "usual") return a.loggedIn ? localized("这台电脑平时的 Claude Code 登录 · 要退出请在 Claude Code 里退出", "This computer's usual Claude Code login · sign out of it in Claude Code") : localized("这台电脑平时的 Claude Code 登录", "This computer's usual Claude Code login");
  if (a.kind === "team") return localized("{n} 的第一个 Claude 账号 · {d}", "{n}'s first Claude account · {d}", { n: spaceName, d });
  return d;
}

function AccountRow({ a, space, reload }: { a: ClaudeAccount; space: Space; reload: () => void }) {
  const waits = signInWaits.use();
  const waiting = waits.has(a.id);
  const tablet = pageMode.isRemote;
  const start = () => void signIn(a).then(() => reload());
  return (
    <div className="row">
      <Dot tone={a.loggedIn ? "on" : undefined} />
      <div className="row-text" style={{ flex: 1 }}>
        <div className="row-title">{a.label} <span className="row-hint">{statusLine(a)}</span></div>
        <p className="row-hint">{description(a, space.name)}</p>
        {a.domainMismatch ? <p className="row-hint warn">{domainWarning(space.name, a.expectedDomains ?? [], a.email ?? "")}</p> : null}
        {(a.warnings ?? []).map((w, i) => <p key={i} className="row-hint warn">{w}</p>)}
        {waiting ? <p className="row-hint">{localized("等你在终端里完成登录…", "Waiting for you to finish signing in in Terminal…")}</p> : null}
      </div>
      <div className="row-actions">
        {tablet ? (
          !a.loggedIn ? <Button size="sm" variant="secondary" onClick={start}>{localized("在电脑上登录", "Sign in on the computer")}</Button> : null
        ) : waiting ? (
          <Button size="sm" variant="secondary" onClick={() => stopWaiting(a.id)}>{localized("不等了", "Stop waiting")}</Button>
        ) : a.loggedIn ? (
          <>
            <Button size="sm" variant="secondary" onClick={start}>{localized("重新登录", "Sign in again")}</Button>
            {a.kind !== "usual" ? (
              <ConfirmButton
                label={localized("退出", "Sign out")}
                confirmLabel={localized("确认退出？", "Sign out?")}
                onConfirm={() =>
                  void rpcCall("accounts.signOut", { account: a.id })
                    .then(() => (toast("ok", () => localized("Claude 账号「{n}」已退出", "Signed out of {n}", { n: a.label })), reload()))
                    .catch((e) => toast("error", toCallError(e).message))
                }
              />
            ) : null}
          </>
        ) : (
          <Button size="sm" onClick={start}>{localized("登录", "Sign in")}</Button>
        )}
        {a.kind === "added" ? (
          <IconButton
            icon="more"
            size="sm"
            label={localized("更多", "More")}
            onClick={(e) =>
              contextMenu(e.currentTarget, [
                { label: localized("改名…", "Rename…"), action: () => dialog.set({ kind: "rename", account: a }) },
                ...(tablet ? [] : [{ label: localized("移除…", "Remove…"), danger: true, action: () => dialog.set({ kind: "remove", account: a }) }]),
              ])
            }
          />
        ) : null}
      </div>
    </div>
  );
}

export function ClaudeAccountsPane() {
  const { app } = useAppStore();
  const [overview, setOverview] = useState<Overview | null>(null);
  const [all, setAll] = useState(false);
  const tick = accountsTick.use();
  const load = () => {
    rpcCall<Overview>("accounts.list", {})
      .then((o) => setOverview({ spaces: Array.isArray(o?.spaces) ? o.spaces : [], warnings: o?.warnings ?? [], signedIn: o?.signedIn }))
      .catch(() => setOverview({ spaces: [], warnings: [] }));
  };
  useEffect(() => {
    load();
    const offs = ["accounts", "workspace", "claude", "account"].map((n) => onCoreEvent(n, load));
    return () => offs.forEach((off) => off());
  }, [tick]);
  const claude = (app?.claude ?? {}) as { installed?: boolean; warnings?: string[] };
  const current = overview?.spaces.find((s) => s.current);
  const shown = overview ? (current && !all ? [current] : overview.spaces) : [];
  return (
    <div className="mg-pane">
      <p className="row-hint">
        {localized(
          "Agent 只用当前空间的 Claude 账号：个人用平时的 Claude Code 登录和你在个人里添加的账号，团队用它自己的账号。除了平时的登录，每个账号都是单独的 Claude Code 登录，放在自己的文件夹里（~/.claude-名字），通过 Claude Code 自己的登录流程登录。Lanternix 从不接触 Claude 的 token；这台电脑上 Solvance 的其他应用共用这些登录。",
          "The Agent only uses the current space's Claude accounts: Personal has your usual Claude Code login and the accounts you add there; a team has its own. Every account but the usual login is a separate Claude Code login in its own folder (~/.claude-<name>), signed in through Claude Code's own sign-in. Lanternix never touches a Claude token; other Solvance apps on this computer share these logins.",
        )}
      </p>
      {claude.warnings?.length ? (
        <p className="row-hint warn">
          {localized("~/.claude/settings.json 里设置了 {k}：它比 Lanternix 交给 Claude Code 的设置优先，Claude 账号和经 Claude Code 运行的自定义模型可能不生效。", "~/.claude/settings.json sets {k}: it outranks what Lanternix hands Claude Code, so Claude accounts and custom models run through Claude Code may not take effect.", { k: claude.warnings.join(", ") })}
        </p>
      ) : null}
      {claude.installed === false ? <p className="row-hint warn">{localized("没有找到 Claude Code：在 设置 → 这台电脑 → Claude Code 里安装或指定路径。", "Claude Code not found: install it or set its path in Settings → This computer → Claude Code.")}</p> : null}
      {!overview ? <p className="row-hint">{localized("载入中…", "Loading…")}</p> : null}
      {overview?.warnings.map((w, i) => <p key={i} className="row-hint warn">{w}</p>)}
      {shown.map((space) => (
        <div key={space.key} className="group">
          {shown.length > 1 ? (
            <div className="row">
              <div className="row-title">{space.kind === "personal" ? localized("个人", "Personal") : space.name}</div>
              {space.current ? <Pill tone="brand">{localized("当前", "Current")}</Pill> : null}
            </div>
          ) : null}
          {space.accounts.map((a) => <AccountRow key={a.id} a={a} space={space} reload={load} />)}
          <div className="row">
            <Button size="sm" variant="secondary" onClick={() => dialog.set({ kind: "add", space, select: false })}>{localized("添加 Claude 账号…", "Add Claude account…")}</Button>
            {current && overview && overview.spaces.length > 1 && !all ? <Button size="sm" variant="ghost" onClick={() => setAll(true)}>{localized("所有空间", "All spaces")}</Button> : null}
          </div>
        </div>
      ))}
      {overview && overview.signedIn === false ? <p className="row-hint">{localized("登录 Solvance 之后，你团队的 Claude 账号也会在这里。", "Sign in to Solvance to add your teams' Claude accounts here")}</p> : null}
    </div>
  );
}

/** The add, rename and remove dialogs, one at a time. */
export function AccountDialogsHost({ onChanged }: { onChanged?: () => void }) {
  const state = dialog.use();
  const close = () => dialog.set(null);
  const changed = () => {
    onChanged?.();
    accountsTick.set((n) => n + 1);
    void loadModelList();
  };
  if (!state) return null;
  if (state.kind === "add") return <AddDialog space={state.space} select={state.select} onClose={close} onChanged={changed} />;
  if (state.kind === "rename") return <RenameDialog account={state.account} onClose={close} onChanged={changed} />;
  return <RemoveDialog account={state.account} onClose={close} onChanged={changed} />;
}

function AddDialog({ space, select, onClose, onChanged }: { space: Space; select: boolean; onClose: () => void; onChanged: () => void }) {
  const [label, setLabel] = useState("");
  const [linkUsual, setLinkUsual] = useState(true);
  const [added, setAdded] = useState<ClaudeAccount | null>(null);
  const [signed, setSigned] = useState<ClaudeAccount | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const waits = signInWaits.use();
  const personal = space.kind === "personal";
  const s = personal ? localized("个人", "Personal") : space.name;
  const startSignIn = (a: ClaudeAccount) => void signIn(a).then((r) => r && (setSigned(r), onChanged()));
  const add = async () => {
    if (!label.trim() || busy) return;
    setBusy(true);
    setError(null);
    try {
      const a = await rpcCall<ClaudeAccount>("accounts.add", { workspaceId: space.workspaceId ?? null, label: label.trim(), linkUsual });
      setAdded(a);
      onChanged();
      if (select) {
        const choice = currentChoice();
        await setPrefs({ model: { kind: "claude", name: choice.kind === "claude" ? choice.name : "opus", account: a.id } }).catch(() => undefined);
      }
      startSignIn(a);
    } catch (e) {
      setError(errorText(toCallError(e)));
    } finally {
      setBusy(false);
    }
  };
  if (added) {
    const waiting = waits.has(added.id);
    return (
      <Dialog
        title={localized("添加 Claude 账号 · {s}", "Add Claude account · {s}", { s })}
        sub={added.folder ?? added.configDir ?? ""}
        onClose={onClose}
        footer={
          <div className="sui-dialog-actions">
            {waiting ? <Button variant="secondary" onClick={() => stopWaiting(added.id)}>{localized("不等了", "Stop waiting")}</Button> : null}
            {!waiting && !signed ? <Button variant="secondary" onClick={() => startSignIn(added)}>{localized("登录", "Sign in")}</Button> : null}
            <Button primary onClick={onClose}>{localized("完成", "Done")}</Button>
          </div>
        }
      >
        <p className="dialog-hint">
          {signed
            ? localized("已登录：{who}", "Signed in as {who}", { who: accountWho(signed) }) + (signed.domainMismatch ? ` · ${domainWarning(s, signed.expectedDomains ?? [], signed.email ?? "")}` : "")
            : waiting
              ? localized("在刚打开的终端里用 Claude Code 自己的登录流程登录「{n}」，这里会自动更新。", "Sign in to \u201c{n}\u201d with Claude Code's own sign-in in the terminal that just opened; this updates by itself.", { n: added.label })
              : localized("「{n}」已添加，还没登录。", "\u201c{n}\u201d is added, not signed in yet.", { n: added.label })}
        </p>
      </Dialog>
    );
  }
  return (
    <Dialog
      title={localized("添加 Claude 账号 · {s}", "Add Claude account · {s}", { s })}
      sub={personal ? localized("个人的 Claude 账号：只在「个人」里可选，不需要登录 Solvance。", "A Personal Claude account: offered only in Personal. No Solvance sign-in needed.") : localized("{s} 的 Claude 账号：只在这个团队里可选。", "One of {s}'s Claude accounts: offered only in this team.", { s })}
      onClose={onClose}
      busy={busy}
      error={error}
      footer={
        <div className="sui-dialog-actions">
          <Button variant="secondary" onClick={onClose} disabled={busy}>{localized("取消", "Cancel")}</Button>
          <Button primary disabled={!label.trim()} busy={busy} onClick={() => void add()}>{localized("添加并登录", "Add and sign in")}</Button>
        </div>
      }
    >
      <Field label={localized("名称", "Name")}>
        <TextInput value={label} onChange={(v) => setLabel(v.slice(0, 80))} maxLength={80} autoFocus placeholder={personal ? localized("比如 副业", "e.g. Side project") : localized("比如 {s} 2", "e.g. {s} 2", { s })} onEnter={() => void add()} />
      </Field>
      <Switch checked={linkUsual} onChange={setLinkUsual} label={localized("这个账号也用我平时的 CLAUDE.md、skills、agents、commands 和 plugins", "Use my usual CLAUDE.md, skills, agents, commands and plugins with this account")} />
      <p className="dialog-hint">
        {localized(
          "它有自己的 Claude Code 文件夹（~/.claude-名字）。下一步打开终端，用 Claude Code 自己的登录流程登录；Lanternix 从不接触 Claude 的 token。这台电脑上 Solvance 的其他应用共用这个登录。",
          "It gets its own Claude Code folder (~/.claude-<name>). Next, a terminal opens where you sign in through Claude Code's own sign-in; Lanternix never touches a Claude token. Other Solvance apps on this computer share this login.",
        )}
      </p>
    </Dialog>
  );
}

function RenameDialog({ account, onClose, onChanged }: { account: ClaudeAccount; onClose: () => void; onChanged: () => void }) {
  const [label, setLabel] = useState(account.label);
  const { busy, error, run } = useDialogAction();
  const ok = !!label.trim() && label.trim() !== account.label;
  const save = () =>
    ok &&
    run(async () => {
      await rpcCall("accounts.rename", { account: account.id, label: label.trim() });
      onChanged();
      onClose();
    }, describe);
  return (
    <Dialog
      title={localized("给 Claude 账号改名", "Rename Claude account")}
      sub={account.folder ?? account.configDir ?? ""}
      onClose={onClose}
      busy={busy}
      error={error}
      footer={
        <div className="sui-dialog-actions">
          <Button variant="secondary" onClick={onClose} disabled={busy}>{localized("取消", "Cancel")}</Button>
          <Button primary disabled={!ok} busy={busy} onClick={() => void save()}>{localized("保存", "Save")}</Button>
        </div>
      }
    >
      <Field label={localized("名称", "Name")} hint={localized("文件夹不变。", "Its folder stays as it is.")}>
        <TextInput value={label} onChange={(v) => setLabel(v.slice(0, 80))} maxLength={80} autoFocus onEnter={() => void save()} />
      </Field>
    </Dialog>
  );
}

function RemoveDialog({ account, onClose, onChanged }: { account: ClaudeAccount; onClose: () => void; onChanged: () => void }) {
  const [deleteFolder, setDeleteFolder] = useState(false);
  const { busy, error, run } = useDialogAction();
  const remove = () =>
    run(async () => {
      const r = await rpcCall<{ folderDeleted?: boolean }>("accounts.remove", { account: account.id, deleteFolder });
      toast("ok", () => r?.folderDeleted ? localized("「{n}」已移除，文件夹已删除", "{n} is removed, and its folder deleted", { n: account.label }) : localized("「{n}」已移除，文件夹留着", "{n} is removed; its folder is kept", { n: account.label }));
      onChanged();
      onClose();
    }, describe);
  return (
    <Dialog
      title={localized("移除「{n}」？", "Remove {n}?", { n: account.label })}
      sub={localized("先在它的文件夹里退出 Claude Code（不留下钥匙串里的登录），再从这台电脑的 Solvance 应用里去掉它。", "Claude Code signs out in its folder first (no login is left in the Keychain), then it's gone from the Solvance apps on this computer.")}
      tone="danger"
      onClose={onClose}
      busy={busy}
      error={error}
      footer={
        <div className="sui-dialog-actions">
          <Button variant="secondary" onClick={onClose} disabled={busy}>{localized("取消", "Cancel")}</Button>
          <Button variant="danger" primary busy={busy} onClick={() => void remove()}>{localized("移除", "Remove")}</Button>
        </div>
      }
    >
      <Switch checked={deleteFolder} onChange={setDeleteFolder} label={`${localized("同时删除它的文件夹", "Also delete its folder")} ${account.folder ?? account.configDir ?? ""}`} />
      <p className="dialog-hint">{localized("文件夹里有这个账号的 Claude Code 会话记录。默认留着。", "The folder holds this account's Claude Code session history. It's kept unless you tick this.")}</p>
    </Dialog>
  );
}
