// The tab bar: as many tabs as fit around the active one, a count of the hidden ones on the
// all-tabs button, renaming in place, a context menu and reordering by dragging.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { localized } from "../i18n/lang";
import { contextMenu, EnvTag, Icon, shortcutLabel } from "../kit";
import { appStore } from "../state/appStore";
import { open as openSheet } from "../state/navigation";
import type { Tree } from "../state/types";
import { fitWindow, textWidth } from "./fit";
import {
  activateTab,
  autoTitle,
  closeOtherTabs,
  closeTab,
  closeTabsToRight,
  duplicateTab,
  moveTab,
  newTabLikeActive,
  openTab,
  renameTab,
  setPalette,
  useTabs,
  type Tab,
} from "./tabStore";
import { findConn, tabLocation } from "./tree";

export function tabPath(tab: Tab, tree: Tree | null): string {
  const found = findConn(tree, tab.connId);
  if (!found) return autoTitle(tab, tree);
  const parts = [found.env.name, found.conn.name];
  const location = tabLocation(found.conn.kind, tab.db, tab.object);
  if (location) parts.push(location);
  if (found.conn.kind === "mongo" && tab.object) parts.push(tab.object);
  return parts.join(" › ");
}

export function allTabsTitle(count: number): string {
  const k = shortcutLabel({ key: "l" });
  return localized("全部标签（{k}）· {n} 个标签", count === 1 ? "All tabs ({k}) · {n} tab" : "All tabs ({k}) · {n} tabs", { k, n: count });
}

function RenameField({ tab, onDone }: { tab: Tab; onDone: () => void }) {
  const [text, setText] = useState(tab.title);
  const field = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  const finish = (commit: boolean) => {
    if (done.current) return;
    done.current = true;
    if (commit && text.trim() !== tab.title) renameTab(tab.id, text);
    onDone();
  };
  return (
    <input
      ref={field}
      className="tt-in"
      value={text}
      placeholder={autoTitle(tab)}
      spellCheck={false}
      style={{ width: Math.max(80, textWidth(text) + 20) }}
      onChange={(e) => setText(e.target.value)}
      onBlur={() => finish(true)}
      onKeyDown={(e) => {
        if (e.key === "Enter") finish(true);
        else if (e.key === "Escape") {
          e.stopPropagation();
          finish(false);
        }
      }}
    />
  );
}

function openTabMenu(anchor: { x: number; y: number }, tab: Tab, index: number, count: number, rename: () => void) {
  contextMenu(anchor, [
    { label: localized("重命名", "Rename"), icon: "rename", kbd: localized("双击", "Double-click"), action: rename },
    { label: localized("恢复自动命名", "Restore automatic name"), icon: "restore", disabled: tab.titleAuto, action: () => renameTab(tab.id, "") },
    { label: localized("复制这个标签", "Duplicate tab"), icon: "copy", action: () => void duplicateTab(tab.id) },
    { kind: "sep" },
    { label: localized("关闭", "Close"), icon: "close", kbd: shortcutLabel({ key: "w" }), action: () => closeTab(tab.id) },
    { label: localized("关闭其他标签", "Close other tabs"), disabled: count < 2, action: () => closeOtherTabs(tab.id) },
    { label: localized("关闭右侧标签", "Close tabs to the right"), disabled: index >= count - 1, action: () => closeTabsToRight(tab.id) },
  ]);
}

export function addTab(tree: Tree | null): void {
  if (newTabLikeActive()) return;
  const first = tree?.envs.flatMap((e) => e.connections)[0];
  if (first) openTab(first.id, {}, true);
  else openSheet({ kind: "env", id: null });
}

