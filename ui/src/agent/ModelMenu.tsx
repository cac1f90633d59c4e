// The model button of the agent panel and the Ask screen, its menu of Claude accounts, custom
// endpoints and Claude models, and the terminal sign-in of a Claude account with its waiting.

import { useState } from "react";
import { rpcCall, toCallError } from "../client";
import { localized } from "../i18n/lang";
import { Button, ConfirmationDialog, contextMenu, Icon, toast, type MenuEntry } from "../kit";
import { setPrefs } from "../state/appStore";
import { settings } from "../state/navigation";
import { smallStore } from "../state/smallStore";
import { setDomainHandler, type DomainData } from "./conversation";
import {
  accountShortStatus, accountWho, aliasName, choiceForAccount, currentAccount, currentChoice, domainWarning, loadModelList, modelButtonLabel, modelList, unavailableReason,
  type ClaudeAccount, type ModelChoice,
} from "./models";

export const SIGN_IN_POLL_MS = 2000;
export const SIGN_IN_LIMIT_MS = 10 * 60 * 1000;

/** Account ids whose terminal sign-in is being waited for. */
export const signInWaits = smallStore<ReadonlySet<string>>(new Set());

function setWaiting(id: string, on: boolean): void {
  const next = new Set(signInWaits.get());
  if (on) next.add(id);
  else next.delete(id);
  signInWaits.set(next);
}

export const stopWaiting = (id: string) => setWaiting(id, false);

export interface SignInTimers {
  sleep: (ms: number) => Promise<void>;
  now: () => number;
}

const realTimers: SignInTimers = { sleep: (ms) => new Promise((r) => setTimeout(r, ms)), now: () => Date.now() };

/**
 * Starts an account's terminal sign-in and waits for the login to appear: a status that is
 * logged in, with a new e-mail when the account was logged in before. Resolves with that
 * status, or null when it failed, was stopped or timed out.
 */
export async function signIn(account: Pick<ClaudeAccount, "id" | "label" | "loggedIn" | "email">, timers: SignInTimers = realTimers): Promise<ClaudeAccount | null> {
  if (signInWaits.get().has(account.id)) return null;
  try {
    await rpcCall("accounts.signIn", { account: account.id });
  } catch (e) {
    toast("error", toCallError(e).message);
    return null;
  }
  setWaiting(account.id, true);
  const end = timers.now() + SIGN_IN_LIMIT_MS;
  try {
    while (signInWaits.get().has(account.id) && timers.now() < end) {
      await timers.sleep(SIGN_IN_POLL_MS);
      if (!signInWaits.get().has(account.id)) break;
      const status = await rpcCall<ClaudeAccount>("accounts.status", { account: account.id }).catch(() => null);
      if (!status?.loggedIn) continue;
      if (account.loggedIn && status.email === account.email) continue;
      toast("ok", () => localized("{n} 已登录 Claude：{who}", "{n} is signed in to Claude: {who}", { n: status.label ?? account.label, who: accountWho(status) }));
      if (status.domainMismatch) toast("warn", domainWarning(status.spaceName ?? "", status.expectedDomains ?? [], status.email ?? ""));
      void loadModelList();
      return status;
    }
    return null;
  } finally {
    setWaiting(account.id, false);
  }
}

const offerState = smallStore<ClaudeAccount | null>(null);

export function OfferDialogHost() {
  const account = offerState.use();
  if (!account) return null;
  const close = () => offerState.set(null);
  return (
    <ConfirmationDialog
      title={localized("登录「{n}」？", "Sign in to {n}?", { n: account.label })}
      sub={account.kind === "usual" ? localized("这台电脑平时的 Claude Code 还没登录。", "This computer's usual Claude Code login isn't signed in.") : localized("这个 Claude 账号还没在这台电脑上登录。", "This Claude account isn't signed in on this computer.")}
      confirmLabel={localized("登录", "Sign in")}
      cancelLabel={localized("以后再说", "Not now")}
      onConfirm={() => {
        close();
        void signIn(account);
      }}
      onClose={close}
    >
      <p className="dialog-hint">{localized("「登录」会打开终端，用 Claude Code 自己的登录流程登录；Lanternix 从不接触 Claude 的 token。", "Sign in opens a terminal where Claude Code's own sign-in runs; Lanternix never touches a Claude token.")}</p>
    </ConfirmationDialog>
  );
}

type AddAccount = (space: { kind: "personal" | "team"; name: string; workspaceId?: string }, select: boolean) => void;
let addAccount: AddAccount | null = null;
/** Who opens the add-account dialog (the accounts settings). */
export function setAddAccountHandler(handler: AddAccount | null): void {
  addAccount = handler;
}

async function choose(choice: ModelChoice): Promise<void> {
  try {
    await setPrefs({ model: choice });
  } catch (e) {
    toast("error", toCallError(e).message);
  }
}

