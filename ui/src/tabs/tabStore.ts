// The open query tabs of the current workspace: opened, closed, renamed and reordered here,
// saved to the core shortly after every change and loaded again when the workspace changes.

import { rpcCall } from "../client";
import { appStore } from "../state/appStore";
import { smallStore } from "../state/smallStore";
import type { Tree } from "../state/types";
import { raiseFocus } from "./signals";
import { dropTabValues, setTabValue } from "./tabValues";
import { deletedConnectionText, findConn, tabLocation } from "./tree";

export interface Tab {
  id: string;
  envId: string;
  connId: string;
  db: string | null;
  object: string | null;
  title: string;
  titleAuto: boolean;
  mode: "query" | "structure";
  view: "browse" | "cli";
  editor: string;
  redisPattern?: string;
  redisType?: string;
  esText?: string;
  esFilters?: [string, string][];
  mongoFilter?: string;
  mongoProjection?: string;
  mongoSort?: string;
}

export interface TabStoreValue {
  tabs: Tab[];
  activeId: string | null;
  loaded: boolean;
  flashId: string | null;
  palette: boolean;
  /** The workspace these tabs belong to; saves go nowhere else. */
  workspaceId: string | null;
}

export const tabStore = smallStore<TabStoreValue>({
  tabs: [],
  activeId: null,
  loaded: false,
  flashId: null,
  palette: false,
  workspaceId: null,
});

export const SAVE_DELAY_MS = 400;
export const FLASH_MS = 1400;
export const REOPEN_GUARD_MS = 700;

let saveTimer: ReturnType<typeof setTimeout> | null = null;
let loadSeq = 0;
/** Tabs the person opened while the saved ones were still loading: the load must not drop them. */
let openedWhileLoading = new Set<string>();

function currentTree(): Tree | null {
  return appStore.get().tree;
}

function treeWorkspace(): string | null {
  return currentTree()?.workspace?.id ?? null;
}

export function newTabId(now: number = Date.now()): string {
  let random = "";
  for (let i = 0; i < 4; i++) random += Math.floor(Math.random() * 36).toString(36);
  return `t${now.toString(36)}${random}`;
}

export function autoTitle(tab: Pick<Tab, "connId" | "db" | "object">, tree: Tree | null = currentTree()): string {
  const found = findConn(tree, tab.connId);
  if (!found) return deletedConnectionText();
  const location = tabLocation(found.conn.kind, tab.db, tab.object);
  return location ? `${found.conn.name} · ${location}` : found.conn.name;
}

function sendSave(state: TabStoreValue): Promise<void> {
  return rpcCall("tabs.save", { tabs: state.tabs, activeId: state.activeId }).then(
    () => undefined,
    (error: unknown) => console.error("tabs.save", error),
  );
}

/** Whether the tabs may be saved now: loaded, and still the tabs of the core's current workspace. */
function saveable(state: TabStoreValue): boolean {
  return state.loaded && state.workspaceId !== null && state.workspaceId === treeWorkspace();
}

function scheduleSave(): void {
  if (saveTimer) clearTimeout(saveTimer);
  saveTimer = setTimeout(() => {
    saveTimer = null;
    const state = tabStore.get();
    if (saveable(state)) void sendSave(state);
  }, SAVE_DELAY_MS);
}

/** Sends a pending save at once (before a workspace switch, so the last edits are kept). */
export async function flushTabs(): Promise<void> {
  if (!saveTimer) return;
  clearTimeout(saveTimer);
  saveTimer = null;
  const state = tabStore.get();
  if (saveable(state)) await sendSave(state);
}

/** Every change made through here is saved shortly after. */
function write(update: (state: TabStoreValue) => TabStoreValue): void {
  const before = tabStore.get();
  const after = update(before);
  if (after === before) return;
  tabStore.set(after);
  scheduleSave();
}

const text = (value: unknown): string | undefined => (typeof value === "string" ? value : undefined);
const TAB_TEXTS = ["redisPattern", "redisType", "esText", "mongoFilter", "mongoProjection", "mongoSort"] as const;

/**
 * One saved tab as the core handed it back, or null when it cannot be read: it needs its own id
 * and a connection. Fields that are missing or of the wrong type take their defaults (an empty
 * editor, a query tab, an automatic title), so one damaged field never costs the whole tab.
 */
