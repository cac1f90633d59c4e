// The side list of an Elasticsearch tab: the index pattern menu, "All indices" and one row per
// index of the pattern; and the reset that follows a change of connection or pattern.

import { useEffect, useState } from "react";
import { formatBytes, formatShortCount, formatNumber } from "../i18n/format";
import { localized } from "../i18n/lang";
import { contextMenu, IconButton, promptDialog, TextInput } from "../kit";
import type { Session } from "../runs/sessions";
import type { ConnNode } from "../state/types";
import { setTabValue, tabValue, useTabValue } from "../tabs/tabValues";
import { updateTab, type Tab } from "../tabs/tabStore";
import { loadFieldTypes, loadIndices, searchHits } from "./ElasticBrowser";
import { patternChoices } from "./esQuery";

export interface IndexEntry {
  name: string;
  health?: string | null;
  docs?: number | null;
  size?: number | null;
  aliases?: string[];
}

/** On an open session, a new (connection, pattern) pair resets the search and loads afresh. */
export function useElasticPattern(tab: Tab, conn: ConnNode, session: Session): void {
  const pattern = tab.object || "*";
  useEffect(() => {
    if (conn.kind !== "elastic" || session.state !== "open") return;
    const key = `${conn.id}|${pattern}`;
    const last = tabValue<string>(tab.id, "es.key");
    if (last === key) return;
    if (last !== undefined) {
      const size = tabValue<{ size: number }>(tab.id, "es.page")?.size ?? 50;
      setTabValue(tab.id, "esIndex", null);
      setTabValue(tab.id, "es.sort", null);
      setTabValue(tab.id, "es.page", { from: 0, size });
      setTabValue(tab.id, "es.res", null);
    }
    setTabValue(tab.id, "es.key", key);
    loadIndices(tab, conn.id);
    void loadFieldTypes(tab, conn.id);
    void searchHits(tab, conn.id, { from: 0 });
  }, [session.state, conn.id, pattern]);
}

export function ElasticSideList({ tab, conn, className, onChosen }: { tab: Tab; conn: ConnNode; className: string; onChosen: () => void }) {
  const [indices] = useTabValue<IndexEntry[] | null>(tab.id, "es.indices", null);
  const [error] = useTabValue<string | null>(tab.id, "es.indicesErr", null);
  const [chosen] = useTabValue<string | null>(tab.id, "esIndex", null);
  const [search, setSearch] = useState("");
  const pattern = tab.object || "*";
  const list = indices ?? [];
  const q = search.trim().toLowerCase();
  const shown = q ? list.filter((i) => i.name.toLowerCase().includes(q)) : list;
  const totalDocs = list.reduce((n, i) => n + (i.docs ?? 0), 0);

  const choose = (index: string | null) => {
    setTabValue(tab.id, "esIndex", index);
    const next = { ...tab };
    void loadFieldTypes(next, conn.id);
    void searchHits(next, conn.id, { from: 0 });
    onChosen();
  };
  const patternMenu = (anchor: HTMLElement) =>
    contextMenu(anchor, [
      ...patternChoices(list).map((p) => ({ kind: "radio" as const, checked: p === pattern, label: p === "*" ? localized("全部索引（*）", "All indices (*)") : p, action: () => updateTab(tab.id, { object: p }) })),
      { kind: "sep" as const },
      {
        label: localized("输入模式…", "Enter pattern…"),
        action: async () => {
          const answer = await promptDialog({ title: localized("索引模式", "Index pattern"), label: localized("模式", "Pattern"), placeholder: "logs-*", initial: pattern, mono: true });
          if (answer?.trim()) updateTab(tab.id, { object: answer.trim() });
        },
      },
    ]);

  return (
    <div className={className}>
      <div className="obj-search">
        <TextInput
          value={search}
          onChange={setSearch}
          placeholder={localized("搜索索引…", "Search indices…")}
          onKeyDown={(e) => {
            if (e.key === "Escape" && search) {
              e.stopPropagation();
              setSearch("");
            }
          }}
        />
        <IconButton icon="refresh" size="sm" label={localized("刷新列表", "Refresh the list")} onClick={() => loadIndices(tab, conn.id)} />
      </div>
      <div className="obj-items">
        <button type="button" className="obj-sec-h es-pattern" title={localized("切换索引模式（当前：{p}）", "Switch the index pattern (now {p})", { p: pattern })} onClick={(e) => patternMenu(e.currentTarget)}>
          {localized("索引（{p}）", "Indices ({p})", { p: pattern })} ▾
        </button>
        <button type="button" className={chosen ? "obj" : "obj on"} title={localized("在 {p} 下的全部索引里搜索", "Search all indices under {p}", { p: pattern })} onClick={() => choose(null)}>
          <span className="obj-name">{localized("全部索引（{p}）", "All indices ({p})", { p: pattern })}</span>
          <span className="obj-detail">{formatShortCount(totalDocs)}</span>
        </button>
        {error ? <div className="obj-error">{error}</div> : null}
        {indices && !list.length && !error ? <div className="obj-empty">{localized("没有匹配 {p} 的索引", "No indices match {p}", { p: pattern })}</div> : null}
        {list.length && !shown.length ? <div className="obj-empty">{localized("没有名字包含「{q}」的", 'Nothing named like "{q}"', { q: search.trim() })}</div> : null}
        {shown.map((i) => (
          <button
            key={i.name}
            type="button"
            className={i.name === chosen ? "obj on" : "obj"}
            data-object={i.name}
            title={[i.name, formatNumber(i.docs ?? 0), formatBytes(i.size ?? null), i.health ?? ""].filter(Boolean).join(" · ") + (i.aliases?.length ? localized(" · 别名 ", " · aliases ") + i.aliases.join(", ") : "")}
            onClick={() => choose(i.name)}
          >
            <span className="obj-name">{i.name}</span>
            {i.health && i.health !== "green" ? <span className={`es-health ${i.health}`}>{i.health}</span> : null}
            <span className="obj-detail">{formatShortCount(i.docs ?? 0)}</span>
          </button>
        ))}
      </div>
      <div className="obj-foot">
        {q ? localized("{a} / {n} 索引", "{a} of {n} indices", { a: shown.length, n: list.length }) : localized("{n} 索引", list.length === 1 ? "{n} index" : "{n} indices", { n: list.length })}
      </div>
    </div>
  );
}
