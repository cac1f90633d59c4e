// The all-tabs palette: every open tab, one column per environment, found by typing and chosen
// with the arrow keys.

import { useEffect, useMemo, useRef, useState } from "react";
import { isEnglish, localized } from "../i18n/lang";
import { EnvTag, Icon, shortcutLabel } from "../kit";
import { appStore } from "../state/appStore";
import type { EnvNode, Tree } from "../state/types";
import { activateTab, autoTitle, closeTab, setPalette, useTabs, type Tab } from "./tabStore";
import { deletedConnectionText, findConn, tabLocation } from "./tree";

interface Column {
  env: Pick<EnvNode, "id" | "name" | "protected">;
  tabs: Tab[];
  hits: Tab[];
}

export function tabMatches(tab: Tab, tree: Tree | null, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  const found = findConn(tree, tab.connId);
  const fields = [
    tab.title || autoTitle(tab, tree),
    found?.env.name,
    found?.conn.name,
    tab.db,
    tab.object,
    found ? tabLocation(found.conn.kind, tab.db, tab.object) : "",
  ];
  return fields.some((f) => typeof f === "string" && f.toLowerCase().includes(q));
}

export function paletteColumns(tabs: Tab[], tree: Tree | null, query: string): Column[] {
  const columns: Column[] = [];
  const byEnv = new Map<string, Tab[]>();
  for (const tab of tabs) byEnv.set(tab.envId, [...(byEnv.get(tab.envId) ?? []), tab]);
  const envs = [...(tree?.envs ?? [])];
  for (const envId of byEnv.keys())
    if (!envs.some((e) => e.id === envId)) envs.push({ id: envId, name: deletedConnectionText(), access: "none", connections: [], tunnels: [] });
  for (const env of envs) {
    const inEnv = byEnv.get(env.id);
    if (!inEnv) continue;
    columns.push({ env, tabs: inEnv, hits: inEnv.filter((t) => tabMatches(t, tree, query)) });
  }
  return columns;
}

export function emptyColumnText(envName: string, isProtected: boolean, searching: boolean): string {
  if (isEnglish()) return `No ${searching ? "matching " : ""}tabs in ${isProtected ? "protected " : ""}${envName}`;
  return `没有${isProtected ? "受保护" : ""}${envName}的标签${searching ? "匹配" : ""}`;
}