export function readSavedTab(value: unknown, tree: Tree | null = currentTree()): Tab | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  const id = text(v.id)?.trim();
  const connId = text(v.connId)?.trim();
  if (!id || !connId) return null;
  const tab: Tab = {
    id,
    envId: text(v.envId) ?? findConn(tree, connId)?.env.id ?? "",
    connId,
    db: text(v.db) ?? null,
    object: text(v.object) ?? null,
    title: text(v.title)?.trim() ?? "",
    titleAuto: typeof v.titleAuto === "boolean" ? v.titleAuto : false,
    mode: v.mode === "structure" ? "structure" : "query",
    view: v.view === "cli" ? "cli" : "browse",
    editor: text(v.editor) ?? "",
  };
  for (const key of TAB_TEXTS) {
    const field = text(v[key]);
    if (field !== undefined) tab[key] = field;
  }
  if (Array.isArray(v.esFilters))
    tab.esFilters = v.esFilters.filter((f): f is [string, string] => Array.isArray(f) && f.length === 2 && typeof f[0] === "string" && typeof f[1] === "string");
  if (!tab.title) {
    tab.title = autoTitle(tab, tree);
    tab.titleAuto = true;
  }
  return tab;
}

/** What tabs.load answered, checked: the tabs that read (each id once), the active one, how many were dropped. */
export function readSavedTabs(answer: unknown, tree: Tree | null = currentTree()): { tabs: Tab[]; activeId: string | null; dropped: number } {
  const a = typeof answer === "object" && answer !== null ? (answer as { tabs?: unknown; activeId?: unknown }) : {};
  const stored = Array.isArray(a.tabs) ? a.tabs : [];
  const tabs: Tab[] = [];
  for (const value of stored) {
    const tab = readSavedTab(value, tree);
    if (tab && !tabs.some((t) => t.id === tab.id)) tabs.push(tab);
  }
  const activeId = typeof a.activeId === "string" && tabs.some((t) => t.id === a.activeId) ? a.activeId : (tabs[0]?.id ?? null);
  return { tabs, activeId, dropped: stored.length - tabs.length };
}

export async function loadTabs(workspaceId: string | null = treeWorkspace()): Promise<void> {
  if (saveTimer) clearTimeout(saveTimer);
  saveTimer = null;
  const seq = ++loadSeq;
  tabStore.set((s) => ({ ...s, loaded: false, palette: false }));
  try {
    const answer = await rpcCall<unknown>("tabs.load");
    if (seq !== loadSeq) return;
    const { tabs, activeId, dropped } = readSavedTabs(answer);
    if (dropped) console.warn(`tabs.load: dropped ${dropped} saved tab(s) that could not be read`);
    const opened = takeTabsOpenedWhileLoading();
    tabStore.set((s) => ({
      ...s,
      tabs: [...tabs, ...opened],
      activeId: opened.at(-1)?.id ?? activeId,
      loaded: true,
      workspaceId,
    }));
    if (opened.length) scheduleSave();
  } catch (error) {
    if (seq !== loadSeq) return;
    console.error("tabs.load", error);
    openedWhileLoading = new Set();
    tabStore.set((s) => ({ ...s, loaded: true, workspaceId }));
  }
}

/**
 * The tabs opened since the load began that are still open and belong to the loaded workspace
 * (a tab opened before a workspace switch reached the core names a connection of the old one).
 */
function takeTabsOpenedWhileLoading(): Tab[] {
  const ids = openedWhileLoading;
  openedWhileLoading = new Set();
  const tree = currentTree();
  return tabStore.get().tabs.filter((tab) => ids.has(tab.id) && findConn(tree, tab.connId) !== null);
}

/** Switches the workspace after the pending save of the current one's tabs has gone out. */
export async function switchWorkspace(id: string): Promise<Tree> {
  await flushTabs();
  const before = tabStore.get();
  // No save may leave for the old workspace's tabs while the core moves to the new one.
  tabStore.set((s) => ({ ...s, loaded: false, palette: false }));
  try {
    const tree = await rpcCall<Tree>("ws.switch", { id });
    appStore.set((old) => ({ ...old, tree }));
    // Staying in the same workspace (taking it over with the recovery code) changes no id that
    // would load the tabs again.
    if (tree?.workspace?.id === before.workspaceId) void loadTabs(tree.workspace.id);
    return tree;
  } catch (error) {
    tabStore.set((s) => (s.workspaceId === before.workspaceId && !s.loaded ? { ...s, loaded: before.loaded } : s));
    throw error;
  }
}

