// Which model the agent runs: the page-wide agent model list ("agent.models"), the current
// choice from the preferences, and the texts of the model button and of Claude accounts.

import { onCoreEvent, rpcCall } from "../client";
import { currentLanguage, localized } from "../i18n/lang";
import { appStore } from "../state/appStore";
import { smallStore } from "../state/smallStore";

export type ModelChoice = { kind: "claude"; name: string; account?: string } | { kind: "custom"; id: string };

export interface ModelEntry {
  id: string;
  label?: string;
  kind: "claude" | "custom";
  available?: boolean;
  reason?: string | null;
}

export interface ClaudeAccount {
  id: string;
  label: string;
  kind: "usual" | "team" | "added";
  loggedIn?: boolean;
  email?: string | null;
  plan?: string | null;
  folder?: string | null;
  configDir?: string | null;
  domainMismatch?: boolean;
  expectedDomains?: string[];
  spaceName?: string;
  warnings?: string[];
}

export interface ModelList {
  models: ModelEntry[];
  custom: ModelEntry[];
  accounts: ClaudeAccount[];
  account?: string | null;
  space?: { kind: "personal" | "team"; name?: string; workspaceId?: string };
  claude?: { installed?: boolean; loggedIn?: boolean } | null;
  claudeLabel?: string | null;
}

export const modelList = smallStore<ModelList | null>(null);

const ALIAS_NAMES: Record<string, string> = { fable: "Fable", opus: "Opus", sonnet: "Sonnet", haiku: "Haiku" };
export const aliasName = (alias: string) => ALIAS_NAMES[alias] ?? alias;

export function readChoice(value: unknown): ModelChoice {
  const v = value as Partial<Record<string, unknown>> | null;
  if (v && v.kind === "custom" && typeof v.id === "string") return { kind: "custom", id: v.id };
  if (v && v.kind === "claude" && typeof v.name === "string") return typeof v.account === "string" ? { kind: "claude", name: v.name, account: v.account } : { kind: "claude", name: v.name };
  return { kind: "claude", name: "opus" };
}

/**
 * The model that names tabs, as the core picks it: the chosen custom endpoint itself, else the
 * fast model through Claude Code only while Claude Code is installed and signed in; otherwise the
 * statement's own words, which the settings show as the current model's choice.
 */
export function namingModel(claude: { installed?: boolean; loggedIn?: boolean } | null | undefined, choice: ModelChoice, fastModel: string | undefined): "haiku" | "same" {
  if (choice.kind === "custom" || !claude?.installed || !claude.loggedIn) return "same";
  return fastModel === "same" ? "same" : "haiku";
}

export function currentChoice(): ModelChoice {
  return readChoice(appStore.get().app?.prefs.model);
}

function entries(list: unknown): ModelEntry[] {
  return Array.isArray(list) ? list.filter((e): e is ModelEntry => typeof e === "object" && e !== null && typeof (e as ModelEntry).id === "string") : [];
}

export function readModelList(answer: unknown): ModelList {
  const a = (answer ?? {}) as Record<string, unknown>;
  return {
    models: entries(a.models).map((m) => ({ ...m, kind: "claude" as const })),
    custom: entries(a.custom).map((m) => ({ ...m, kind: "custom" as const })),
    accounts: Array.isArray(a.accounts) ? (a.accounts as ClaudeAccount[]) : [],
    account: typeof a.account === "string" ? a.account : null,
    space: a.space as ModelList["space"],
    claude: (a.claude as ModelList["claude"]) ?? null,
    claudeLabel: typeof a.claudeLabel === "string" ? a.claudeLabel : null,
  };
}

let loadSeq = 0;
export async function loadModelList(): Promise<void> {
  const seq = ++loadSeq;
  try {
    const answer = readModelList(await rpcCall("agent.models", {}));
    if (seq === loadSeq) modelList.set(answer);
  } catch {
    // the button keeps its last list
  }
}

let started = false;
/** Keeps the model list fresh: account and workspace events, and changes of the app state. */
export function startModelList(): void {
  if (started) return;
  started = true;
  onCoreEvent("workspace", () => void loadModelList());
  onCoreEvent("accounts", () => void loadModelList());
  let last = "";
  const watch = () => {
    const app = appStore.get().app;
    if (!app) return;
    const claude = (app.claude ?? {}) as { loggedIn?: boolean; installed?: boolean };
    const sig = JSON.stringify([claude.loggedIn, claude.installed, app.workspace?.id, app.prefs.model]);
    if (sig === last) return;
    last = sig;
    void loadModelList();
  };
  appStore.sub(watch);
  watch();
}

export function currentAccount(list: ModelList | null, choice: ModelChoice): ClaudeAccount | null {
  if (!list) return null;
  if (choice.kind === "claude" && choice.account) {
    const found = list.accounts.find((a) => a.id === choice.account);
    if (found) return found;
  }
  return list.accounts.find((a) => a.id === list.account) ?? list.accounts[0] ?? null;
}

export function modelButtonLabel(list: ModelList | null, choice: ModelChoice): string {
  if (choice.kind === "custom") return list?.custom.find((c) => c.id === choice.id)?.label ?? localized("自定义模型", "Custom model");
  const account = currentAccount(list, choice);
  return `${account?.label ?? list?.claudeLabel ?? localized("平时的登录", "Usual login")} › ${aliasName(choice.name)}`;
}

/** The entry of the chosen model when it is listed. */
export function chosenEntry(list: ModelList | null, choice: ModelChoice): ModelEntry | null {
  if (!list) return null;
  return choice.kind === "custom" ? list.custom.find((c) => c.id === choice.id) ?? null : list.models.find((m) => m.id === choice.name) ?? null;
}

/** Null while the chosen model is usable, else the reason it is not. */
export function unavailableReason(list: ModelList | null, choice: ModelChoice): string | null {
  const entry = chosenEntry(list, choice);
  if (!entry || entry.available !== false) return null;
  return entry.reason || localized("模型不可用", "Model unavailable");
}

export function accountWho(a: Pick<ClaudeAccount, "email" | "plan">): string {
  if (!a.email) return "";
  return a.plan ? `${a.email} (${a.plan})` : a.email;
}

export function accountShortStatus(a: ClaudeAccount): string {
  if (!a.loggedIn) return localized("没登录", "not signed in");
  return accountWho(a) || localized("已登录", "signed in");
}

export function domainWarning(team: string, expected: string[], email: string): string {
  const list = expected.map((d) => (d.startsWith("@") ? d : `@${d}`)).join(currentLanguage() === "zh" ? "、" : ", ");
  return localized("{team} 要求用 {expected} 的 Claude 账号——现在登录的是 {email}", "{team} expects an {expected} Claude account — this one is {email}", { team, expected: list, email });
}

/** The choice made by picking an account row: the current alias (opus after a custom choice). */
export function choiceForAccount(choice: ModelChoice, accountId: string): ModelChoice {
  return { kind: "claude", name: choice.kind === "claude" ? choice.name : "opus", account: accountId };
}

/** Whether a session's stored model still exists in the list. */
export function choiceExists(list: ModelList, ref: ModelChoice): boolean {
  if (ref.kind === "custom") return list.custom.some((c) => c.id === ref.id);
  return !ref.account || list.accounts.some((a) => a.id === ref.account);
}