export function Palette() {
  const { tabs, activeId } = useTabs();
  const tree = appStore.use().tree;
  const [query, setQuery] = useState("");
  const columns = useMemo(() => paletteColumns(tabs, tree, query), [tabs, tree, query]);
  const [sel, setSel] = useState<{ col: number; row: number }>(() => {
    for (let col = 0; col < columns.length; col++) {
      const row = columns[col]!.hits.findIndex((t) => t.id === activeId);
      if (row >= 0) return { col, row };
    }
    return { col: 0, row: 0 };
  });
  const box = useRef<HTMLDivElement>(null);
  const search = useRef<HTMLInputElement>(null);

  useEffect(() => {
    search.current?.focus();
    const outside = (e: MouseEvent) => {
      const target = e.target as HTMLElement;
      if (box.current?.contains(target) || target.closest?.("[data-palette-toggle]")) return;
      setPalette(false);
    };
    window.addEventListener("mousedown", outside, true);
    return () => window.removeEventListener("mousedown", outside, true);
  }, []);

  const selected = columns[sel.col]?.hits[sel.row];

  const moveColumn = (step: 1 | -1) => {
    const n = columns.length;
    for (let i = 1; i <= n; i++) {
      const col = (((sel.col + step * i) % n) + n) % n;
      const hits = columns[col]!.hits.length;
      if (hits) {
        setSel({ col, row: Math.min(sel.row, hits - 1) });
        return;
      }
    }
  };

  const onKey = (e: React.KeyboardEvent) => {
    const hits = columns[sel.col]?.hits.length ?? 0;
    switch (e.key) {
      case "ArrowDown":
        e.preventDefault();
        if (hits) setSel({ col: sel.col, row: (sel.row + 1) % hits });
        break;
      case "ArrowUp":
        e.preventDefault();
        if (hits) setSel({ col: sel.col, row: (sel.row - 1 + hits) % hits });
        break;
      case "ArrowRight":
      case "ArrowLeft":
        if (query) return;
        e.preventDefault();
        moveColumn(e.key === "ArrowRight" ? 1 : -1);
        break;
      case "Enter":
        e.preventDefault();
        if (selected) activateTab(selected.id, true);
        setPalette(false);
        break;
      case "Escape":
        e.preventDefault();
        e.stopPropagation();
        setPalette(false);
        break;
    }
  };

  return (
    <div className="pal" ref={box} role="dialog" aria-label={localized("全部标签", "All tabs")} onKeyDown={onKey}>
      <div className="pal-head">
        <strong>{localized("全部标签", "All tabs")}</strong>
        <span className="pal-count">{localized("{n} 个", "{n}", { n: tabs.length })}</span>
        <span className="sui-kbd">{shortcutLabel({ key: "l" })}</span>
      </div>
      <div className="sui-search pal-search">
        <Icon name="search" size={14} />
        <input
          ref={search}
          value={query}
          spellCheck={false}
          autoComplete="off"
          placeholder={localized("搜索标签、连接或库", "Search tabs, connections or databases")}
          onChange={(e) => {
            setQuery(e.target.value);
            const next = paletteColumns(tabs, tree, e.target.value);
            const col = next.findIndex((c) => c.hits.length > 0);
            setSel({ col: Math.max(0, col), row: 0 });
          }}
        />
      </div>
      {tabs.length === 0 ? (
        <div className="pal-empty">{localized("还没有打开的标签", "No open tabs yet")}</div>
      ) : (
        <div className="pal-cols">
          {columns.map((column, col) => (
            <div key={column.env.id} className="pal-col">
              <div className="pal-col-h">
                <EnvTag name={column.env.name} protected={column.env.protected} />
                <span className="pal-col-n">
                  {column.hits.length} / {column.tabs.length}
                </span>
              </div>
              {column.hits.length === 0 ? (
                <div className="pal-none">{emptyColumnText(column.env.name, Boolean(column.env.protected), query.trim() !== "")}</div>
              ) : (
                column.hits.map((tab, row) => {
                  const found = findConn(tree, tab.connId);
                  const isSel = col === sel.col && row === sel.row;
                  return (
                    <div
                      key={tab.id}
                      className={isSel ? "pal-item on" : "pal-item"}
                      data-tab-id={tab.id}
                      onMouseEnter={() => setSel({ col, row })}
                      onClick={() => {
                        activateTab(tab.id, true);
                        setPalette(false);
                      }}
                    >
                      <span className={tab.id === activeId ? "pal-dot on" : "pal-dot"} />
                      <span className="pal-title">{tab.title || autoTitle(tab, tree)}</span>
                      <span className="pal-sub">
                        {found ? `${found.conn.name} · ${tabLocation(found.conn.kind, tab.db, tab.object)}` : deletedConnectionText()}
                      </span>
                      <button
                        type="button"
                        className="pal-x"
                        aria-label={localized("关闭标签", "Close tab")}
                        title={localized("关闭标签", "Close tab")}
                        onMouseDown={(e) => e.preventDefault()}
                        onClick={(e) => {
                          e.stopPropagation();
                          closeTab(tab.id);
                          search.current?.focus();
                        }}
                      >
                        <Icon name="close" size={12} />
                      </button>
                    </div>
                  );
                })
              )}
            </div>
          ))}
        </div>
      )}
      <div className="pal-foot">
        <span><kbd>↑↓</kbd> {localized("上下", "move")}</span>
        <span><kbd>←→</kbd> {localized("换环境", "switch environment")}</span>
        <span><kbd>↵</kbd> {localized("切换", "open")}</span>
        <span><kbd>Esc</kbd> {localized("关闭", "close")}</span>
      </div>
    </div>
  );
}
