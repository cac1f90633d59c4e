// The structure views of a table, collection or index, drawn from the "conn.structure" record:
// tables of columns, indexes, fields, mapping, settings and aliases, definition cards, and the
// saved pipelines of a MongoDB collection.

import { useState } from "react";
import { rpcCall } from "../client";
import { formatAgo } from "../i18n/format";
import { localized } from "../i18n/lang";
import { Button, confirmDialog, copyWithToast, Pill, promptDialog, Spinner, toast } from "../kit";
import { collectionExpr } from "../mongo/shell";
import { DOCUMENT_STYLE, printValue } from "../results/cellText";
import { Grid } from "../results/Grid";
import { JsonView } from "../results/JsonView";
import { editValidator, removeValidator, type Target } from "../mongo/objectDialogs";
import { useAppStore } from "../state/appStore";
import { useLoader } from "../state/useLoader";
import { MongoIndexes } from "./MongoIndexes";
import type { MongoIndex } from "./mongoIndexes";
import { requestMongoRun } from "../tabs/signals";
import { updateTab, type Tab } from "../tabs/tabStore";
import {
  breakable, emptyRoutinesText, esAliasRows, esMappingRows, esSettingsRows, mongoFieldRows, routinePill, sqlColumnRows, sqlIndexRows, sqlTriggerRows,
  type SqlRoutine, type SqlTrigger, type StructRows,
} from "./structureRows";

type Record_ = Record<string, unknown>;

export function StructTable({ table }: { table: StructRows }) {
  if (!table.rows.length) return <div className="empty slim">{localized("没有", "None")}</div>;
  return <Grid columns={table.columns.map((name) => ({ name }))} rows={table.rows.map((r) => r.map((c) => breakable(c) ?? ""))} wrap sortMode="none" />;
}

function DefinitionCard({ title, text, pill }: { title: string; text: string; pill?: string }) {
  return (
    <div className="struct-card">
      <div className="struct-card-head">
        <strong>{title}</strong>
        {pill ? <Pill>{pill}</Pill> : null}
        <span className="sui-spacer" />
        <Button size="sm" variant="ghost" onClick={() => void copyWithToast(text)}>
          {localized("复制", "Copy")}
        </Button>
      </div>
      <pre className="struct-code">{text}</pre>
    </div>
  );
}

/** A saved pipeline as the core lists it: its stages parsed, as relaxed Extended JSON. */
interface SavedPipeline {
  id: string;
  name: string;
  stages: unknown[];
  updatedBy: string | null;
  updatedAt: string | null;
}

const textOrNull = (value: unknown) => (typeof value === "string" ? value : null);

/** The listed pipelines that have an id and a name; stages that are not a list count as none. */
function readPipelines(list: unknown): SavedPipeline[] {
  return (Array.isArray(list) ? list : []).flatMap((item: Record_ | null) =>
    typeof item?.id === "string" && typeof item.name === "string"
      ? [{ id: item.id, name: item.name, stages: Array.isArray(item.stages) ? item.stages : [], updatedBy: textOrNull(item.updatedBy), updatedAt: textOrNull(item.updatedAt) }]
      : [],
  );
}

const EXAMPLE_PIPELINE = `[
  { $match: { type: { $exists: true } } },
  { $group: { _id: "$type", n: { $sum: 1 } } },
  { $sort: { n: -1 } }
]`;

const failure = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** Asks for the stages and a name, then saves the pipeline in the workspace; false when nothing was saved. */
async function newPipeline(connId: string, db: string | null, coll: string, team: boolean): Promise<boolean> {
  const stages = await promptDialog({
    title: localized("新建聚合管道", "New aggregation pipeline"),
    sub: team ? localized("{coll} · 团队共享", "{coll} · shared with the team", { coll }) : coll,
    multiline: true,
    mono: true,
    initial: EXAMPLE_PIPELINE,
    okText: localized("下一步", "Next"),
  });
  if (stages === null) return false;
  // A parse request that fails lets the text through: the save still checks it.
  const parsed = await rpcCall<{ ok?: boolean; error?: string | null }>("mongo.parse", { text: stages }).catch(() => null);
  if (parsed && parsed.ok === false) {
    toast("error", () => localized("管道语法有误：{e}", "Pipeline syntax error: {e}", { e: parsed.error ?? "" }));
    return false;
  }
  const name = await promptDialog({ title: localized("管道名字", "Pipeline name"), label: localized("名字", "Name"), placeholder: localized("比如：注册来源分布", "e.g. Signups by source") });
  if (!name?.trim()) return false;
  try {
    await rpcCall("mongo.pipelines.save", { connId, db, coll, name: name.trim(), stages });
  } catch (e) {
    toast("error", failure(e));
    return false;
  }
  toast("ok", () => localized("已保存", "Saved"));
  return true;
}

