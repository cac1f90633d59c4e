// The structural changes of a MongoDB deployment made from the interface, and the menus that
// offer them: each builds one mongosh statement from a small form, shows it, and runs it as a
// write through the gate and its confirmation; the tab follows only when the write succeeded.

import { localized } from "../i18n/lang";
import { promptDialog, type MenuEntry } from "../kit";
import { runWriteAndToast } from "../runs/statementRun";
import { setTabValue } from "../tabs/tabValues";
import { resetMongoTab, updateTab } from "../tabs/tabStore";
import { formDialog, type FormField } from "./FormDialog";
import { collectionNameProblem, createIndexStatement, databaseNameProblem } from "./mongoStatements";
import {
  createCollectionStatement,
  createViewStatement,
  dropIndexStatement,
  dropSearchIndexStatement,
  dropStatement,
  emptyStatement,
  fullTextIndexStatement,
  newDatabasePreview,
  removeValidatorStatement,
  renameStatement,
  setValidatorStatement,
  textIndexKeys,
  updateSearchIndexStatement,
  vectorIndexStatement,
} from "./objectStatements";

export interface Target {
  tabId: string;
  connId: string;
  db: string;
  /** The connection's default database. */
  defaultDb?: string | null;
}

const str = (v: string | boolean | undefined) => (typeof v === "string" ? v.trim() : "");
const ns = (t: Target, coll: string) => `${t.db}.${coll}`;
const readOnly = () => localized("只读权限", "Read-only access");

function run(t: Target, stmt: string, title: string, note?: string, db: string = t.db) {
  return runWriteAndToast({ tabId: t.tabId, connId: t.connId, db, stmt, title, note });
}

function openObject(t: Target, db: string, object: string) {
  resetMongoTab(t.tabId);
  updateTab(t.tabId, { db, object });
}

const nameField = (label: string, placeholder: string, initial?: string): FormField => ({ k: "name", label, kind: "text", required: true, placeholder, initial, validate: collectionNameProblem });

// Databases

export async function newDatabase(t: Target) {
  const v = await formDialog({
    title: localized("新建数据库", "New database"),
    sub: localized("Mongo 的库在写入第一个集合时才存在，所以要同时建一个集合。", "A Mongo database exists once it has a collection, so it starts with one."),
    okText: localized("创建", "Create"),
    fields: [
      { k: "db", label: localized("库名", "Database"), kind: "text", required: true, placeholder: "analytics", validate: databaseNameProblem },
      { k: "coll", label: localized("第一个集合", "First collection"), kind: "text", required: true, placeholder: "events", validate: collectionNameProblem },
    ],
    build: (v) => (str(v.db) && str(v.coll) ? newDatabasePreview(str(v.db), str(v.coll)) : null),
  });
  if (!v) return;
  const db = str(v.db);
  const coll = str(v.coll);
  if (await run(t, createCollectionStatement(coll), localized("新建数据库 {db}", "New database {db}", { db }), undefined, db)) openObject(t, db, coll);
}

export async function dropDatabase(t: Target) {
  const done = await run(t, "db.dropDatabase()", localized("删除数据库 {db}", "Drop database {db}", { db: t.db }), localized("库里所有集合、文档和索引都会删掉。", "Every collection, document and index in it is deleted."));
  if (!done) return;
  resetMongoTab(t.tabId);
  updateTab(t.tabId, { db: t.defaultDb && t.defaultDb !== t.db ? t.defaultDb : null, object: null });
}

// Collections and views

export async function newCollection(t: Target) {
  const v = await formDialog({
    title: localized("新建集合", "New collection"),
    sub: t.db,
    okText: localized("创建", "Create"),
    fields: [
      nameField(localized("名字", "Name"), "events"),
      {
        k: "options",
        label: localized("选项（可选）", "Options (optional)"),
        kind: "json",
        rows: 4,
        placeholder: '{ capped: true, size: 1048576 }\n{ timeseries: { timeField: "ts", metaField: "meta" } }',
        hint: localized("capped、timeseries、validator、collation、expireAfterSeconds …", "capped, timeseries, validator, collation, expireAfterSeconds …"),
      },
    ],
    build: (v) => (str(v.name) ? createCollectionStatement(str(v.name), str(v.options)) : null),
  });
  if (!v) return;
  const name = str(v.name);
  if (await run(t, createCollectionStatement(name, str(v.options)), localized("新建集合 {n}", "New collection {n}", { n: name }))) openObject(t, t.db, name);
}

