// The window-wide keyboard shortcuts of the app shell.

import { setPrefs } from "../state/appStore";
import { go, navigation } from "../state/navigation";
import { activateTab, canRunFromToolbar, closeTab, newTabLikeActive, setPalette, tabStore } from "../tabs/tabStore";
import { findConn } from "../tabs/tree";
import { appStore } from "../state/appStore";
import { smallStore } from "../state/smallStore";

/** Set while the write confirmation dialog is up; shortcuts stay out of its way. */
export const writeConfirmOpen = smallStore(false);

/** Runs the active tab's statement; the statement-run screen registers it. */
export const tabRunner = smallStore<((tabId: string) => void) | null>(null);
/** Whether a tab is running right now; the statement-run screen registers it. */
export const tabRunning = smallStore<(tabId: string) => boolean>(() => false);

export function shortcutsBlocked(): boolean {
  const { sheet, pane } = navigation.get();
  if (sheet || pane || writeConfirmOpen.get()) return true;
  return document.querySelector(".scrim, .sui-scrim") !== null;
}

function fromEditingPlace(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return target.closest(".cm-editor, .agent, input, textarea, [contenteditable='true']") !== null;
}

function toggleAsk(): void {
  const { screen } = navigation.get();
  go(screen.name === "ask" ? { name: "query" } : { name: "ask", chat: null });
}

export function onShortcutKey(e: KeyboardEvent): void {
  if (!(e.metaKey || e.ctrlKey) || e.altKey) return;
  const key = e.key.toLowerCase();
  const blocked = () => shortcutsBlocked();
  const onQuery = () => navigation.get().screen.name === "query";
  const prefs = appStore.get().app?.prefs;
  if (e.shiftKey) {
    if (key === "j") {
      e.preventDefault();
      if (!blocked()) toggleAsk();
    } else if (key === "e") {
      e.preventDefault();
      if (!blocked()) go({ name: "query" });
    }
    return;
  }
  const tabs = tabStore.get();
  switch (key) {
    case "b":
      e.preventDefault();
      if (!blocked() && prefs) void setPrefs({ sidebarCollapsed: !prefs.sidebarCollapsed }).catch(() => undefined);
      return;
    case "j":
      e.preventDefault();
      if (onQuery() && !blocked() && prefs) void setPrefs({ agentOpen: !prefs.agentOpen }).catch(() => undefined);
      return;
    case "l":
      e.preventDefault();
      if (blocked()) return;
      go({ name: "query" });
      setPalette(!tabStore.get().palette);
      return;
    case "t":
      e.preventDefault();
      if (blocked()) return;
      go({ name: "query" });
      newTabLikeActive();
      return;
    case "w":
      if (onQuery() && tabs.activeId && !blocked()) {
        e.preventDefault();
        closeTab(tabs.activeId);
      }
      return;
    case "enter": {
      if (!onQuery() || blocked() || fromEditingPlace(e.target)) return;
      const active = tabs.tabs.find((t) => t.id === tabs.activeId);
      const kind = active ? findConn(appStore.get().tree, active.connId)?.conn.kind : undefined;
      const run = tabRunner.get();
      if (active && kind && run && canRunFromToolbar(active, kind) && !tabRunning.get()(active.id)) {
        e.preventDefault();
        run(active.id);
      }
      return;
    }
  }
  if (/^[1-9]$/.test(key) && onQuery() && !blocked()) {
    const index = key === "9" ? tabs.tabs.length - 1 : Number(key) - 1;
    const tab = tabs.tabs[index];
    if (tab) {
      e.preventDefault();
      activateTab(tab.id);
    }
  }
}