function SavedPipelines({ tab, connId, db, coll }: { tab: Tab; connId: string; db: string | null; coll: string }) {
  const [reload, setReload] = useState(0);
  const team = useAppStore().tree?.workspace.kind === "team";
  const list = useLoader(
    () =>
      rpcCall<unknown>("mongo.pipelines", { connId, db, coll }).then(readPipelines, (e: unknown) => {
        toast("error", failure(e));
        return [] as SavedPipeline[];
      }),
    [connId, db, coll, reload],
  );
  const shell = (p: SavedPipeline) => printValue(p.stages, DOCUMENT_STYLE);
  const statement = (p: SavedPipeline) => `${collectionExpr(coll)}.aggregate(${shell(p)})`;
  const stageCount = (p: SavedPipeline) => localized("{n} 个阶段", p.stages.length === 1 ? "{n} stage" : "{n} stages", { n: p.stages.length });
  if (list.loading && !list.data) return <Spinner loading />;
  const items = list.data ?? [];
  return (
    <div className="struct-cards">
      <div className="mg-indexes-bar">
        <Button size="sm" variant="secondary" icon="plus" onClick={() => void newPipeline(connId, db, coll, team).then((saved) => saved && setReload((n) => n + 1))}>
          {localized("新建管道", "New pipeline")}
        </Button>
      </div>
      {!items.length ? <div className="empty slim">{localized("{coll} 还没有保存的聚合管道。", "No saved pipelines for {coll} yet.", { coll })}</div> : null}
      {items.map((p) => (
        <div key={p.id} className="struct-card">
          <div className="struct-card-head">
            <strong>{p.name}</strong>
            <span className="struct-meta">{stageCount(p)}</span>
            <span className="sui-spacer" />
            <Button size="sm" variant="ghost" onClick={() => void copyWithToast(statement(p))}>
              {localized("复制", "Copy")}
            </Button>
            <Button
              size="sm"
              variant="ghost"
              onClick={async () => {
                const yes = await confirmDialog({ title: localized("删除管道「{name}」？", 'Delete pipeline "{name}"?', { name: p.name }), sub: team ? localized("团队共享的管道，删除后其他成员也看不到了。", "It's shared with the team: once deleted, other members won't see it either.") : localized("删除后无法恢复。", "This can't be undone."), danger: true, okText: localized("删除", "Delete") });
                if (!yes) return;
                try {
                  await rpcCall("mongo.pipelines.delete", { id: p.id });
                } catch (e) {
                  toast("error", failure(e));
                }
                setReload((n) => n + 1);
              }}
            >
              {localized("删除", "Delete")}
            </Button>
            <Button
              size="sm"
              onClick={() => {
                updateTab(tab.id, { mode: "query", editor: statement(p) });
                requestMongoRun(tab.id, statement(p));
              }}
            >
              {localized("运行", "Run")}
            </Button>
          </div>
          <pre className="struct-code">{shell(p)}</pre>
          <div className="struct-meta">{[p.updatedBy, p.updatedAt ? localized("更新于 {ago}", "updated {ago}", { ago: formatAgo(p.updatedAt) }) : null].filter(Boolean).join(" · ")}</div>
        </div>
      ))}
      <p className="struct-note">
        {team
          ? localized("保存的管道按集合放这里，团队共享；「查询」里的「聚合管道…」按钮也到这来。", 'Saved pipelines are kept here per collection and shared with the team. The "Pipelines…" button in Query opens this too.')
          : localized("保存的管道按集合放这里；「查询」里的「聚合管道…」按钮也到这来。", 'Saved pipelines are kept here per collection. The "Pipelines…" button in Query opens this too.')}
      </p>
    </div>
  );
}

function MongoValidator({ record, target, coll, canWrite }: { record: Record_; target: Target; coll: string; canWrite: boolean }) {
  const validator = record.validator;
  const has = Boolean(validator) && Object.keys(validator as object).length > 0;
  const locked = { disabled: !canWrite, title: canWrite ? undefined : localized("只读权限", "Read-only access") };
  return (
    <div className="struct">
      <div className="mg-indexes-bar">
        <Button size="sm" variant="secondary" {...locked} onClick={() => void editValidator(target, coll, validator)}>
          {has ? localized("编辑验证器…", "Edit validator…") : localized("设置验证器…", "Set a validator…")}
        </Button>
        {has ? (
          <Button size="sm" variant="ghost" {...locked} onClick={() => void removeValidator(target, coll)}>
            {localized("移除", "Remove")}
          </Button>
        ) : null}
      </div>
      {has ? <DefinitionCard title={localized("验证器", "Validator")} text={printValue(validator, DOCUMENT_STYLE)} /> : <div className="empty slim">{localized("这个集合没有设置验证器（$jsonSchema）。", "This collection has no validator ($jsonSchema).")}</div>}
    </div>
  );
}