export interface OpenOverrides extends Partial<Omit<Tab, "id" | "envId" | "connId">> {}

export function openTab(connId: string, overrides: OpenOverrides = {}, focusAgent = false): string | null {
  const found = findConn(currentTree(), connId);
  if (!found) return null;
  const { env, conn } = found;
  const db =
    "db" in overrides ? (overrides.db ?? null) : conn.kind === "redis" ? (conn.database || "0") : conn.kind === "elastic" ? null : (conn.database ?? null);
  const object = "object" in overrides ? (overrides.object ?? null) : conn.kind === "elastic" ? conn.options?.defaultIndex || "*" : null;
  const tab: Tab = {
    id: newTabId(),
    envId: env.id,
    connId,
    title: "",
    titleAuto: true,
    mode: "query",
    view: "browse",
    editor: "",
    ...overrides,
    db,
    object,
  };
  if (!tab.title) tab.title = autoTitle(tab);
  if (!tabStore.get().loaded) openedWhileLoading.add(tab.id);
  write((s) => {
    const at = s.activeId ? s.tabs.findIndex((t) => t.id === s.activeId) : -1;
    const tabs = [...s.tabs];
    tabs.splice(at >= 0 ? at + 1 : tabs.length, 0, tab);
    return { ...s, tabs, activeId: tab.id, palette: false };
  });
  if (focusAgent) raiseFocus("agent");
  return tab.id;
}

export function closeTab(id: string): void {
  const state = tabStore.get();
  const at = state.tabs.findIndex((t) => t.id === id);
  if (at < 0) return;
  write((s) => {
    const tabs = s.tabs.filter((t) => t.id !== id);
    const activeId = s.activeId === id ? (tabs[at]?.id ?? tabs[at - 1]?.id ?? null) : s.activeId;
    return { ...s, tabs, activeId };
  });
  dropTabValues(id);
  rpcCall("agent.stop", { tabId: id }).catch(() => undefined);
}

export function closeTabsOf(connIds: readonly string[]): void {
  for (const tab of tabStore.get().tabs.filter((t) => connIds.includes(t.connId))) closeTab(tab.id);
}

let flashTimer: ReturnType<typeof setTimeout> | null = null;

export function activateTab(id: string, flash = false): void {
  write((s) => (s.tabs.some((t) => t.id === id) ? { ...s, activeId: id, palette: false, flashId: flash ? id : s.flashId } : s));
  if (!flash) return;
  if (flashTimer) clearTimeout(flashTimer);
  flashTimer = setTimeout(() => tabStore.set((s) => (s.flashId === id ? { ...s, flashId: null } : s)), FLASH_MS);
}

export function moveTab(id: string, toIndex: number): void {
  write((s) => {
    const from = s.tabs.findIndex((t) => t.id === id);
    if (from < 0 || from === toIndex) return s;
    const tabs = [...s.tabs];
    const [tab] = tabs.splice(from, 1);
    tabs.splice(Math.max(0, Math.min(toIndex, tabs.length)), 0, tab!);
    return { ...s, tabs };
  });
}

function patchTab(id: string, patch: (tab: Tab) => Tab | null): void {
  write((s) => {
    let changed = false;
    const tabs = s.tabs.map((t) => {
      if (t.id !== id) return t;
      const next = patch(t);
      if (!next || next === t) return t;
      changed = true;
      return next;
    });
    return changed ? { ...s, tabs } : s;
  });
}

export function updateTab(id: string, patch: Partial<Omit<Tab, "id">>): void {
  patchTab(id, (t) => {
    const next = { ...t, ...patch };
    const moved = (["connId", "db", "object"] as const).some((k) => k in patch && patch[k] !== t[k]);
    if (!("title" in patch) && moved && t.title === autoTitle(t)) next.title = autoTitle(next);
    return next;
  });
}

export function renameTab(id: string, text: string): void {
  const title = text.trim();
  patchTab(id, (t) => (title ? { ...t, title, titleAuto: false } : { ...t, title: autoTitle(t), titleAuto: true }));
}