/** The entries of the model menu for the current list and choice. */
export function modelMenuEntries(): MenuEntry[] {
  const list = modelList.get();
  const choice = currentChoice();
  const entries: MenuEntry[] = [];
  if (!list) return [{ kind: "hint", text: localized("载入中…", "Loading…") }];
  const current = currentAccount(list, choice);
  const team = list.space?.kind === "team";
  const spaceName = team ? list.space?.name ?? "" : localized("个人", "Personal");
  if (list.accounts.length) {
    entries.push({ kind: "label", label: localized("Claude 账号 · {s}", "Claude accounts · {s}", { s: spaceName }) });
    const noneIn = team && !list.accounts.some((a) => a.loggedIn);
    list.accounts.forEach((a, i) => {
      if (noneIn && i === 0) {
        entries.push({
          label: localized("连接 {t} 的 Claude 账号", "Connect {t}'s Claude account", { t: spaceName }),
          sub: localized("登录", "Sign in"),
          icon: "plus",
          action: () => {
            void choose(choiceForAccount(choice, a.id));
            void signIn(a);
          },
        });
        return;
      }
      entries.push({
        kind: "radio",
        label: a.label,
        sub: accountShortStatus(a),
        title: a.configDir ?? a.folder ?? undefined,
        checked: choice.kind === "claude" && current?.id === a.id,
        action: () => {
          void choose(choiceForAccount(choice, a.id));
          if (!a.loggedIn && list.claude?.installed) offerState.set(a);
        },
      });
    });
  }
  if (list.custom.length) {
    entries.push({ kind: "label", label: localized("自定义端点", "Custom endpoints") });
    for (const c of list.custom) {
      entries.push({
        kind: "radio",
        label: c.label ?? c.id,
        checked: choice.kind === "custom" && choice.id === c.id,
        disabled: c.available === false,
        sub: c.available === false ? c.reason || localized("不可用", "Unavailable") : undefined,
        action: () => void choose({ kind: "custom", id: c.id }),
      });
    }
  }
  if (list.models.length) {
    entries.push({ kind: "sep" }, { kind: "label", label: localized("Claude 模型", "Claude model") });
    for (const m of list.models) {
      entries.push({
        kind: "radio",
        label: m.label ?? aliasName(m.id),
        checked: choice.kind === "claude" && choice.name === m.id,
        disabled: m.available === false,
        title: m.available === false ? m.reason ?? undefined : undefined,
        action: () => void choose({ kind: "claude", name: m.id, ...(current ? { account: current.id } : {}) }),
      });
    }
  }
  const space = list.space;
  entries.push(
    { kind: "sep" },
    ...(space && addAccount ? [{ label: localized("添加 Claude 账号…", "Add Claude account…"), action: () => addAccount!({ kind: space.kind, name: space.name ?? "", workspaceId: space.workspaceId }, true) }] : []),
    { label: localized("Claude 账号…", "Claude accounts…"), action: () => settings("claude") },
    { label: localized("管理模型…", "Manage models…"), action: () => settings("models") },
  );
  return entries;
}

export function ModelButton({ align }: { align: "left" | "right" }) {
  const list = modelList.use();
  const [, force] = useState(0);
  const choice = currentChoice();
  const bad = unavailableReason(list, choice);
  return (
    <Button
      size="sm"
      variant="ghost"
      className={bad ? "model-btn bad" : "model-btn"}
      title={bad ?? localized("选择模型", "Choose model")}
      onClick={(e) => {
        contextMenu(e.currentTarget as HTMLElement, modelMenuEntries(), { align, search: false, onClose: () => force((n) => n + 1) });
      }}
    >
      {bad ? <Icon name="warn" size={12} /> : null}
      <span className="model-btn-text">{modelButtonLabel(list, choice)}</span>
      <Icon name="chevDown" size={12} />
    </Button>
  );
}

const domainState = smallStore<{ data: DomainData; resend: () => Promise<void> } | null>(null);
setDomainHandler((data, resend) => domainState.set({ data, resend }));

/** The question shown when a team expects a Claude account of another e-mail domain. */
export function DomainDialogHost() {
  const state = domainState.use();
  if (!state) return null;
  const { data, resend } = state;
  const close = () => domainState.set(null);
  const expected = Array.isArray(data.expected) ? (data.expected as string[]) : typeof data.expected === "string" ? [data.expected] : [];
  return (
    <ConfirmationDialog
      title={localized("这是 {team} 要求的 Claude 账号吗？", "Is this the Claude account {team} expects?", { team: data.team ?? "" })}
      sub={domainWarning(data.team ?? "", expected, data.email ?? "")}
      confirmLabel={localized("仍然继续", "Continue anyway")}
      alternative={{
        label: localized("重新登录", "Sign in again"),
        run: () => {
          close();
          if (data.account) void signIn({ id: data.account, label: data.label ?? "", loggedIn: true, email: data.email ?? null });
        },
      }}
      onConfirm={() => {
        close();
        void resend();
      }}
      onClose={close}
    >
      <p className="dialog-hint">
        {localized(
          "团队的 Owner 或 Admin 在 Solvance 网站上设定了团队用哪个域名的 Claude 账号。重新登录会打开终端，换成那个域名的账号。",
          "A team owner or admin set on the Solvance website which account domain the team uses. Signing in again opens a terminal where you can switch to an account of that domain.",
        )}
      </p>
    </ConfirmationDialog>
  );
}