export async function newView(t: Target, source = "") {
  const v = await formDialog({
    title: localized("新建视图", "New view"),
    sub: localized("{db} · 视图是只读的，按管道实时从源集合计算。", "{db} · A view is read-only and computed from its source by a pipeline.", { db: t.db }),
    fields: [
      nameField(localized("名字", "Name"), source ? `${source}_view` : "paid_orders"),
      { k: "source", label: localized("源集合", "Source"), kind: "text", required: true, initial: source, placeholder: "orders" },
      { k: "pipeline", label: localized("管道", "Pipeline"), kind: "json", rows: 6, initial: "[\n  { $match: { } }\n]" },
    ],
    build: (v) => (str(v.name) && str(v.source) ? createViewStatement(str(v.name), str(v.source), str(v.pipeline)) : null),
  });
  if (!v) return;
  const name = str(v.name);
  if (await run(t, createViewStatement(name, str(v.source), str(v.pipeline)), localized("新建视图 {n}", "New view {n}", { n: name }))) openObject(t, t.db, name);
}

export async function renameCollection(t: Target, coll: string) {
  const to = await promptDialog({
    title: localized("改名「{n}」", 'Rename "{n}"', { n: coll }),
    sub: t.db,
    label: localized("新名字", "New name"),
    initial: coll,
    okText: localized("下一步", "Next"),
    validate: (text) => (text.trim() === coll ? localized("换一个名字", "Pick a different name") : collectionNameProblem(text.trim())),
  });
  if (!to) return;
  const name = to.trim();
  if (await run(t, renameStatement(coll, name), localized("改名 {a} → {b}", "Rename {a} → {b}", { a: coll, b: name }))) openObject(t, t.db, name);
}

export function emptyCollection(t: Target, coll: string) {
  return run(t, emptyStatement(coll), localized("清空 {n}", "Empty {n}", { n: coll }), localized("删除所有文档；集合、索引和验证器保留。", "Deletes every document; the collection, its indexes and validator stay."));
}

export function dropCollection(t: Target, coll: string, isView: boolean) {
  return isView
    ? run(t, dropStatement(coll), localized("删除视图 {n}", "Drop view {n}", { n: coll }), localized("只删除视图定义，源集合里的数据不受影响。", "Only the view definition goes; the source collection keeps its data."))
    : run(t, dropStatement(coll), localized("删除集合 {n}", "Drop collection {n}", { n: coll }), localized("所有文档和索引（包括 Atlas Search / Vector 索引）都会删掉。想留后路可以先改名。", "Every document and index (Atlas Search / Vector indexes too) is deleted. To keep a way back, rename it first."));
}

// Indexes

export async function newIndex(t: Target, coll: string) {
  const options = (v: Record<string, string | boolean>) => ({ name: str(v.name), unique: v.unique === true, sparse: v.sparse === true, ttl: str(v.ttl) });
  const v = await formDialog({
    title: localized("新建索引", "New index"),
    sub: ns(t, coll),
    okText: localized("创建", "Create"),
    fields: [
      { k: "keys", label: localized("键", "Keys"), kind: "json", rows: 3, required: true, placeholder: "{ userId: 1, createdAt: -1 }", hint: localized('1 升序 · -1 降序 · "hashed" · "2dsphere"', '1 ascending · -1 descending · "hashed" · "2dsphere"') },
      { k: "name", label: localized("名字（可选）", "Name (optional)"), kind: "text", placeholder: localized("按键自动生成", "generated from the keys") },
      { k: "unique", label: localized("唯一", "Unique"), kind: "toggle", hint: localized("不允许重复值", "No duplicate values") },
      { k: "sparse", label: "sparse", kind: "toggle", hint: localized("跳过没有这些字段的文档", "Skip documents without these fields") },
      { k: "ttl", label: "TTL", kind: "number", placeholder: localized("秒，可选（单个日期字段）", "seconds, optional (one date field)") },
    ],
    build: (v) => (str(v.keys) ? createIndexStatement(coll, str(v.keys), options(v)) : null),
  });
  if (v) await run(t, createIndexStatement(coll, str(v.keys), options(v)), localized("新建索引", "New index"));
}

export async function newTextIndex(t: Target, coll: string) {
  const build = (v: Record<string, string | boolean>) => {
    const keys = textIndexKeys(str(v.fields));
    return keys ? createIndexStatement(coll, keys, { name: str(v.name) }) : null;
  };
  const v = await formDialog({
    title: localized("新建 text 索引（$text）", "New text index ($text)"),
    sub: localized("{ns} · 一个集合只能有一个 text 索引", "{ns} · A collection can have only one text index", { ns: ns(t, coll) }),
    okText: localized("创建", "Create"),
    fields: [
      { k: "fields", label: localized("字段", "Fields"), kind: "text", required: true, placeholder: "title, body", hint: localized("逗号分隔；用 $** 索引所有字符串字段", "Comma separated; $** indexes every string field") },
      { k: "name", label: localized("名字（可选）", "Name (optional)"), kind: "text" },
    ],
    build,
  });
  const stmt = v && build(v);
  if (stmt) await run(t, stmt, localized("新建 text 索引", "New text index"));
}

