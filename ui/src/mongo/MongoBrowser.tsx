// The Query view of a MongoDB tab: one collection browsed by a shell-syntax filter with optional
// projection and sort, pages of documents as cards, JSON or a table, a statement box for any
// mongosh statement, and the document writes, import and export, each one shell statement run
// through the write confirmation.

import { useEffect, useState } from "react";
import { rpcCall } from "../client";
import { CodeEditor } from "../editor/CodeEditor";
import { formatMs, formatNumber, rangeLabel } from "../i18n/format";
import { localized } from "../i18n/lang";
import { Button, contextMenu, copyWithToast, Dialog, Field, IconButton, promptDialog, Segmented, Spinner, TextInput, toast } from "../kit";
import { DOCUMENT_STYLE, documentPreview, printValue } from "../results/cellText";
import { Grid } from "../results/Grid";
import { JsonView } from "../results/JsonView";
import { runWithConfirm, type RunReply } from "../runs/statementRun";
import { auditOn } from "../state/appStore";
import type { ConnNode, EnvNode } from "../state/types";
import { mongoRunSignal, schemaSignal, takeMongoRun } from "../tabs/signals";
import { setStatus, setTabValue, tabValue, useTabValue } from "../tabs/tabValues";
import { updateTab, type Tab } from "../tabs/tabStore";
import {
  deleteManyStatement,
  deleteOneStatement,
  exportStatement,
  fallbackSkip,
  filterText,
  insertManyStatement,
  insertOneStatement,
  parseImportFile,
  replaceOneStatement,
  tableOf,
  updateManyStatement,
  updateProblem,
} from "./mongoStatements";
import { collectionExpr, formatShell, pipelineOf, shortId, statementCollection } from "./shell";
import { StatementEditor } from "./StatementEditor";
import "./mongo.css";

interface BrowseResult {
  key: string;
  filter: string;
  docs: unknown[];
  total: number | null;
  elapsedMs: number | null;
  skip: number;
  limit: number;
  loading: boolean;
  error: string | null;
}

interface StatementState {
  running: boolean;
  statement: string;
  docs: unknown[];
  elapsedMs: number | null;
  error: string | null;
  write: boolean;
  account: string;
  limited: number | null;
  truncated: boolean;
}

const INITIAL: BrowseResult = { key: "", filter: "{}", docs: [], total: null, elapsedMs: null, skip: 0, limit: 20, loading: false, error: null };
const PAGE_SIZES = [20, 50, 100];
const generations = new Map<string, number>();
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

async function parseShell(text: string): Promise<{ ok: boolean; json?: unknown; error?: string | null }> {
  try {
    return await rpcCall<{ ok: boolean; json?: unknown; error?: string | null }>("mongo.parse", { text });
  } catch {
    return { ok: false, error: null };
  }
}

/** The statement formatted, or null after telling why it can't be. */
function formatOrWarn(text: string): string | null {
  const formatted = formatShell(text);
  if (formatted === null) toast("warn", () => localized("没法格式化：括号不配对，或者语句里有注释", "Can't format it: unbalanced brackets, or the statement has comments"));
  return formatted;
}

const readOnly = () => localized("只读权限：不能写入", "Read-only access: can't write");

function protectionNote(env: EnvNode): string {
  return env.protected ? localized("{env} 受保护，需要输入 {env} 确认", "{env} is protected, so you'll type {env} to confirm", { env: env.name }) : localized("{env} 不是受保护环境，确认后执行", "{env} isn't protected, it runs once you confirm", { env: env.name });
}
const auditSentence = () => (auditOn() ? localized("操作会记录进审计。", " It's recorded in the audit log.") : "");

/** Runs one write and toasts the documents affected; null when cancelled or failed. */
export async function runMongoWrite(tab: Tab, conn: ConnNode, db: string, stmt: string, title: string): Promise<RunReply | null> {
  try {
    const reply = await runWithConfirm({ tabId: tab.id, connId: conn.id, db, stmt, title, autoLimit: false });
    if (!reply) return null;
    const n = reply.results.reduce((s, r) => s + (r.affected ?? 0), 0);
    toast("ok", () => (n > 0 ? localized("已执行 · 影响 {n} 个文档", n === 1 ? "Done · {n} document affected" : "Done · {n} documents affected", { n: formatNumber(n) }) : localized("已执行，没有文档被改动", "Done, no documents changed")));
    return reply;
  } catch (error) {
    toast("error", errorText(error));
    return null;
  }
}

interface TextDialogProps {
  title: string;
  sub: string;
  initial: string;
  hint: string;
  footHint: string;
  okText: string;
  before?: React.ReactNode;
  label?: string;
  check: (parsed: unknown) => string | null;
  onSubmit: (text: string) => Promise<boolean>;
  onClose: () => void;
}

