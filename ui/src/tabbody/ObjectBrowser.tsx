// The object browser of SQL, MongoDB and Elasticsearch tabs: the side list of tables or
// collections, and a main area that switches between the query view and structure views.

import { useEffect, useState } from "react";
import { rpcCall } from "../client";
import { QueryView } from "../editor/QueryView";
import { formatCompact, formatNumber } from "../i18n/format";
import { localized } from "../i18n/lang";
import { Button, contextMenu, copyWithToast, FoldingSegmented, IconButton, Spinner, TextInput } from "../kit";
import { objectList, type Session } from "../runs/sessions";
import { setStatus, useTabValue } from "../tabs/tabValues";
import { schemaSignal } from "../tabs/signals";
import { updateTab, type Tab } from "../tabs/tabStore";
import type { ConnNode, EnvNode } from "../state/types";
import { useLoader } from "../state/useLoader";
import { useWindowSize } from "../shell/useWindowSize";
import { MongoBrowser } from "../mongo/MongoBrowser";
import { collectionMenu, databaseMenu, type Target } from "../mongo/objectDialogs";
import { StructureViews } from "./StructureViews";
import { ElasticBrowser } from "../elastic/ElasticBrowser";
import { ElasticSideList, useElasticPattern } from "../elastic/ElasticSideList";
import { TableDataBrowser, type ObjectEntry } from "./TableData";
import { RunBar } from "./TabToolbar";

type Family = "sql" | "mongo" | "elastic";

const FAMILY_VIEWS: Record<Family, string[]> = {
  sql: ["data", "columns", "indexes", "definition", "routines", "triggers"],
  mongo: ["fields", "indexes", "pipelines", "validator"],
  elastic: ["mapping", "settings", "aliases"],
};

export function familyOf(kind: string): Family {
  return kind === "mongo" ? "mongo" : kind === "elastic" ? "elastic" : "sql";
}

export function familyViews(kind: string, caps: { routines?: boolean; triggers?: boolean } | undefined): string[] {
  return FAMILY_VIEWS[familyOf(kind)].filter((v) => !((v === "routines" && caps?.routines === false) || (v === "triggers" && caps?.triggers === false)));
}

export function chosenBrowserView(tab: Pick<Tab, "mode" | "view">, kind: string, structView: string | null | undefined, views: string[]): string {
  if (tab.mode === "query") return kind === "elastic" && tab.view === "cli" ? "dsl" : "query";
  return structView && views.includes(structView) ? structView : views[0]!;
}

export function viewLabelOf(view: string): string {
  const labels: Record<string, [string, string]> = {
    query: ["查询", "Query"],
    dsl: ["DSL", "DSL"],
    data: ["数据", "Data"],
    columns: ["列", "Columns"],
    indexes: ["索引", "Indexes"],
    definition: ["定义", "Definition"],
    routines: ["存储过程", "Routines"],
    triggers: ["触发器", "Triggers"],
    fields: ["字段", "Fields"],
    pipelines: ["聚合", "Pipelines"],
    validator: ["验证器", "Validator"],
    mapping: ["mapping", "Mapping"],
    settings: ["设置", "Settings"],
    aliases: ["别名", "Aliases"],
  };
  const pair = labels[view] ?? [view, view];
  return localized(pair[0], pair[1]);
}

function entryDetail(e: ObjectEntry, family: Family): string {
  if (family === "sql") {
    if (e.kind === "view") return localized("视图", "view");
    if (e.rows == null) return "";
    return localized("≈{n}行", e.rows === 1 ? "≈{n} row" : "≈{n} rows", { n: formatCompact(e.rows) });
  }
  if (family === "mongo" && e.rows != null) return "≈" + localized("{n}文档", e.rows === 1 ? "{n} doc" : "{n} docs", { n: formatCompact(e.rows) });
  return "";
}

interface Structure {
  columns?: { name: string; type?: string; typeName?: string; nullable?: boolean }[];
  /** The row count the core read for the table (exact for small or never analysed tables). */
  rows?: number | null;
  [key: string]: unknown;
}

function summaryParts(entry: ObjectEntry | null, structure: Structure | undefined, conn: ConnNode): string[] {
  if (!entry) return [];
  const parts = [entry.name];
  if (structure && familyOf(conn.kind) === "sql") {
    parts.push(conn.kind === "mysql" ? "MySQL" : "PostgreSQL");
    const rows = structure.rows ?? entry.rows;
    if (entry.kind === "view") parts.push(localized("视图", "view"));
    else if (rows != null) parts.push(localized("{n} 行", rows === 1 ? "{n} row" : "{n} rows", { n: formatNumber(rows) }));
    const n = structure.columns?.length ?? 0;
    parts.push(localized("{n} 列", n === 1 ? "{n} column" : "{n} columns", { n }));
  } else if (entry.rows != null)
    parts.push(familyOf(conn.kind) === "mongo" ? localized("{n} 文档", entry.rows === 1 ? "{n} doc" : "{n} docs", { n: formatNumber(entry.rows) }) : localized("{n} 行", entry.rows === 1 ? "{n} row" : "{n} rows", { n: formatNumber(entry.rows) }));
  return parts;
}