export function dropIndex(t: Target, coll: string, name: string, atlas: boolean) {
  return run(t, atlas ? dropSearchIndexStatement(coll, name) : dropIndexStatement(coll, name), localized("删除索引 {n}", "Drop index {n}", { n: name }));
}

const searchSub = (t: Target, coll: string) => localized("{ns} · Atlas 在后台建索引，建好前状态是 PENDING / BUILDING。", "{ns} · Atlas builds it in the background; until then the status is PENDING / BUILDING.", { ns: ns(t, coll) });

export async function newFullTextIndex(t: Target, coll: string) {
  const v = await formDialog({
    title: localized("新建全文索引（Atlas Search）", "New full-text index (Atlas Search)"),
    sub: searchSub(t, coll),
    fields: [
      { k: "name", label: localized("名字", "Name"), kind: "text", required: true, initial: "default" },
      { k: "definition", label: localized("定义", "Definition"), kind: "json", rows: 9, required: true, initial: "{\n  mappings: { dynamic: true }\n}", hint: localized("dynamic: true 索引所有字段；也可以在 fields 里逐个映射", "dynamic: true indexes every field; or map fields one by one under fields") },
    ],
    build: (v) => (str(v.name) && str(v.definition) ? fullTextIndexStatement(coll, str(v.name), str(v.definition)) : null),
  });
  if (v) await run(t, fullTextIndexStatement(coll, str(v.name), str(v.definition)), localized("新建全文索引", "New full-text index"));
}

export async function newVectorIndex(t: Target, coll: string, preset?: { path: string; dims: number }) {
  const index = (v: Record<string, string | boolean>) => ({ name: str(v.name), path: str(v.path), dims: str(v.dims), similarity: str(v.similarity), filters: str(v.filters) });
  const v = await formDialog({
    title: localized("新建向量索引（Atlas Vector Search）", "New vector index (Atlas Vector Search)"),
    sub: searchSub(t, coll),
    fields: [
      { k: "name", label: localized("名字", "Name"), kind: "text", required: true, initial: "vector_index" },
      { k: "path", label: localized("向量字段", "Vector field"), kind: "text", required: true, initial: preset?.path ?? "", placeholder: "embedding" },
      { k: "dims", label: localized("维度", "Dimensions"), kind: "number", required: true, initial: preset ? String(preset.dims) : "", placeholder: "1536" },
      { k: "similarity", label: localized("相似度", "Similarity"), kind: "seg", initial: "cosine", options: [["cosine", "cosine"], ["dotProduct", "dotProduct"], ["euclidean", "euclidean"]] },
      { k: "filters", label: localized("过滤字段（可选）", "Filter fields (optional)"), kind: "text", placeholder: "type, userId", hint: localized("逗号分隔，$vectorSearch 的 filter 能用到", "Comma separated, usable in $vectorSearch filter") },
    ],
    build: (v) => (str(v.name) && str(v.path) && str(v.dims) ? vectorIndexStatement(coll, index(v)) : null),
  });
  if (v) await run(t, vectorIndexStatement(coll, index(v)), localized("新建向量索引", "New vector index"));
}

export async function editSearchIndex(t: Target, coll: string, name: string, definition: unknown, vector: boolean) {
  const v = await formDialog({
    title: localized("编辑{k}「{n}」", 'Edit {k} "{n}"', { k: vector ? localized("向量索引", "vector index") : localized("全文索引", "full-text index"), n: name }),
    sub: localized("{ns} · 保存后 Atlas 按新定义重建，重建期间旧索引继续可查。", "{ns} · Atlas rebuilds it with the new definition; the old one keeps serving queries meanwhile.", { ns: ns(t, coll) }),
    okText: localized("保存", "Save"),
    fields: [{ k: "definition", label: localized("定义", "Definition"), kind: "json", rows: 14, required: true, initial: JSON.stringify(definition ?? {}, null, 2) }],
    build: (v) => (str(v.definition) ? updateSearchIndexStatement(coll, name, str(v.definition)) : null),
  });
  if (v) await run(t, updateSearchIndexStatement(coll, name, str(v.definition)), localized("编辑索引 {n}", "Edit index {n}", { n: name }));
}

// Validators

