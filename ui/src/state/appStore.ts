// The application state every screen reads: the "app.state" snapshot and the workspace tree,
// loaded together and kept current by core events; and the optimistic change of the settings.

import { onCoreEvent, rpcCall } from "../client";
import { applyLanguagePref, currentLanguage, localized, setLanguageChangeCallback, type Lang } from "../i18n/lang";
import { smallStore } from "./smallStore";
import type { AppState, Prefs, Tree } from "./types";

export interface AppStoreValue {
  app: AppState | null;
  tree: Tree | null;
  error: string | null;
}

export const appStore = smallStore<AppStoreValue>({ app: null, tree: null, error: null });

let toldLanguage: Lang | null = null;

function tellLanguage(lang: Lang): void {
  toldLanguage = lang;
  rpcCall("app.locale", { lang }).catch(() => {
    // told again by the next full load
    if (toldLanguage === lang) toldLanguage = null;
  });
}

// Loads and core events race: a load asked before an event arrived can answer after it, with what
// the core held before the change (a connection saved while the page loads would vanish from the
// sidebar). So every write takes a ticket when it is asked (an event when it arrives), and a part
// of the store takes a write only when nothing asked later has been written there.
const EVENT_MEMBERS = ["account", "mcp", "claude"] as const;
type EventMember = (typeof EVENT_MEMBERS)[number];
type Part = "app" | "tree" | EventMember;

let lastTicket = 0;
const writtenTicket = new Map<Part, number>();
const memberEvents = new Map<EventMember, unknown>();

const newTicket = () => ++lastTicket;

/** Whether a write asked with `ticket` is the newest `part` has seen; if so it counts as written. */
function takesWrite(part: Part, ticket: number): boolean {
  if ((writtenTicket.get(part) ?? 0) > ticket) return false;
  writtenTicket.set(part, ticket);
  return true;
}

/** The snapshot, with each member an event told after the snapshot was asked for put back. */
function withNewerMembers(app: AppState, ticket: number): AppState {
  let merged = app;
  for (const member of EVENT_MEMBERS)
    if ((writtenTicket.get(member) ?? 0) > ticket && memberEvents.has(member)) merged = { ...merged, [member]: memberEvents.get(member) };
  return merged;
}

function writeApp(app: AppState, ticket: number): void {
  if (takesWrite("app", ticket)) appStore.set((old) => ({ ...old, app: withNewerMembers(app, ticket) }));
}

function writeTree(tree: Tree, ticket: number): void {
  if (takesWrite("tree", ticket)) appStore.set((old) => ({ ...old, tree }));
}

export async function loadAll(): Promise<void> {
  const ticket = newTicket();
  try {
    const [app, tree] = await Promise.all([rpcCall<AppState>("app.state"), rpcCall<Tree>("tree.get")]);
    applyLanguagePref(app?.prefs?.lang);
    if (currentLanguage() !== toldLanguage) tellLanguage(currentLanguage());
    writeApp(app, ticket);
    writeTree(tree, ticket);
    appStore.set((old) => ({ ...old, error: null }));
  } catch (error) {
    appStore.set((old) => ({ ...old, error: error instanceof Error ? error.message : String(error) }));
  }
}

export async function reloadTree(): Promise<void> {
  const ticket = newTicket();
  writeTree(await rpcCall<Tree>("tree.get"), ticket);
}

export async function reloadApp(): Promise<void> {
  const ticket = newTicket();
  writeApp(await rpcCall<AppState>("app.state"), ticket);
}

function replacePrefs(prefs: Prefs): void {
  appStore.set((old) => (old.app ? { ...old, app: { ...old.app, prefs } } : old));
}

export async function setPrefs(patch: Partial<Prefs>): Promise<Prefs> {
  const kept = appStore.get().app?.prefs;
  if (kept) replacePrefs({ ...kept, ...patch });
  let answer: Prefs;
  try {
    answer = await rpcCall<Prefs>("prefs.set", { patch });
  } catch (error) {
    if (kept) replacePrefs(kept);
    throw error;
  }
  if ("lang" in patch) applyLanguagePref(answer.lang);
  replacePrefs(answer);
  return answer;
}

function setAppMember(member: EventMember, payload: unknown): void {
  takesWrite(member, newTicket());
  memberEvents.set(member, payload);
  appStore.set((old) => (old.app ? { ...old, app: { ...old.app, [member]: payload } } : old));
}

let eventsStarted = false;

/** Registers the store's core-event handlers once per page. */
export function startStoreEvents(): void {
  if (eventsStarted) return;
  eventsStarted = true;
  onCoreEvent("tree", (payload) => writeTree(payload as Tree, newTicket()));
  for (const member of EVENT_MEMBERS)
    onCoreEvent(member, (payload) => setAppMember(member, payload));
  onCoreEvent("workspace", () => void loadAll());
  onCoreEvent("resync", () => void loadAll());
  let lost = false;
  onCoreEvent("remote", (payload) => {
    const state = (payload as { state?: string } | null)?.state;
    if (state === "lost") lost = true;
    else if (state === "open" && lost) {
      lost = false;
      void loadAll();
    }
  });
  setLanguageChangeCallback(tellLanguage);
}

export function auditOn(): boolean {
  return appStore.get().app?.workspace?.auditOn === true;
}

/** Where the key that encrypts the saved secrets is kept, as words after "is": the system keychain, or the vault's key file. */
export function vaultKeyPlace(): string {
  return appStore.get().app?.vault === "file"
    ? localized("在 Lanternix 数据文件夹的 vault.key 文件里", "in the file vault.key in Lanternix's data folder")
    : localized("在系统钥匙串里", "in the system keychain");
}

export function useAppStore(): AppStoreValue {
  return appStore.use();
}