export function ObjectBrowser({ tab, env, conn, session, canWrite = false, canExport }: { tab: Tab; env: EnvNode; conn: ConnNode; session: Session; canWrite?: boolean; canExport: boolean }) {
  const family = familyOf(conn.kind);
  const views = familyViews(conn.kind, session.info?.caps);
  const [structView, setStructView] = useTabValue<string | null>(tab.id, "structView", null);
  const view = chosenBrowserView(tab, conn.kind, structView, views);
  const [search, setSearch] = useState("");
  const [force, setForce] = useState(0);
  const [listOpen, setListOpen] = useState(false);
  const { width } = useWindowSize();
  const narrow = width < 640;
  const signal = schemaSignal.use();
  const db = tab.db ?? conn.database ?? null;
  useElasticPattern(tab, conn, session);
  const [esIndex] = useTabValue<string | null>(tab.id, "esIndex", null);

  useEffect(() => {
    if (signal.connId === conn.id && signal.seq && (signal.schema || signal.db === db)) setForce((n) => n + 1);
  }, [signal.seq]);

  const objects = useLoader(() => (family === "elastic" ? Promise.resolve([] as ObjectEntry[]) : objectList<ObjectEntry[]>(conn.id, tab.db, force > 0)), [conn.id, tab.db, force]);
  const list = Array.isArray(objects.data) ? objects.data : [];
  useEffect(() => {
    if (!objects.data || family === "elastic") return;
    if (list.length && !list.some((o) => o.name === tab.object)) updateTab(tab.id, { object: list[0]!.name });
  }, [objects.data]);

  const [esIndices] = useTabValue<{ name: string }[] | null>(tab.id, "es.indices", null);
  // Elasticsearch structure: the chosen index, else the first one not starting with ".", else the pattern.
  const esObject = esIndex || esIndices?.find((i) => !i.name.startsWith("."))?.name || tab.object || "*";
  const entry = family === "elastic" ? ({ name: esObject, kind: "index" } as ObjectEntry) : (list.find((o) => o.name === tab.object) ?? list[0] ?? null);
  const needStructure = Boolean(entry) && (tab.mode === "structure" || family === "sql");
  const structure = useLoader<Structure | undefined>(
    () => (needStructure && entry ? rpcCall<Structure>("conn.structure", { connId: conn.id, db: family === "elastic" ? null : tab.db, object: entry.name }) : Promise.resolve(undefined)),
    [conn.id, tab.db, entry?.name, needStructure, force],
  );

  const parts = summaryParts(entry, structure.data, conn);
  useEffect(() => {
    if (tab.mode === "structure") setStatus(tab.id, { items: () => summaryParts(entry, structure.data, conn).slice(1), account: "read" });
  }, [tab.mode, parts.join("|")]);

  const q = search.trim().toLowerCase();
  const shown = q ? list.filter((o) => o.name.toLowerCase().includes(q)) : list;
  const sections = family === "mongo" ? [{ title: localized("集合", "Collections"), items: shown }] : [
    { title: localized("表", "Tables"), items: shown.filter((o) => o.kind !== "view") },
    { title: localized("视图", "Views"), items: shown.filter((o) => o.kind === "view") },
  ];
  const choose = (name: string) => {
    updateTab(tab.id, { object: name });
    setListOpen(false);
  };
  const switchTo = (v: string) => {
    if (v === "query") updateTab(tab.id, { mode: "query", ...(family === "elastic" ? { view: "browse" as const } : {}) });
    else if (v === "dsl") updateTab(tab.id, { mode: "query", view: "cli" });
    else {
      setStructView(v);
      updateTab(tab.id, { mode: "structure" });
    }
  };
  const mongoTarget: Target = { tabId: tab.id, connId: conn.id, db: db ?? "", defaultDb: conn.database };
  const mongoMenu = (anchor: HTMLElement | { x: number; y: number }, o: ObjectEntry) =>
    contextMenu(anchor, collectionMenu(mongoTarget, o.name, { canWrite, view: o.kind === "view", copy: (text) => void copyWithToast(text) }));
  const switchOptions = ["query", ...(family === "elastic" ? ["dsl"] : []), ...views].map((v) => ({ value: v, label: viewLabelOf(v) }));

  const side =
    family === "elastic" ? (
      <ElasticSideList tab={tab} conn={conn} className={narrow ? "obj-list pop" : "obj-list"} onChosen={() => setListOpen(false)} />
    ) : (
      <div className={narrow ? "obj-list pop" : "obj-list"}>
        <div className="obj-search">
          <TextInput
            value={search}
            onChange={setSearch}
            placeholder={family === "mongo" ? localized("搜索集合…", "Search collections…") : localized("搜索表…", "Search tables…")}
            onKeyDown={(e) => {
              if (e.key === "Escape" && search) {
                e.stopPropagation();
                setSearch("");
              }
            }}
          />
          <IconButton icon="refresh" size="sm" label={localized("刷新列表", "Refresh the list")} onClick={() => setForce((n) => n + 1)} />
        </div>
        <div className="obj-items">
          {objects.loading && !objects.data ? <Spinner loading /> : null}
          {objects.error ? <div className="obj-error">{objects.error instanceof Error ? objects.error.message : String(objects.error)}</div> : null}
          {objects.data && !list.length ? <div className="obj-empty">{family === "mongo" ? localized("这个库里没有集合", "No collections in this database") : localized("这个库里没有表", "No tables in this database")}</div> : null}
          {list.length && !shown.length ? <div className="obj-empty">{localized("没有名字包含「{q}」的", 'Nothing named like "{q}"', { q: search.trim() })}</div> : null}
          {sections
            .filter((s) => s.items.length)
            .map((s) => (
              <div key={s.title} className="obj-sec">
                <div className="obj-sec-h">{s.title}</div>
                {s.items.map((o) => (
                  <button
                    key={o.name}
                    type="button"
                    className={o.name === entry?.name ? "obj on" : "obj"}
                    data-object={o.name}
                    onClick={() => choose(o.name)}
                    onContextMenu={
                      family === "mongo"
                        ? (e) => {
                            e.preventDefault();
                            mongoMenu({ x: e.clientX, y: e.clientY }, o);
                          }
                        : undefined
                    }
                  >
                    <span className="obj-name">{o.name}</span>
                    <span className="obj-detail">{entryDetail(o, family)}</span>
                  </button>
                ))}
              </div>
            ))}
        </div>
        {family === "mongo" ? (
          <Button size="sm" variant="ghost" icon="plus" className="obj-new" onClick={(e) => contextMenu(e.currentTarget, databaseMenu(mongoTarget, canWrite))}>
            {localized("新建集合 / 视图", "New collection / view")}
          </Button>
        ) : null}
        <div className="obj-foot">
          {q ? localized("{a} / {n} 个对象", "{a} of {n} objects", { a: shown.length, n: list.length }) : localized("{n} 个对象", list.length === 1 ? "{n} object" : "{n} objects", { n: list.length })}
        </div>
      </div>
    );

  let main;
  if (view === "query" && family === "elastic") main = <ElasticBrowser tab={tab} env={env} conn={conn} canWrite={canWrite} canExport={canExport} />;
  else if (view === "query" && family === "mongo") main = <MongoBrowser tab={tab} env={env} conn={conn} canWrite={canWrite} canExport={canExport} />;
  else if (view === "query" || view === "dsl") main = <QueryView tab={tab} env={env} conn={conn} canExport={canExport} />;
  else if (view === "data" && entry) main = <TableDataBrowser key={`${conn.id}|${tab.db}|${entry.name}`} tab={tab} conn={conn} table={entry.name} entry={entry} columns={(structure.data?.columns ?? []).map((c) => c.name)} />;
  else if (!entry) main = <div className="empty slim">{localized("选择左边的对象查看结构。", "Select an object on the left to see its structure.")}</div>;
  else if (structure.loading && !structure.data) main = <Spinner loading />;
  else if (structure.error)
    main = (
      <div className="res-error">
        <div className="res-error-title">{localized("读取结构失败", "Couldn't load the structure")}</div>
        <pre className="res-error-msg">{structure.error instanceof Error ? structure.error.message : String(structure.error)}</pre>
      </div>
    );
  else main = structure.data ? <StructureViews view={view} record={structure.data} kind={family === "sql" ? conn.kind : family} tab={tab} connId={conn.id} object={entry.name} vectorSupported={session.info?.caps?.vector !== false} canWrite={canWrite} atlas={conn.options?.srv === true} defaultDb={conn.database} /> : null;

  // A MongoDB tab runs its statements from the browser's own statement box.
  const runsFromToolbar = tab.mode === "query" && conn.kind !== "redis" && conn.kind !== "mongo" && (conn.kind !== "elastic" || view === "dsl");
  return (
    <div className="obrowser">
      {!narrow || listOpen ? side : null}
      {narrow && listOpen ? <div className="sui-shell-scrim" onClick={() => setListOpen(false)} /> : null}
      <div className="obrowser-main">
        <div className="ob-head">
          <div className="ob-line">
            {narrow ? (
              <IconButton icon="list" size="sm" label={family === "elastic" ? localized("选择索引", "Choose an index") : family === "mongo" ? localized("选择集合", "Choose a collection") : localized("选择表", "Choose a table")} onClick={() => setListOpen(true)} />
            ) : null}
            <strong className="ob-name">{family === "elastic" ? esIndex || tab.object || "*" : (entry?.name ?? "—")}</strong>
            {family === "mongo" && entry ? <IconButton icon="more" size="sm" label={localized("更多操作", "More actions")} onClick={(e) => mongoMenu(e.currentTarget, entry)} /> : null}
            <FoldingSegmented className="ob-switch" value={view} onChange={switchTo} options={switchOptions} label={localized("视图", "View")} />
          </div>
          <div className="ob-line">
            <span className="ob-summary">{parts.join(" · ")}</span>
            <span className="sui-spacer" />
            {runsFromToolbar ? <RunBar tab={tab} conn={conn} session={session} /> : null}
          </div>
        </div>
        <div className="ob-body">{main}</div>
      </div>
    </div>
  );
}