/** One dialog for new, edited and update documents: shell text checked by the core's parser. */
function ShellTextDialog({ title, sub, initial, hint, footHint, okText, before, label, check, onSubmit, onClose }: TextDialogProps) {
  const [text, setText] = useState(initial);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const save = async () => {
    setBusy(true);
    try {
      const parsed = await parseShell(text);
      if (!parsed.ok) return setError(parsed.error || localized("无法解析", "Can't parse"));
      const problem = check(parsed.json);
      if (problem) return setError(problem);
      if (await onSubmit(text)) onClose();
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      title={title}
      sub={sub}
      size="wide"
      onClose={onClose}
      hint={footHint}
      footer={
        <div className="sui-dialog-actions">
          <Button variant="secondary" onClick={onClose} disabled={busy}>
            {localized("取消", "Cancel")}
          </Button>
          <Button primary onClick={() => void save()} busy={busy}>
            {okText}
          </Button>
        </div>
      }
    >
      <div className="mg-form">
        {before}
        <Field label={label}>
          <CodeEditor value={text} lang="mongo" minimal onChange={(t) => (setText(t), setError(null))} onRun={() => void save()} className="mg-doc-editor" />
        </Field>
        {error ? (
          <div className="mg-problem" role="alert">
            {error}
          </div>
        ) : null}
        <p className="mg-hint">{hint}</p>
      </div>
    </Dialog>
  );
}

function OptionsDialog({ tab, onClose, onApply }: { tab: Tab; onClose: () => void; onApply: (projection: string, sort: string) => void }) {
  const [projection, setProjection] = useState(tab.mongoProjection ?? "");
  const [sort, setSort] = useState(tab.mongoSort ?? "");
  const [error, setError] = useState<string | null>(null);
  const apply = async () => {
    for (const [label, text] of [
      [localized("投影", "Projection"), projection],
      [localized("排序", "Sort"), sort],
    ] as const) {
      if (!text.trim()) continue;
      const parsed = await parseShell(text);
      if (!parsed.ok) return setError(localized("{label}：{e}", "{label}: {e}", { label, e: parsed.error || localized("无法解析", "Can't parse") }));
      if (!isObject(parsed.json)) return setError(localized("{label}需要是一个对象", "{label} must be an object", { label }));
    }
    updateTab(tab.id, { mongoProjection: projection.trim(), mongoSort: sort.trim() });
    onClose();
    onApply(projection.trim(), sort.trim());
  };
  return (
    <Dialog
      title={localized("查询选项", "Query options")}
      sub={localized("投影决定返回哪些字段，排序决定文档顺序；留空 = 不限", "Projection picks the fields returned, sort sets the order; leave empty for none")}
      narrow
      onClose={onClose}
      error={error}
      footer={
        <div className="sui-dialog-actions">
          <Button variant="ghost" onClick={() => (setProjection(""), setSort(""))}>
            {localized("清空", "Clear")}
          </Button>
          <Button variant="secondary" onClick={onClose}>
            {localized("取消", "Cancel")}
          </Button>
          <Button primary onClick={() => void apply()}>
            {localized("应用并查找", "Apply and find")}
          </Button>
        </div>
      }
    >
      <div className="mg-form">
        <Field label={localized("投影", "Projection")}>
          <TextInput value={projection} onChange={setProjection} onEnter={() => void apply()} placeholder="{ type: 1, source: 1, ts: 1 }" mono autoFocus />
        </Field>
        <Field label={localized("排序", "Sort")}>
          <TextInput value={sort} onChange={setSort} onEnter={() => void apply()} placeholder="{ ts: -1 }" mono />
        </Field>
      </div>
    </Dialog>
  );
}

type DialogState = { kind: "new" } | { kind: "edit"; doc: Record<string, unknown> } | { kind: "update" } | { kind: "options" } | null;

export function MongoBrowser({ tab, env, conn, canWrite, canExport }: { tab: Tab; env: EnvNode; conn: ConnNode; canWrite: boolean; canExport: boolean }) {
  const db = tab.db ?? conn.database ?? "test";
  const coll = tab.object;
  const key = `${conn.id}|${db}|${coll ?? ""}`;
  const [res, setRes] = useTabValue<BrowseResult>(tab.id, "mg.res", INITIAL);
  const [view, setView] = useTabValue<"docs" | "json" | "table">(tab.id, "mg.view", "docs");
  const [open, setOpen] = useTabValue<Record<string, boolean>>(tab.id, "mg.open", {});
  const [stmt, setStmt] = useTabValue<StatementState | null>(tab.id, "mg.stmt", null);
  const [stmtOpen, setStmtOpen] = useTabValue<boolean>(tab.id, "mg.stmtOpen", false);
  const [bigEditor, setBigEditor] = useState(false);
  const [filterError, setFilterError] = useState<string | null>(null);
  const [dialog, setDialog] = useState<DialogState>(null);
  const [focusSeq, setFocusSeq] = useState(0);
  const signal = mongoRunSignal.use();
  const schema = schemaSignal.use();

  const readPage = async (skip: number, limit: number, askTitle = false, inputs?: { filter: string; projection: string; sort: string }) => {
    if (!coll) return;
    const mine = (generations.get(tab.id) ?? 0) + 1;
    generations.set(tab.id, mine);
    const current = tabValue<BrowseResult>(tab.id, "mg.res") ?? INITIAL;
    const base = current.key === key ? current : { ...INITIAL, key };
    setRes({ ...base, loading: true, error: null });
    const given = inputs ?? { filter: tab.mongoFilter ?? "", projection: tab.mongoProjection ?? "", sort: tab.mongoSort ?? "" };
    const filter = given.filter.trim();
    const params: Record<string, unknown> = { tabId: tab.id, connId: conn.id, db, coll, filter, skip, limit };
    if (given.projection.trim()) params.projection = given.projection.trim();
    if (given.sort.trim()) params.sort = given.sort.trim();
    try {
      let answer = await rpcCall<{ docs: unknown[]; total: number | null; elapsedMs: number; statement?: string }>("mongo.find", params);
      if (generations.get(tab.id) !== mine) return;
      if (!answer.docs?.length) {
        const back = fallbackSkip(skip, limit, answer.total ?? null);
        if (back !== null) {
          skip = back;
          answer = await rpcCall("mongo.find", { ...params, skip });
          if (generations.get(tab.id) !== mine) return;
        }
      }
      setRes({ key, filter: filterText(filter), docs: answer.docs ?? [], total: answer.total ?? null, elapsedMs: answer.elapsedMs ?? null, skip, limit, loading: false, error: null });
      setOpen({});
      if (askTitle && answer.statement) void rpcCall("tabs.title", { tabId: tab.id, statement: answer.statement }).catch(() => undefined);
    } catch (error) {
      if (generations.get(tab.id) !== mine) return;
      setRes({ ...base, skip, limit, loading: false, error: errorText(error) });
    }
  };

  const find = (askTitle = true) => {
    setStmt(null);
    void readPage(0, res.limit || 20, askTitle);
  };

  const runStatement = async (text: string) => {
    if (!text.trim()) return;
    const old = tabValue<StatementState | null>(tab.id, "mg.stmt");
    setStmt({ running: true, statement: text, docs: old?.docs ?? [], elapsedMs: null, error: null, write: false, account: "read", limited: null, truncated: false });
    try {
      const reply = await runWithConfirm({ tabId: tab.id, connId: conn.id, db, stmt: text });
      if (!reply) return setStmt(old ? { ...old, running: false } : null);
      const docs = reply.results.flatMap((r) => (r.docs ? r.docs : r.text != null ? [r.text] : (r.rows ?? []).map((row) => Object.fromEntries((r.columns ?? []).map((c, i) => [c.name, row[i]])))));
      const write = reply.results.some((r) => r.write);
      setStmt({ running: false, statement: text, docs, elapsedMs: reply.elapsedMs ?? null, error: null, write, account: reply.account ?? "read", limited: reply.limited ?? null, truncated: reply.results.some((r) => r.truncated) });
      setOpen({});
      if (write) {
        const n = reply.results.reduce((s, r) => s + (r.affected ?? 0), 0);
        toast("ok", () => (n > 0 ? localized("已执行 · 影响 {n} 个文档", n === 1 ? "Done · {n} document affected" : "Done · {n} documents affected", { n: formatNumber(n) }) : localized("已执行", "Done")));
      }
    } catch (error) {
      setStmt({ running: false, statement: text, docs: [], elapsedMs: null, error: errorText(error), write: false, account: "read", limited: null, truncated: false });
    }
  };

  // A collection is chosen by the object browser; every new (connection, db, collection) reads page 1.
  useEffect(() => {
    if (coll && res.key !== key) void readPage(0, 20);
  }, [key]);

  useEffect(() => {
    if (schema.seq && schema.connId === conn.id && (schema.schema || schema.db === db)) void readPage(res.skip, res.limit);
  }, [schema.seq]);

  // Statements handed over by the agent panel or the saved pipelines.
  useEffect(() => {
    const stmt = takeMongoRun(tab.id);
    if (stmt === null) return;
    if (stmt && stmt !== tab.editor) updateTab(tab.id, { editor: stmt });
    if (stmt.trim()) {
      setStmtOpen(true);
      void runStatement(stmt);
    } else find();
  }, [signal.seq]);

  // The filter is checked 280 ms after it last changed.
  useEffect(() => {
    const text = (tab.mongoFilter ?? "").trim();
    if (!text) return setFilterError(null);
    const timer = setTimeout(() => {
      rpcCall<{ ok: boolean; json?: unknown; error?: string | null }>("mongo.parse", { text }).then(
        (p) => setFilterError(p.ok ? (isObject(p.json) ? null : localized("筛选需要是一个对象 { … }", "The filter must be an object { … }")) : p.error || localized("无法解析", "Can't parse")),
        () => undefined,
      );
    }, 280);
    return () => clearTimeout(timer);
  }, [tab.mongoFilter]);

  useEffect(() => {
    if (stmt && !stmt.running) setStatus(tab.id, { items: () => [localized("语句结果 · {n} 个文档", stmt.docs.length === 1 ? "Statement result · {n} doc" : "Statement result · {n} docs", { n: formatNumber(stmt.docs.length) }), formatMs(stmt.elapsedMs)].filter(Boolean), account: stmt.account });
    else if (res.total !== null && res.key === key) setStatus(tab.id, { items: () => [localized("{n} 匹配 · 本页 {m}", "{n} matching · {m} on this page", { n: formatNumber(res.total), m: res.docs.length }), formatMs(res.elapsedMs)].filter(Boolean), account: "read" });
    else setStatus(tab.id, { items: () => [res.loading ? localized("查询中…", "Querying…") : (coll ?? "")], account: "read" });
  }, [stmt, res, coll]);

  const sub = `${env.name} › ${conn.name} › ${db}${coll ? ` · ${coll}` : ""}`;
  const applyStatement = (text: string) => {
    updateTab(tab.id, { editor: text });
    setStmtOpen(true);
  };
  const writable = canWrite && Boolean(coll);
  const writeTitle = canWrite ? undefined : readOnly();
  const filter = tab.mongoFilter ?? "";

  const importDocs = async (docs: unknown[]) => {
    if (!coll) return;
    const built = insertManyStatement(coll, docs);
    if (built.error !== undefined) return void toast("error", built.error);
    const n = docs.length;
    if (await runMongoWrite(tab, conn, db, built.stmt, localized("导入 {n} 个文档", n === 1 ? "Import {n} document" : "Import {n} documents", { n: formatNumber(n) }))) void readPage(0, res.limit);
  };
  const importFile = async () => {
    try {
      const chosen = await rpcCall<{ path?: string | null; text?: string | null }>("app.openDialog", { filters: [{ name: "JSON", extensions: ["json", "ndjson"] }] });
      if (!chosen?.path || chosen.text == null) return;
      const parsed = parseImportFile(chosen.text);
      if (parsed.error !== undefined) return void toast("error", parsed.error);
      await importDocs(parsed.docs);
    } catch (error) {
      toast("error", errorText(error));
    }
  };
  const importPasted = async () => {
    const text = await promptDialog({
      title: localized("粘贴文档导入", "Import pasted documents"),
      sub,
      multiline: true,
      mono: true,
      placeholder: localized('[ { type: "signup", … }, … ]  或单个 { … }', '[ { type: "signup", … }, … ]  or a single { … }'),
      okText: localized("导入", "Import"),
    });
    if (!text) return;
    const parsed = await parseShell(text);
    if (!parsed.ok) return void toast("error", () => parsed.error || localized("无法解析", "Can't parse"));
    await importDocs(Array.isArray(parsed.json) ? parsed.json : [parsed.json]);
  };
  const exportAs = async (format: "csv" | "json") => {
    if (!coll) return;
    try {
      const chosen = await rpcCall<{ path?: string | null }>("app.saveDialog", { defaultName: `${coll}.${format}`, filters: [{ name: format.toUpperCase(), extensions: [format] }] });
      if (!chosen?.path) return;
      const done = await rpcCall<{ rows: number; path: string; truncated?: boolean }>("export", { connId: conn.id, db, stmt: exportStatement(coll, filter, tab.mongoProjection, tab.mongoSort), format, path: chosen.path });
      const n = done.rows ?? 0;
      toast("ok", () => localized("已导出 {n} 个文档 → {path}", n === 1 ? "Exported {n} document → {path}" : "Exported {n} documents → {path}", { n: formatNumber(n), path: done.path ?? chosen.path }) + (done.truncated ? localized("（已到导出上限，后面的没导出）", " (hit the export limit; the rest were not exported)") : ""));
    } catch (error) {
      toast("error", errorText(error));
    }
  };
  const deleteMatching = async () => {
    if (coll && (await runMongoWrite(tab, conn, db, deleteManyStatement(coll, filter), localized("删除匹配的文档", "Delete matching documents")))) void readPage(0, res.limit);
  };
  const savePipeline = async () => {
    const stages = pipelineOf(tab.editor);
    if (!stages) return void toast("warn", () => localized("只有 aggregate([…]) 语句能保存为管道", "Only aggregate([…]) statements can be saved as a pipeline"));
    const target = statementCollection(tab.editor) ?? coll ?? "";
    const name = await promptDialog({
      title: localized("保存为管道", "Save as pipeline"),
      sub: localized("{db} · {coll} · 保存后团队共享，在「结构 → 聚合」里一键运行", "{db} · {coll} · Shared with the team once saved; run it in one click from Schema → Pipelines", { db, coll: target }),
      label: localized("名称", "Name"),
      placeholder: localized("例如：注册来源分布", "e.g. Signups by source"),
    });
    if (!name?.trim()) return;
    try {
      await rpcCall("mongo.pipelines.save", { connId: conn.id, db, coll: target, name: name.trim(), stages });
      toast("ok", () => localized("已保存「{name}」到 结构 → 聚合", 'Saved "{name}" to Schema → Pipelines', { name: name.trim() }));
    } catch (error) {
      toast("error", errorText(error));
    }
  };

  const showingStmt = Boolean(stmt);
  const docs = stmt ? stmt.docs : res.key === key ? res.docs : [];
  const editable = !stmt || (!stmt.write && statementCollection(stmt.statement) === coll && /\.(find|findOne)\s*\(/.test(stmt.statement));
  const smallResult = Boolean(stmt) && docs.length <= 12 && docs.every((d) => JSON.stringify(d).length < 180);
  const cardKey = (d: unknown, i: number) => (isObject(d) && "_id" in d ? JSON.stringify(d._id) : `#${i}`);
  const error = stmt?.error ?? (res.key === key ? res.error : null);
  const loading = stmt?.running || (res.loading && !stmt);

  let body;
  if (error)
    body = (
      <div className="res-error" role="alert">
        <div className="res-error-title">{stmt ? localized("语句执行出错", "Statement failed") : localized("查询出错", "Query failed")}</div>
        <pre className="res-error-msg">{error}</pre>
      </div>
    );
  else if (!docs.length)
    body =
      loading || !coll ? (
        <Spinner loading />
      ) : (
        <div className="empty slim">
          <p>{stmt ? localized("语句没有返回文档", "The statement returned no documents") : localized("没有匹配的文档", "No matching documents")}</p>
          <p>{stmt ? localized("写语句的结果会显示确认信息；查询没有结果时这里为空。", "Write statements show a confirmation; a query with no results leaves this empty.") : localized("换个筛选条件试试，或者点「重置」看全部文档。", 'Try a different filter, or click "Reset" to see all documents.')}</p>
        </div>
      );
  else if (view === "json") body = <div className="mg-json">{docs.map((d, i) => <JsonView key={i} value={d} />)}</div>;
  else if (view === "table") {
    const t = tableOf(docs);
    body = (
      <Grid
        columns={t.columns.map((name) => ({ name }))}
        rows={t.rows}
        sortMode="local"
        renderCell={(v) => (v === undefined ? <span className="mg-missing">—</span> : isObject(v) && typeof v.$oid === "string" ? <span title={v.$oid}>{shortId(v)}</span> : undefined)}
      />
    );
  } else
    body = (
      <div className="mg-cards">
        {docs.map((d, i) => {
          const k = cardKey(d, i);
          const expanded = open[k] ?? (i === 0 || smallResult);
          const withId = editable && isObject(d) && "_id" in d && Boolean(coll);
          return (
            <div key={k} className="mg-card" data-card={k}>
              <div className="mg-card-head">
                <span className="mg-card-title">{withId ? `${coll} · ${shortId((d as Record<string, unknown>)._id)}` : localized("结果 {n}", "Result {n}", { n: i + 1 })}</span>
                <span className="sui-spacer" />
                {withId ? (
                  <>
                    <Button size="sm" variant="ghost" disabled={!canWrite} title={writeTitle} onClick={() => setDialog({ kind: "edit", doc: d as Record<string, unknown> })}>
                      {localized("编辑", "Edit")}
                    </Button>
                    <Button
                      size="sm"
                      variant="ghost"
                      disabled={!canWrite}
                      title={writeTitle}
                      onClick={async () => {
                        if (await runMongoWrite(tab, conn, db, deleteOneStatement(coll!, (d as Record<string, unknown>)._id), localized("删除这个文档", "Delete this document"))) void readPage(res.skip, res.limit);
                      }}
                    >
                      {localized("删除", "Delete")}
                    </Button>
                  </>
                ) : null}
                <Button size="sm" variant="ghost" onClick={() => setOpen({ ...open, [k]: !expanded })}>
                  {expanded ? localized("收起", "Collapse") : localized("展开", "Expand")}
                </Button>
                <Button size="sm" variant="ghost" onClick={() => void copyWithToast(JSON.stringify(d, null, 2), () => localized("已复制 JSON", "JSON copied"))}>
                  {localized("复制 JSON", "Copy JSON")}
                </Button>
              </div>
              {expanded ? <JsonView value={d} options={DOCUMENT_STYLE} /> : <div className="mg-brief">{documentPreview(d)}</div>}
            </div>
          );
        })}
      </div>
    );

  const optionsCount = [tab.mongoProjection, tab.mongoSort].filter((v) => v?.trim()).length;
  const stmtPressed = stmtOpen || Boolean(tab.editor.trim());

  return (
    <div className="mg">
      <div className="mg-bar">
        <span className="mg-label">{localized("筛选", "Filter")}</span>
        <div
          className={filterError ? "mg-filter bad" : "mg-filter"}
          title={filterError ?? undefined}
          onKeyDownCapture={(e) => {
            // Enter applies the filter unless a completion list is open.
            if (e.key !== "Enter" || e.shiftKey || e.metaKey || e.ctrlKey || e.altKey) return;
            if (e.currentTarget.querySelector(".cm-tooltip-autocomplete")) return;
            e.preventDefault();
            e.stopPropagation();
            find();
          }}
        >
          <CodeEditor
            value={filter}
            lang="mongo"
            minimal
            placeholder={'{ type: "signup", ts: { $gte: ISODate("2026-11-01") } }'}
            onChange={(t) => updateTab(tab.id, { mongoFilter: t.replace(/\n/g, " ") })}
            onRun={() => find()}
          />
        </div>
        <Button size="sm" variant="ghost" title={localized("投影、排序", "Projection, sort")} onClick={() => setDialog({ kind: "options" })}>
          {localized("选项", "Options")}
          {optionsCount ? ` · ${optionsCount}` : ""}
        </Button>
        <Button
          size="sm"
          variant="ghost"
          onClick={() => {
            updateTab(tab.id, { mongoFilter: "", mongoProjection: "", mongoSort: "" });
            setFilterError(null);
            setStmt(null);
            void readPage(0, res.limit || 20, false, { filter: "", projection: "", sort: "" });
          }}
        >
          {localized("重置", "Reset")}
        </Button>
        <Button size="sm" icon="search" disabled={!coll} onClick={() => find()}>
          {localized("查找", "Find")}
        </Button>
        <Button
          size="sm"
          variant={stmtPressed ? "secondary" : "ghost"}
          aria-pressed={stmtPressed}
          title={localized("写任意 mongosh 语句并运行（写操作同样要确认）", "Write and run any mongosh statement (writes are confirmed the same way)")}
          onClick={() => {
            if (stmtOpen) {
              updateTab(tab.id, { editor: "" });
              setStmt(null);
              setStmtOpen(false);
            } else {
              if (!tab.editor.trim()) updateTab(tab.id, { editor: coll ? `${collectionExpr(coll)}.find({})` : "db.getCollectionNames()" });
              setStmtOpen(true);
              setFocusSeq((n) => n + 1);
            }
          }}
        >
          {localized("语句", "Statement")}
        </Button>
        <Button size="sm" variant="ghost" onClick={() => (setTabValue(tab.id, "structView", "pipelines"), updateTab(tab.id, { mode: "structure" }))}>
          {localized("聚合管道…", "Pipelines…")}
        </Button>
      </div>
      {filterError ? <div className="mg-filter-error">{filterError}</div> : null}
      {stmtOpen ? (
        <div className="mg-stmt">
          <span className="mg-label">{localized("语句", "Statement")}</span>
          <CodeEditor value={tab.editor} lang="mongo" focusSeq={focusSeq} onChange={(t) => updateTab(tab.id, { editor: t })} onRun={(t) => void runStatement(t)} className="mg-stmt-editor" />
          <div className="mg-stmt-actions">
            <Button size="sm" onClick={() => void runStatement(tab.editor)} disabled={stmt?.running}>
              {localized("运行", "Run")}
            </Button>
            <Button
              size="sm"
              variant="ghost"
              title={localized("格式化（括号、逗号处换行缩进，不改内容）", "Format (line breaks and indentation at brackets and commas; the content is unchanged)")}
              onClick={() => {
                const formatted = formatOrWarn(tab.editor);
                if (formatted !== null) updateTab(tab.id, { editor: formatted });
              }}
            >
              {localized("格式化", "Format")}
            </Button>
            <Button size="sm" variant="ghost" onClick={() => setBigEditor(true)}>
              {localized("在大编辑框里编辑", "Edit in a larger editor")}
            </Button>
            {pipelineOf(tab.editor) ? (
              <Button size="sm" variant="ghost" onClick={() => void savePipeline()}>
                {localized("保存为管道…", "Save as pipeline…")}
              </Button>
            ) : null}
            <IconButton
              icon="close"
              size="sm"
              label={localized("关闭语句，回到文档浏览", "Close the statement and go back to browsing")}
              onClick={() => {
                updateTab(tab.id, { editor: "" });
                setStmt(null);
                setStmtOpen(false);
              }}
            />
          </div>
        </div>
      ) : null}
      <div className="mg-bar2">
        {showingStmt && stmt ? (
          <span className="mg-count">
            {stmt.running ? <Spinner /> : null}
            {localized("语句结果 · {n} 个文档", stmt.docs.length === 1 ? "Statement result · {n} doc" : "Statement result · {n} docs", { n: formatNumber(stmt.docs.length) })}
            {stmt.elapsedMs !== null ? ` · ${formatMs(stmt.elapsedMs)}` : ""}
            {stmt.limited ? localized(" · 已自动加 limit({n})", " · auto limit({n})", { n: stmt.limited }) : ""}
            {stmt.truncated ? localized(" · 已截断", " · truncated") : ""}
            <Button size="sm" variant="ghost" onClick={() => setStmt(null)}>
              {localized("返回文档浏览", "Back to browsing")}
            </Button>
          </span>
        ) : (
          <span className="mg-count">
            {res.loading ? <Spinner /> : null}
            {res.total !== null && res.key === key
              ? localized("{n} 个文档 · 本页 {m}", res.total === 1 ? "{n} doc · {m} on this page" : "{n} docs · {m} on this page", { n: formatNumber(res.total), m: res.docs.length })
              : res.loading
                ? localized("查询中…", "Querying…")
                : "—"}
          </span>
        )}
        <span className="sui-spacer" />
        <Button size="sm" variant="ghost" icon="plus" disabled={!writable} title={writeTitle} onClick={() => setDialog({ kind: "new" })}>
          {localized("新增", "Add")}
        </Button>
        <Button
          size="sm"
          variant="ghost"
          disabled={!writable}
          title={writeTitle}
          onClick={(e) =>
            contextMenu(e.currentTarget, [
              { label: localized("JSON / NDJSON 文件…", "JSON / NDJSON file…"), action: () => void importFile() },
              { label: localized("粘贴文档…", "Paste documents…"), action: () => void importPasted() },
            ])
          }
        >
          {localized("导入", "Import")}
        </Button>
        {canExport ? (
          <Button
            size="sm"
            variant="ghost"
            disabled={!coll}
            onClick={(e) =>
              contextMenu(e.currentTarget, [
                { kind: "label", label: localized("按当前筛选导出", "Export with the current filter") },
                { label: "CSV", sub: `${coll}.csv`, action: () => void exportAs("csv") },
                { label: "JSON", sub: `${coll}.json`, action: () => void exportAs("json") },
              ])
            }
          >
            {localized("导出", "Export")}
          </Button>
        ) : null}
        <Button size="sm" variant="ghost" disabled={!writable} title={writeTitle} onClick={() => setDialog({ kind: "update" })}>
          {localized("更新匹配…", "Update matching…")}
        </Button>
        <Button size="sm" variant="ghost" disabled={!writable} title={writeTitle} onClick={() => void deleteMatching()}>
          {localized("删除匹配…", "Delete matching…")}
        </Button>
        <IconButton icon="refresh" size="sm" label={localized("刷新", "Refresh")} onClick={() => (stmt ? void runStatement(stmt.statement) : void readPage(res.skip, res.limit))} />
        <Segmented
          value={view}
          onChange={setView}
          label={localized("显示方式", "Show as")}
          options={[
            { value: "docs", label: localized("文档", "Docs") },
            { value: "json", label: "JSON" },
            { value: "table", label: localized("表格", "Table") },
          ]}
        />
      </div>
      <div className="mg-body">{body}</div>
      {!showingStmt ? (
        <div className="mg-pager">
          <span>{res.key === key ? rangeLabel(res.skip, res.docs.length, res.total) : ""}</span>
          <span> · {res.elapsedMs !== null ? formatMs(res.elapsedMs) : "—"}</span>
          <span className="sui-spacer" />
          <Button
            size="sm"
            variant="ghost"
            onClick={(e) =>
              contextMenu(
                e.currentTarget,
                PAGE_SIZES.map((n) => ({ kind: "radio" as const, checked: n === res.limit, label: localized("每页 {n}", "{n} per page", { n }), action: () => void readPage(0, n) })),
              )
            }
          >
            {localized("每页 {n}", "{n} per page", { n: res.limit })}
          </Button>
          <Button size="sm" variant="ghost" disabled={res.loading || res.skip === 0} onClick={() => void readPage(Math.max(0, res.skip - res.limit), res.limit)}>
            {localized("‹ 上一页", "‹ Previous")}
          </Button>
          <Button size="sm" variant="ghost" disabled={res.loading || res.total === null || res.skip + res.docs.length >= res.total} onClick={() => void readPage(res.skip + res.limit, res.limit)}>
            {localized("下一页 ›", "Next ›")}
          </Button>
        </div>
      ) : null}
      {dialog?.kind === "options" ? <OptionsDialog tab={tab} onClose={() => setDialog(null)} onApply={(projection, sort) => (setStmt(null), void readPage(0, res.limit || 20, true, { filter: tab.mongoFilter ?? "", projection, sort }))} /> : null}
      {dialog?.kind === "new" && coll ? (
        <ShellTextDialog
          title={localized("新增文档", "New document")}
          sub={sub}
          initial={(() => {
            const first = res.docs[0];
            if (!isObject(first)) return "{\n  \n}";
            const { _id: _drop, ...rest } = first;
            return printValue(rest, DOCUMENT_STYLE);
          })()}
          hint={localized("保存 = 一条 insertOne，走读写账号；{note}。", "Saving runs one insertOne with the read-write account; {note}.", { note: protectionNote(env) }) + auditSentence()}
          footHint={localized("不写 _id 时自动生成 ObjectId", "Leave out _id to get a generated ObjectId")}
          okText={localized("保存", "Save")}
          check={(v) => (isObject(v) ? null : localized("需要一个文档对象 { … }", "Needs a document object { … }"))}
          onSubmit={async (text) => {
            const done = await runMongoWrite(tab, conn, db, insertOneStatement(coll, text), localized("新增文档", "Insert document"));
            if (done) void readPage(0, res.limit);
            return Boolean(done);
          }}
          onClose={() => setDialog(null)}
        />
      ) : null}
      {dialog?.kind === "edit" && coll ? (
        <ShellTextDialog
          title={localized("编辑文档", "Edit document")}
          sub={localized("{coll} · _id {id} · 改完保存才生效", "{coll} · _id {id} · Changes apply when you save", { coll, id: shortId(dialog.doc._id) })}
          initial={printValue(dialog.doc, DOCUMENT_STYLE)}
          hint={localized("保存 = 一条 replaceOne，走读写账号；{note}。", "Saving runs one replaceOne with the read-write account; {note}.", { note: protectionNote(env) }) + auditSentence()}
          footHint={localized("校验按集合的 $jsonSchema 验证器来（结构 → 验证器）", "Validated by the collection's $jsonSchema validator (Schema → Validator)")}
          okText={localized("保存", "Save")}
          check={(v) => (isObject(v) ? null : localized("需要一个文档对象 { … }", "Needs a document object { … }"))}
          onSubmit={async (text) => {
            const done = await runMongoWrite(tab, conn, db, replaceOneStatement(coll, dialog.doc._id, text), localized("保存文档", "Save document"));
            if (done) void readPage(res.skip, res.limit);
            return Boolean(done);
          }}
          onClose={() => setDialog(null)}
        />
      ) : null}
      {dialog?.kind === "update" && coll ? (
        <ShellTextDialog
          title={localized("更新匹配的文档", "Update matching documents")}
          sub={sub}
          initial="{ $set: {  } }"
          label={localized("更新（updateMany 的第二个参数）", "Update (second argument of updateMany)")}
          before={
            <div className="mg-update-filter">
              <span className="mg-label">{localized("筛选", "Filter")}</span> <code>{filterText(filter)}</code>
              {res.key === key && res.filter === filterText(filter) && res.total !== null ? (
                <p data-testid="update-count">
                  {localized("当前筛选匹配 ", "The current filter matches ")}
                  <b>{formatNumber(res.total)}</b>
                  {localized(" 个文档", res.total === 1 ? " document" : " documents")}
                </p>
              ) : null}
            </div>
          }
          hint={localized("走读写账号；{note}。", "Runs with the read-write account; {note}.", { note: protectionNote(env) }) + auditSentence()}
          footHint={localized("执行前会按当前筛选 countDocuments 预估影响条数", "Before it runs, countDocuments on the current filter estimates the impact")}
          okText={localized("更新…", "Update…")}
          check={updateProblem}
          onSubmit={async (text) => {
            const done = await runMongoWrite(tab, conn, db, updateManyStatement(coll, filter, text), localized("更新匹配的文档", "Update matching documents"));
            if (done) void readPage(res.skip, res.limit);
            return Boolean(done);
          }}
          onClose={() => setDialog(null)}
        />
      ) : null}
      {bigEditor ? (
        <StatementEditor
          initial={tab.editor}
          sub={sub}
          format={formatOrWarn}
          onApply={(text) => (applyStatement(text), setBigEditor(false))}
          onRun={(text, runText) => {
            applyStatement(text);
            setBigEditor(false);
            void runStatement(runText);
          }}
          onClose={() => setBigEditor(false)}
        />
      ) : null}
    </div>
  );
}
