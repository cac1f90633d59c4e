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

export async function loadAll(): Promise<void> {
  try {
    const [app, tree] = await Promise.all([rpcCall<AppState>("app.state"), rpcCall<Tree>("tree.get")]);
    applyLanguagePref(app?.prefs?.lang);
    if (currentLanguage() !== toldLanguage) tellLanguage(currentLanguage());
    appStore.set({ app, tree, error: null });
  } catch (error) {
    appStore.set((old) => ({ ...old, error: error instanceof Error ? error.message : String(error) }));
  }
}

export async function reloadTree(): Promise<void> {
  const tree = await rpcCall<Tree>("tree.get");
  appStore.set((old) => ({ ...old, tree }));
}

export async function reloadApp(): Promise<void> {
  const app = await rpcCall<AppState>("app.state");
  appStore.set((old) => ({ ...old, app }));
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

function setAppMember(member: keyof AppState, payload: unknown): void {
  appStore.set((old) => (old.app ? { ...old, app: { ...old.app, [member]: payload } } : old));
}

let eventsStarted = false;

/** Registers the store's core-event handlers once per page. */
export function startStoreEvents(): void {
  if (eventsStarted) return;
  eventsStarted = true;
  onCoreEvent("tree", (payload) => appStore.set((old) => ({ ...old, tree: payload as Tree })));
  for (const member of ["account", "mcp", "claude"] as const)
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