interface StructureProps {
  view: string;
  record: Record_;
  kind: string;
  tab: Tab;
  connId: string;
  object: string;
  vectorSupported?: boolean;
  canWrite?: boolean;
  /** A MongoDB Atlas deployment (search indexes are expected to list). */
  atlas?: boolean;
  defaultDb?: string | null;
}

export function StructureViews({ view, record, kind, tab, connId, object, vectorSupported, canWrite = false, atlas = false, defaultDb }: StructureProps) {
  const arr = <T,>(v: unknown) => (Array.isArray(v) ? (v as T[]) : []);
  if (kind === "mongo") {
    const isView = record.kind === "view";
    const target: Target = { tabId: tab.id, connId, db: tab.db ?? defaultDb ?? "", defaultDb };
    if (view === "fields")
      return (
        <div className="struct">
          <StructTable table={mongoFieldRows(arr(record.fields))} />
          {typeof record.sample === "number" ? <p className="struct-note">{localized("字段是从 {n} 条抽样推断的。", "Fields inferred from a sample of {n} documents.", { n: record.sample })}</p> : null}
        </div>
      );
    if (view === "indexes")
      return <MongoIndexes target={target} coll={object} indexes={arr<MongoIndex>(record.indexes)} searchError={typeof record.searchError === "string" ? record.searchError : null} vectorFields={arr(record.fields)} isView={isView} atlas={atlas} canWrite={canWrite} />;
    if (view === "pipelines") return <SavedPipelines tab={tab} connId={connId} db={tab.db} coll={object} />;
    if (view === "validator") {
      if (isView) return <div className="empty slim">{localized("视图没有验证器。", "A view has no validator.")}</div>;
      return <MongoValidator record={record} target={target} coll={object} canWrite={canWrite} />;
    }
  }
  if (kind === "elastic") {
    if (view === "mapping") return <div className="struct"><StructTable table={esMappingRows(arr(record.fields), vectorSupported !== false)} /></div>;
    if (view === "settings") return <div className="struct"><StructTable table={esSettingsRows(record.settings ?? {})} /></div>;
    if (view === "aliases") return arr(record.aliases).length ? <div className="struct"><StructTable table={esAliasRows(arr(record.aliases), object)} /></div> : <div className="empty slim">{localized("这个索引没有别名。", "This index has no aliases.")}</div>;
  }
  if (view === "columns") return <div className="struct"><StructTable table={sqlColumnRows(arr(record.columns))} /></div>;
  if (view === "indexes") return <div className="struct"><StructTable table={sqlIndexRows(arr(record.indexes))} /></div>;
  if (view === "definition" && typeof record.definition === "string") return <div className="struct"><DefinitionCard title={localized("定义", "Definition")} text={record.definition} /></div>;
  if (view === "routines") return <SqlRoutines routines={arr<SqlRoutine>(record.routines).filter((r) => typeof r?.name === "string")} isMySql={kind === "mysql"} />;
  if (view === "triggers") return <SqlTriggers triggers={arr<SqlTrigger>(record.triggers).filter((t) => typeof t?.name === "string")} isMySql={kind === "mysql"} />;
  const part = record[view];
  return <JsonView value={part === undefined ? record : part} />;
}

function EmptyList({ what, isMySql }: { what: "routines" | "triggers"; isMySql: boolean }) {
  const { line, note } = emptyRoutinesText(what, isMySql);
  return (
    <div className="empty slim struct-empty">
      <p>{line}</p>
      {note ? <p className="struct-note">{note}</p> : null}
    </div>
  );
}

function SqlRoutines({ routines, isMySql }: { routines: SqlRoutine[]; isMySql: boolean }) {
  if (!routines.length) return <EmptyList what="routines" isMySql={isMySql} />;
  return (
    <div className="struct struct-cards">
      {routines.map((r) => (
        <DefinitionCard key={`${r.type ?? ""} ${r.name}`} title={r.name} pill={routinePill(r)} text={r.definition ?? ""} />
      ))}
    </div>
  );
}

function SqlTriggers({ triggers, isMySql }: { triggers: SqlTrigger[]; isMySql: boolean }) {
  if (!triggers.length && isMySql) return <EmptyList what="triggers" isMySql />;
  return (
    <div className="struct">
      <StructTable table={sqlTriggerRows(triggers)} />
    </div>
  );
}