const VALIDATOR_SKELETON = '{\n  $jsonSchema: {\n    bsonType: "object",\n    required: [],\n    properties: {}\n  }\n}';

export async function editValidator(t: Target, coll: string, current: unknown) {
  const has = current !== null && typeof current === "object" && Object.keys(current).length > 0;
  const v = await formDialog({
    title: has ? localized("编辑验证器", "Edit validator") : localized("设置验证器", "Set a validator"),
    sub: localized("{ns} · 只校验之后的写入，已有文档不受影响。", "{ns} · Only checks later writes; existing documents are left alone.", { ns: ns(t, coll) }),
    okText: localized("保存", "Save"),
    fields: [
      { k: "validator", label: localized("验证器", "Validator"), kind: "json", rows: 14, required: true, initial: has ? JSON.stringify(current, null, 2) : VALIDATOR_SKELETON },
      { k: "level", label: localized("校验范围", "Level"), kind: "seg", initial: "strict", options: [["strict", localized("所有写入", "All writes")], ["moderate", localized("只校验已合规的文档", "Only valid documents")]] },
      { k: "action", label: localized("不合规时", "On failure"), kind: "seg", initial: "error", options: [["error", localized("拒绝写入", "Reject")], ["warn", localized("只记日志", "Log only")]] },
    ],
    build: (v) => (str(v.validator) ? setValidatorStatement(coll, str(v.validator), str(v.level), str(v.action)) : null),
  });
  if (v) await run(t, setValidatorStatement(coll, str(v.validator), str(v.level), str(v.action)), localized("保存验证器", "Save validator"));
}

export function removeValidator(t: Target, coll: string) {
  return run(t, removeValidatorStatement(coll), localized("移除验证器", "Remove validator"));
}

// Menus

/** Opens a collection in the query view or one of its structure views. */
export function openCollectionView(t: Target, coll: string, view: string) {
  updateTab(t.tabId, { object: coll, mode: view === "query" ? "query" : "structure" });
  if (view !== "query") setTabValue(t.tabId, "structView", view);
}

export function collectionMenu(t: Target, coll: string, opts: { canWrite: boolean; view: boolean; copy: (text: string) => void }): MenuEntry[] {
  const locked = !opts.canWrite;
  const change = (label: string, action: () => unknown, danger = false): MenuEntry => ({ label, danger, disabled: locked, title: locked ? readOnly() : undefined, action: () => void action() });
  const entries: MenuEntry[] = [
    { label: localized("查询数据", "Query data"), action: () => openCollectionView(t, coll, "query") },
    { label: localized("字段", "Fields"), action: () => openCollectionView(t, coll, "fields") },
    { label: localized("索引", "Indexes"), action: () => openCollectionView(t, coll, "indexes") },
  ];
  if (!opts.view) entries.push({ label: localized("验证器", "Validator"), action: () => openCollectionView(t, coll, "validator") });
  entries.push({ label: localized("复制名字", "Copy name"), action: () => opts.copy(coll) }, { kind: "sep" });
  if (!opts.view) {
    entries.push(
      change(localized("新建索引…", "New index…"), () => (openCollectionView(t, coll, "indexes"), newIndex(t, coll))),
      change(localized("基于它新建视图…", "New view on it…"), () => newView(t, coll)),
      change(localized("改名…", "Rename…"), () => renameCollection(t, coll)),
      { kind: "sep" },
      change(localized("清空文档…", "Empty…"), () => emptyCollection(t, coll), true),
    );
  }
  entries.push(change(opts.view ? localized("删除视图…", "Drop view…") : localized("删除集合…", "Drop collection…"), () => dropCollection(t, coll, opts.view), true));
  return entries;
}

export function databaseMenu(t: Target, canWrite: boolean): MenuEntry[] {
  const title = canWrite ? undefined : readOnly();
  return [
    { label: localized("新建集合…", "New collection…"), disabled: !canWrite, title, action: () => void newCollection(t) },
    { label: localized("新建视图…", "New view…"), disabled: !canWrite, title, action: () => void newView(t) },
  ];
}

/** The database crumb's MongoDB entries: a new database, and dropping the chosen one. */
export function mongoDatabaseEntries(t: Target, canWrite: boolean): MenuEntry[] {
  const title = canWrite ? undefined : readOnly();
  const entries: MenuEntry[] = [{ label: localized("新建数据库…", "New database…"), disabled: !canWrite, title, action: () => void newDatabase(t) }];
  if (t.db) entries.push({ label: localized("删除数据库「{db}」…", 'Drop database "{db}"…', { db: t.db }), danger: true, disabled: !canWrite, title, action: () => void dropDatabase(t) });
  return entries;
}