export async function requestAiTitle(id: string, statement: string): Promise<void> {
  const tab = tabStore.get().tabs.find((t) => t.id === id);
  if (!tab || !tab.titleAuto || tab.title !== autoTitle(tab) || !statement.trim()) return;
  const context = autoTitle(tab);
  try {
    const answer = await rpcCall<{ title?: string }>("tabs.title", { tabId: id, stmt: statement.slice(0, 4000), context });
    const title = answer?.title?.trim();
    if (title) patchTab(id, (t) => (t.titleAuto ? { ...t, title } : null));
  } catch {
    // a title is a nicety
  }
}

export function applyAgentTitle(id: string, title: string): void {
  const text = title.trim();
  if (text) patchTab(id, (t) => (t.titleAuto ? { ...t, title: text } : null));
}

export function canRunFromToolbar(tab: Pick<Tab, "mode" | "view">, kind: string): boolean {
  if (tab.mode !== "query") return false;
  return kind === "mysql" || kind === "postgres" || ((kind === "redis" || kind === "elastic") && tab.view === "cli");
}

let lastOpened: { connId: string; at: number } | null = null;

export function openConnection(connId: string, forceNew = false, now: number = Date.now()): void {
  if (forceNew && lastOpened?.connId === connId && now - lastOpened.at < REOPEN_GUARD_MS) return;
  if (!forceNew) {
    const s = tabStore.get();
    const active = s.tabs.find((t) => t.id === s.activeId);
    if (active?.connId === connId) return;
    const existing = s.tabs.find((t) => t.connId === connId);
    if (existing) {
      activateTab(existing.id, true);
      return;
    }
  }
  if (openTab(connId, {}, true)) lastOpened = { connId, at: now };
}

export function newTabLikeActive(): string | null {
  const s = tabStore.get();
  const active = s.tabs.find((t) => t.id === s.activeId);
  if (!active) return null;
  return openTab(active.connId, { db: active.db }, true);
}

export function duplicateTab(id: string): string | null {
  const tab = tabStore.get().tabs.find((t) => t.id === id);
  if (!tab) return null;
  const { db, object, editor, mode, view, redisPattern, redisType, esText, esFilters, mongoFilter, mongoProjection, mongoSort } = tab;
  const copy = Object.fromEntries(
    Object.entries({ redisPattern, redisType, esText, esFilters, mongoFilter, mongoProjection, mongoSort }).filter(([, v]) => v !== undefined),
  );
  return openTab(tab.connId, { db, object, editor, mode, view, ...copy });
}

export function closeOtherTabs(id: string): void {
  for (const tab of tabStore.get().tabs) if (tab.id !== id) closeTab(tab.id);
}

export function closeTabsToRight(id: string): void {
  const tabs = tabStore.get().tabs;
  const at = tabs.findIndex((t) => t.id === id);
  for (const tab of tabs.slice(at + 1)) closeTab(tab.id);
}

export function setPalette(open: boolean): void {
  tabStore.set((s) => (s.palette === open ? s : { ...s, palette: open }));
}

export function resetMongoTab(tabId: string): void {
  updateTab(tabId, { editor: "", mongoFilter: "", mongoProjection: "", mongoSort: "" });
  setTabValue(tabId, "mg.stmt", null);
  setTabValue(tabId, "mg.stmtOpen", false);
}

/** Re-titles automatic tabs whose title followed the previous tree (a renamed connection). */
export function retitleForTree(previous: Tree | null, next: Tree | null): void {
  write((s) => {
    let changed = false;
    const tabs = s.tabs.map((t) => {
      if (!t.titleAuto || !findConn(next, t.connId) || t.title !== autoTitle(t, previous)) return t;
      const title = autoTitle(t, next);
      if (title === t.title) return t;
      changed = true;
      return { ...t, title };
    });
    return changed ? { ...s, tabs } : s;
  });
}

let followingTree = false;

/** Keeps automatic titles following the tree; started once by the shell. */
export function followTreeTitles(): void {
  if (followingTree) return;
  followingTree = true;
  let previous = appStore.get().tree;
  appStore.sub(() => {
    const next = appStore.get().tree;
    if (next === previous) return;
    const before = previous;
    previous = next;
    retitleForTree(before, next);
  });
}

export function useTabs(): TabStoreValue {
  return tabStore.use();
}

/** For tests: forget pending saves and loads. */
export function resetTabStoreForTests(): void {
  if (saveTimer) clearTimeout(saveTimer);
  saveTimer = null;
  loadSeq++;
  lastOpened = null;
  openedWhileLoading = new Set();
  tabStore.set({ tabs: [], activeId: null, loaded: false, flashId: null, palette: false, workspaceId: null });
}