export function TabBar() {
  const { tabs, activeId, flashId, palette } = useTabs();
  const tree = appStore.use().tree;
  const bar = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(1200);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [dragId, setDragId] = useState<string | null>(null);

  useLayoutEffect(() => {
    const el = bar.current;
    if (!el) return;
    setWidth(el.clientWidth);
    const observer = new ResizeObserver(() => setWidth(el.clientWidth));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const described = tabs.map((tab) => {
    const found = findConn(tree, tab.connId);
    return { tab, env: found?.env ?? null, title: tab.title || autoTitle(tab, tree) };
  });
  const activeIndex = tabs.findIndex((t) => t.id === activeId);
  const [first, last] = fitWindow(
    described.map((d) => ({ envName: d.env?.name ?? "", protected: Boolean(d.env?.protected), title: d.title })),
    activeIndex,
    width,
  );
  const hidden = tabs.length - (last - first + 1);
  const closeKey = shortcutLabel({ key: "w" });

  return (
    <div className="tabs" ref={bar} role="tablist" data-drag-region="">
      {described.slice(first, last + 1).map(({ tab, env, title }, offset) => {
        const index = first + offset;
        const on = tab.id === activeId;
        const classes = ["tab", on ? "on" : "", env?.protected ? "prot" : "", flashId === tab.id ? "flash" : ""].filter(Boolean).join(" ");
        return (
          <div
            key={tab.id}
            className={classes}
            role="tab"
            aria-selected={on}
            data-tab-id={tab.id}
            title={tabPath(tab, tree)}
            draggable={renaming !== tab.id}
            onDragStart={(e) => {
              setDragId(tab.id);
              e.dataTransfer.effectAllowed = "move";
              e.dataTransfer.setData("text/x-lanx-tab", tab.id);
            }}
            onDragOver={(e) => {
              if (dragId && dragId !== tab.id) e.preventDefault();
            }}
            onDrop={(e) => {
              e.preventDefault();
              if (dragId) moveTab(dragId, index);
              setDragId(null);
            }}
            onDragEnd={() => setDragId(null)}
            onMouseDown={(e) => {
              if (e.button === 1) e.preventDefault();
              else if (e.button === 0 && !on) activateTab(tab.id);
            }}
            onAuxClick={(e) => {
              if (e.button === 1) closeTab(tab.id);
            }}
            onDoubleClick={() => setRenaming(tab.id)}
            onContextMenu={(e) => {
              e.preventDefault();
              openTabMenu({ x: e.clientX, y: e.clientY }, tab, index, tabs.length, () => setRenaming(tab.id));
            }}
          >
            {env ? <EnvTag name={env.name} protected={env.protected} /> : null}
            {renaming === tab.id ? (
              <RenameField tab={tab} onDone={() => setRenaming(null)} />
            ) : (
              <span className="tab-title">{title}</span>
            )}
            <button
              type="button"
              className="tab-x"
              aria-label={localized("关闭（{k}）", "Close ({k})", { k: closeKey })}
              title={localized("关闭（{k}）", "Close ({k})", { k: closeKey })}
              onMouseDown={(e) => e.stopPropagation()}
              onClick={() => closeTab(tab.id)}
            >
              <Icon name="close" size={12} />
            </button>
          </div>
        );
      })}
      <button
        type="button"
        className="tab-add"
        aria-label={localized("新标签（{k}）", "New tab ({k})", { k: shortcutLabel({ key: "t" }) })}
        title={localized("新标签（{k}）", "New tab ({k})", { k: shortcutLabel({ key: "t" }) })}
        onClick={() => addTab(tree)}
      >
        <Icon name="plus" size={14} />
      </button>
      <span className="tabs-fill" />
      <button
        type="button"
        className="tab-kebab sui-iconbtn"
        data-palette-toggle=""
        aria-pressed={palette}
        aria-label={allTabsTitle(tabs.length)}
        title={allTabsTitle(tabs.length)}
        onClick={() => setPalette(!palette)}
      >
        <Icon name="pages" />
        {hidden > 0 ? <span className="sui-count kb-n">{hidden > 99 ? "99+" : hidden}</span> : null}
      </button>
    </div>
  );
}
