// The Query view of an Elasticsearch tab: free-text search with stackable field filters, sort by
// a column (keyword subfields for text), pages of hits as a table or cards within the 10,000-hit
// window, and the bulk writes and export built as request lines run through the write gate.

import { useEffect, useRef, useState } from "react";
import { rpcCall } from "../client";
import { formatNumber, rangeLabel } from "../i18n/format";
import { localized } from "../i18n/lang";
import { Button, confirmDialog, contextMenu, copyWithToast, Dialog, Field, IconButton, Segmented, Select, Spinner, TextArea, TextInput, toast } from "../kit";
import { documentPreview } from "../results/cellText";
import { Grid } from "../results/Grid";
import { JsonView } from "../results/JsonView";
import { runWithConfirm, runWriteAndToast } from "../runs/statementRun";
import { auditOn, appStore } from "../state/appStore";
import type { ConnNode, EnvNode } from "../state/types";
import { setStatus, setTabValue, tabValue, useTabValue } from "../tabs/tabValues";
import { updateTab, type Tab } from "../tabs/tabStore";
import {
  buildQuery,
  canPageNext,
  countRequest,
  deleteByQueryRequest,
  deleteOneRequest,
  exportBaseName,
  exportRequest,
  fieldTypesOf,
  filterKind,
  flattenSource,
  HIT_WINDOW,
  NO_TYPES,
  sortField,
  sortRefusal,
  timeCellText,
  updateByQueryRequest,
  type FieldTypes,
} from "./esQuery";
import { DocumentDialog, type DocumentTarget } from "./DocumentDialog";
import { defaultIndex, documentSkeleton } from "./esDocument";
import "./elastic.css";

/** A second click on the same row within this time opens the row. */
const DOUBLE_CLICK_MS = 380;

export interface Hit {
  _index: string;
  _id: string;
  _source?: Record<string, unknown>;
}
export interface SearchAnswer {
  total: number;
  took: number | null;
  hits: Hit[];
  fields: string[];
}

const generations = new Map<string, number>();
const typeLoads = new Map<string, Promise<void>>();
const PAGE_SIZES = [20, 50, 100];
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** The target of searches, bulk writes and export: the chosen index, else the pattern, else "*". */
export const esTarget = (tab: Tab) => tabValue<string | null>(tab.id, "esIndex") || tab.object || "*";

export function loadFieldTypes(tab: Tab, connId: string): Promise<void> {
  const index = esTarget(tab);
  const load = rpcCall<Parameters<typeof fieldTypesOf>[0]>("conn.structure", { connId, db: null, object: index }).then(
    (s) => {
      if (esTarget(tab) === index) setTabValue<FieldTypes>(tab.id, "es.types", fieldTypesOf(s));
    },
    () => setTabValue<FieldTypes>(tab.id, "es.types", NO_TYPES),
  );
  typeLoads.set(tab.id, load);
  return load;
}

export function loadIndices(tab: Tab, connId: string): void {
  rpcCall<unknown[]>("es.indices", { connId, pattern: tab.object || "*" }).then(
    (list) => {
      setTabValue(tab.id, "es.indices", list);
      setTabValue(tab.id, "es.indicesErr", null);
    },
    (e) => setTabValue(tab.id, "es.indicesErr", errorText(e)),
  );
}

export async function searchHits(tab: Tab, connId: string, patch: Partial<{ from: number; size: number }> = {}): Promise<void> {
  const page = { ...(tabValue<{ from: number; size: number }>(tab.id, "es.page") ?? { from: 0, size: 50 }), ...patch };
  setTabValue(tab.id, "es.page", page);
  const mine = (generations.get(tab.id) ?? 0) + 1;
  generations.set(tab.id, mine);
  setTabValue(tab.id, "es.loading", true);
  const types = () => tabValue<FieldTypes>(tab.id, "es.types") ?? NO_TYPES;
  await typeLoads.get(tab.id);
  const sort = tabValue<{ field: string; desc: boolean } | null>(tab.id, "es.sort") ?? null;
  try {
    const answer = await rpcCall<SearchAnswer>("es.search", {
      tabId: tab.id,
      connId,
      index: esTarget(tab),
      text: tab.esText ?? "",
      filters: tab.esFilters ?? [],
      size: page.size,
      from: page.from,
      sort: sort ? [sortField(sort.field, types()), sort.desc] : null,
    });
    if (generations.get(tab.id) !== mine) return;
    setTabValue(tab.id, "es.res", answer);
    setTabValue(tab.id, "es.err", null);
    setStatus(tab.id, { items: () => [localized("{n} 条", answer.total === 1 ? "{n} hit" : "{n} hits", { n: formatNumber(answer.total) }), answer.took !== null ? `${answer.took} ms` : ""].filter(Boolean), account: "read" });
  } catch (error) {
    if (generations.get(tab.id) !== mine) return;
    setTabValue(tab.id, "es.err", errorText(error));
    setStatus(tab.id, { items: () => [localized("查询出错", "Query failed")], account: "read" });
  } finally {
    if (generations.get(tab.id) === mine) setTabValue(tab.id, "es.loading", false);
  }
}

function AddFilterDialog({ fields, types, hits, onClose, onAdd }: { fields: string[]; types: FieldTypes; hits: Hit[]; onClose: () => void; onAdd: (field: string, value: string) => void }) {
  const [field, setField] = useState<string | null>(null);
  const [value, setValue] = useState("");
  const suggestions = (() => {
    if (!field) return [];
    const base = field.replace(/\.keyword$/, "");
    const counts = new Map<string, number>();
    for (const h of hits) {
      const v = flattenSource(h._source ?? {})[base];
      if (v === null || v === undefined || typeof v === "object") continue;
      const text = String(v);
      if (text.length > 80) continue;
      counts.set(text, (counts.get(text) ?? 0) + 1);
    }
    return [...counts.entries()].sort((a, b) => b[1] - a[1]).slice(0, 20).map(([t]) => t);
  })();
  const t = field ? types.types[field] : undefined;
  const add = () => field && value.trim() && onAdd(field, value.trim());
  return (
    <Dialog
      title={localized("添加筛选", "Add filter")}
      sub={localized("字段 = 值，可叠加；翻译成 bool.filter（keyword / 数值用 term，text 用 match_phrase）", "Field = value, stackable; becomes bool.filter (term for keyword / numbers, match_phrase for text)")}
      narrow
      onClose={onClose}
      footer={
        <div className="sui-dialog-actions">
          <Button variant="secondary" onClick={onClose}>
            {localized("取消", "Cancel")}
          </Button>
          <Button primary disabled={!field || !value.trim()} onClick={add}>
            {localized("添加", "Add")}
          </Button>
        </div>
      }
    >
      <div className="es-form">
        <Field label={localized("字段", "Field")}>
          <Select value={field} onChange={setField} options={fields.filter((f) => !["dense_vector", "knn_vector"].includes(types.types[f] ?? "")).map((f) => ({ value: f, label: f, sub: types.types[f] }))} />
        </Field>
        <Field label={localized("值", "Value")}>
          <TextInput value={value} onChange={setValue} onEnter={add} mono placeholder={t === "date" ? "2026-11-06T09:41:12Z" : t && /long|integer|short|byte|double|float/.test(t) ? localized("数值", "Number") : localized("值", "Value")} />
        </Field>
        {suggestions.length ? (
          <div className="es-suggest">
            {suggestions.slice(0, 8).map((s) => (
              <Button key={s} size="sm" variant="ghost" onClick={() => setValue(s)}>
                {s}
              </Button>
            ))}
          </div>
        ) : null}
      </div>
    </Dialog>
  );
}

function UpdateMatchingDialog({ env, conn, target, query, onClose, onRun }: { env: EnvNode; conn: ConnNode; target: string; query: unknown; onClose: () => void; onRun: (script: string) => void }) {
  const [script, setScript] = useState("");
  const audited = auditOn();
  return (
    <Dialog
      title={localized("更新匹配的文档", "Update matching documents")}
      sub={`${env.name} › ${conn.name} · ${target}`}
      size="wide"
      onClose={onClose}
      hint={env.protected ? localized("{env} 受保护：执行前要输入 {env} 确认", "{env} is protected: type {env} to confirm before it runs", { env: env.name }) : localized("执行前先显示预估条数", "Shows an estimate before it runs")}
      footer={
        <div className="sui-dialog-actions">
          <Button variant="secondary" onClick={onClose}>
            {localized("取消", "Cancel")}
          </Button>
          <Button primary disabled={!script.trim()} onClick={() => onRun(script)}>
            {localized("更新…", "Update…")}
          </Button>
        </div>
      }
    >
      <div className="es-form">
        <span className="sui-field-label">{localized("匹配条件（当前全文 + 筛选）", "Match (current search + filters)")}</span>
        <JsonView value={{ query }} />
        <Field label={localized("Painless 脚本 · 对每个匹配的文档执行一次", "Painless script · runs once per matching document")}>
          <TextArea value={script} onChange={setScript} rows={5} placeholder={'ctx._source.level = "warn";\nctx._source.remove("trace_id")'} />
        </Field>
        <p className="es-hint">
          {localized("走读写账号", "Runs with the read-write account")}
          {audited ? localized("，_update_by_query 原样记录进审计", "; _update_by_query is recorded verbatim in the audit log") : ""}
          {localized("；版本冲突的文档跳过（conflicts=proceed）。", ". Documents with version conflicts are skipped (conflicts=proceed).")}
        </p>
      </div>
    </Dialog>
  );
}

export function ElasticBrowser({ tab, env, conn, canWrite, canExport }: { tab: Tab; env: EnvNode; conn: ConnNode; canWrite: boolean; canExport: boolean }) {
  const [res] = useTabValue<SearchAnswer | null>(tab.id, "es.res", null);
  const [err] = useTabValue<string | null>(tab.id, "es.err", null);
  const [loading] = useTabValue<boolean>(tab.id, "es.loading", false);
  const [page] = useTabValue<{ from: number; size: number }>(tab.id, "es.page", { from: 0, size: 50 });
  const [sort, setSort] = useTabValue<{ field: string; desc: boolean } | null>(tab.id, "es.sort", null);
  const [view, setView] = useTabValue<"table" | "docs">(tab.id, "es.view", "table");
  const [open, setOpen] = useTabValue<Record<string, boolean>>(tab.id, "es.open", {});
  const [types] = useTabValue<FieldTypes>(tab.id, "es.types", NO_TYPES);
  const [esIndex] = useTabValue<string | null>(tab.id, "esIndex", null);
  const [text, setText] = useState(tab.esText ?? "");
  const [dialog, setDialog] = useState<"filter" | "update" | null>(null);
  const filters = tab.esFilters ?? [];
  const target = esTarget(tab);

  // The object browser loads indices and types on a pattern change; a first open searches.
  useEffect(() => {
    if (!tabValue(tab.id, "es.res") && !tabValue(tab.id, "es.loading")) {
      void loadFieldTypes(tab, conn.id);
      void searchHits(tab, conn.id, { from: 0 });
    }
  }, [tab.object, esIndex]);

  const search = (patch: Partial<Tab> = {}) => {
    const next = { ...tab, ...patch };
    if (Object.keys(patch).length) updateTab(tab.id, patch);
    void searchHits(next, conn.id, { from: 0 });
  };
  const query = () => buildQuery(tab.esText ?? "", filters, types);
  const [docDialog, setDocDialog] = useState<DocumentTarget | null>(null);
  const [selRow, setSelRow] = useTabValue<number | null>(tab.id, "es.selRow", null);
  const lastClick = useRef<{ row: number; at: number } | null>(null);
  const editHit = (h: Hit) => setDocDialog({ hit: { index: h._index, id: h._id }, text: JSON.stringify(h._source ?? {}, null, 2) });
  const newDocument = () => {
    const known = (tabValue<{ name: string }[] | null>(tab.id, "es.indices") ?? []).map((i) => i.name);
    const skeleton = documentSkeleton(res?.hits?.[0]?._source, types, new Date());
    setDocDialog({ indices: known, index: defaultIndex(esIndex, known, tab.object || "*"), text: JSON.stringify(skeleton, null, 2) });
  };
  const saveDocument = async (title: string, stmt: string) => {
    const done = await runWriteAndToast({ tabId: tab.id, connId: conn.id, db: null, stmt, title });
    if (done) refreshSoon();
    return Boolean(done);
  };
  const clickRow = (row: number) => {
    const now = Date.now();
    const second = lastClick.current?.row === row && now - lastClick.current.at <= DOUBLE_CLICK_MS;
    lastClick.current = second ? null : { row, at: now };
    setSelRow(row);
    if (second && canWrite && hits[row]) editHit(hits[row]);
  };
  const refreshSoon = () => setTimeout(() => (loadIndices(tab, conn.id), void searchHits(tab, conn.id)), 350);
  const extraConfirm = () => !env.protected && appStore.get().app?.prefs?.confirmWritesInTest === false;

  const bulkWrite = async (title: string, stmt: string, count: string | null, danger: boolean) => {
    if (extraConfirm()) {
      let line = "";
      if (count) {
        try {
          const reply = await runWithConfirm({ tabId: tab.id, connId: conn.id, db: null, stmt: count, autoLimit: false });
          const n = (reply?.results?.[0]?.docs?.[0] as { count?: unknown } | undefined)?.count;
          if (typeof n === "number") line = localized("预计影响 {n} 个文档（已用 _count 核对）", n === 1 ? "Will affect about {n} document (checked with _count)" : "Will affect about {n} documents (checked with _count)", { n: formatNumber(n) });
        } catch {
          // the estimate is only a help
        }
      }
      if (!(await confirmDialog({ title, sub: line || undefined, body: stmt, danger, okText: danger ? localized("删除", "Delete") : localized("执行", "Run") }))) return false;
    }
    const done = await runWriteAndToast({ tabId: tab.id, connId: conn.id, db: null, stmt, title });
    if (done) refreshSoon();
    return Boolean(done);
  };

  const exportAs = async (format: "csv" | "json") => {
    try {
      const chosen = await rpcCall<{ path?: string | null }>("app.saveDialog", { defaultName: `${exportBaseName(target)}.${format}`, filters: [{ name: format.toUpperCase(), extensions: [format] }] });
      if (!chosen?.path) return;
      const done = await rpcCall<{ rows: number; path: string; truncated?: boolean }>("export", { connId: conn.id, db: null, stmt: exportRequest(target, query(), sort, types), format, path: chosen.path });
      const n = done.rows ?? 0;
      toast("ok", () => localized("已导出 {n} 条 → {path}", n === 1 ? "Exported {n} hit → {path}" : "Exported {n} hits → {path}", { n: formatNumber(n), path: done.path ?? chosen.path }) + (done.truncated ? localized("（达到导出上限，已截断）", " (hit the export limit, truncated)") : ""));
    } catch (error) {
      toast("error", errorText(error));
    }
  };

  const hits = res?.hits ?? [];
  const columns = ["_index", "_id"];
  const flat = hits.map((h) => flattenSource(h._source ?? {}));
  for (const f of flat) for (const k of Object.keys(f)) if (!columns.includes(k)) columns.push(k);
  const rows = hits.map((h, i) => columns.map((c) => (c === "_index" ? h._index : c === "_id" ? h._id : (flat[i]![c] ?? null))));
  const sortCol = sort ? columns.indexOf(sort.field) : -1;
  const noWrite = canWrite ? undefined : localized("只读权限", "Read-only access");
  const total = res?.total ?? null;
  const nextOk = canPageNext(page.from, page.size, total);

  let body;
  if (err)
    body = (
      <div className="res-error" role="alert">
        <div className="res-error-title">{localized("搜索出错", "Search failed")}</div>
        <pre className="res-error-msg">{err}</pre>
        <div className="es-err-actions">
          <Button size="sm" variant="secondary" onClick={() => void searchHits(tab, conn.id)}>
            {localized("重试", "Retry")}
          </Button>
          {filters.length || tab.esText ? (
            <Button size="sm" variant="ghost" onClick={() => (setText(""), search({ esText: "", esFilters: [] }))}>
              {localized("清空条件", "Clear conditions")}
            </Button>
          ) : null}
        </div>
      </div>
    );
  else if (!res) body = <Spinner loading />;
  else if (view === "table")
    body = (
      <Grid
        columns={columns.map((name) => ({ name, typeName: types.types[name] ?? null }))}
        rows={rows}
        sortMode="remote"
        sort={sortCol >= 0 ? { col: sortCol, desc: sort!.desc } : null}
        onSort={(col, desc) => {
          const field = columns[col]!;
          const refusal = sortRefusal(field, types);
          if (refusal === "id") return void toast("info", () => localized("ES 默认禁用 _id 的 fielddata，不能按 _id 排序", "Elasticsearch disables fielddata on _id by default, so you can't sort by _id"));
          if (refusal === "text") return void toast("info", () => localized("{f} 是 text 字段，没有 .keyword 子字段，不能排序", "{f} is a text field with no .keyword subfield, so it can't be sorted", { f: field }));
          setSort({ field, desc });
          void searchHits(tab, conn.id, { from: 0 });
        }}
        selected={selRow}
        onRowClick={clickRow}
        renderCell={(v, _r, c) => (c === 1 ? <span className="es-id">{String(v)}</span> : typeof v === "string" ? timeCellText(v, types.types[columns[c]!] === "date") : undefined)}
        empty={localized("没有匹配的文档", "No matching documents")}
      />
    );
  else
    body = hits.length ? (
      <div className="es-cards">
        {hits.map((h) => {
          const k = `${h._index}/${h._id}`;
          const expanded = open[k] ?? false;
          return (
            <div key={k} className="es-card">
              <div className="es-card-head">
                <span className="es-card-title">
                  {h._index} · {h._id}
                </span>
                <span className="sui-spacer" />
                <Button size="sm" variant="ghost" onClick={() => setOpen({ ...open, [k]: !expanded })}>
                  {expanded ? localized("收起", "Collapse") : localized("展开", "Expand")}
                </Button>
                <Button size="sm" variant="ghost" onClick={() => void copyWithToast(JSON.stringify(h._source ?? {}, null, 2), () => localized("已复制 JSON", "JSON copied"))}>
                  {localized("复制 JSON", "Copy JSON")}
                </Button>
                <Button size="sm" variant="ghost" disabled={!canWrite} title={noWrite} onClick={() => editHit(h)}>
                  {localized("编辑", "Edit")}
                </Button>
                <Button size="sm" variant="ghost" disabled={!canWrite} title={noWrite} onClick={() => void bulkWrite(localized("删除这个文档", "Delete this document"), deleteOneRequest(h._index, h._id), null, true)}>
                  {localized("删除", "Delete")}
                </Button>
              </div>
              {expanded ? <JsonView value={h._source ?? {}} /> : <button type="button" className="es-brief" onClick={() => setOpen({ ...open, [k]: true })}>{documentPreview(Object.fromEntries(Object.entries(h._source ?? {}).slice(0, 4)))}</button>}
            </div>
          );
        })}
      </div>
    ) : (
      <div className="empty slim">{localized("没有匹配的文档", "No matching documents")}</div>
    );

  return (
    <div className="es">
      <div className="es-bar">
        <span className="es-label">{localized("全文", "Search")}</span>
        <TextInput
          className="es-text"
          value={text}
          onChange={setText}
          onEnter={() => search({ esText: text })}
          onKeyDown={(e) => e.key === "Escape" && e.currentTarget.blur()}
          placeholder={localized('例如 timeout "payment provider" -debug', 'e.g. timeout "payment provider" -debug')}
          mono
        />
        <Button size="sm" variant="ghost" title={localized("清空全文、筛选和排序", "Clear search, filters and sort")} onClick={() => (setText(""), setSort(null), search({ esText: "", esFilters: [] }))}>
          {localized("重置", "Reset")}
        </Button>
        <Button size="sm" icon="search" onClick={() => search({ esText: text })}>
          {localized("查找", "Find")}
        </Button>
      </div>
      <div className="es-filters">
        {filters.map(([f, v], i) => (
          <span key={`${f}=${v}=${i}`} className="es-chip" title={localized("{f} = {v}（{q}）", "{f} = {v} ({q})", { f, v, q: filterKind(f, types) })}>
            {f} = {v}
            <button type="button" aria-label={localized("移除", "Remove")} onClick={() => search({ esFilters: filters.filter((_, j) => j !== i) })}>
              ×
            </button>
          </span>
        ))}
        <Button size="sm" variant="ghost" onClick={() => setDialog("filter")}>
          {localized("＋ 添加筛选", "+ Add filter")}
        </Button>
        <span className="es-hint">{localized('多词按 AND；"精确短语"、-排除、前缀*', 'Words are ANDed; "exact phrase", -exclude, prefix*')}</span>
      </div>
      <div className="es-count">
        {res ? (
          <span>
            <b>{formatNumber(res.total)}</b>
            {localized(" 条 · ", res.total === 1 ? " hit · " : " hits · ")}
            {res.took ?? "—"} ms
          </span>
        ) : loading ? (
          <Spinner />
        ) : null}
        <span className="sui-spacer" />
        <Button size="sm" variant="ghost" disabled={!canWrite} title={noWrite} onClick={newDocument}>
          {localized("新增文档", "New document")}
        </Button>
        <Button
          size="sm"
          variant="ghost"
          disabled={!canWrite || !res}
          title={noWrite ?? localized("按当前搜索和筛选批量更新（先弹预估条数）", "Bulk update by the current search and filters (shows an estimate first)")}
          onClick={() => setDialog("update")}
        >
          {localized("更新匹配…", "Update matching…")}
        </Button>
        <Button
          size="sm"
          variant="ghost"
          disabled={!canWrite || !res}
          title={noWrite ?? localized("按当前搜索和筛选批量删除（先弹预估条数）", "Bulk delete by the current search and filters (shows an estimate first)")}
          onClick={() => void bulkWrite(localized("删除匹配的文档", "Delete matching documents"), deleteByQueryRequest(target, query()), countRequest(target, query()), true)}
        >
          {localized("删除匹配…", "Delete matching…")}
        </Button>
        {canExport ? (
          <Button
            size="sm"
            variant="ghost"
            disabled={!total}
            title={
              appStore.get().tree?.workspace.kind === "team"
                ? localized("导出当前搜索的全部命中（受团队导出上限约束）", "Export every hit of the current search (within your team's export limit)")
                : localized("导出当前搜索的全部命中（不超过导出上限）", "Export every hit of the current search, up to the export limit")
            }
            onClick={(e) =>
              contextMenu(e.currentTarget, [
                { label: localized("导出 CSV", "Export CSV"), action: () => void exportAs("csv") },
                { label: localized("导出 JSON", "Export JSON"), action: () => void exportAs("json") },
              ])
            }
          >
            {localized("导出", "Export")}
          </Button>
        ) : null}
        <IconButton icon="refresh" size="sm" label={localized("刷新", "Refresh")} onClick={() => (loadIndices(tab, conn.id), void searchHits(tab, conn.id))} />
        <Segmented
          value={view}
          onChange={setView}
          label={localized("显示方式", "Show as")}
          options={[
            { value: "docs", label: localized("文档", "Docs") },
            { value: "table", label: localized("表格", "Table") },
          ]}
        />
      </div>
      <div className="es-body" aria-busy={loading || undefined}>
        {body}
      </div>
      <div className="es-pager" data-testid="es-pager">
        <span>
          {res ? `${rangeLabel(page.from, hits.length, res.total)}${localized(" 条 · ", " hits · ")}${res.took ?? "—"} ms` : ""}
        </span>
        <span className="sui-spacer" />
        <Button
          size="sm"
          variant="ghost"
          onClick={(e) => contextMenu(e.currentTarget, PAGE_SIZES.map((n) => ({ kind: "radio" as const, checked: n === page.size, label: localized("每页 {n}", "{n} per page", { n }), action: () => void searchHits(tab, conn.id, { from: 0, size: n }) })))}
        >
          {localized("每页 {n}", "{n} per page", { n: page.size })}
        </Button>
        <Button size="sm" variant="ghost" disabled={loading || page.from === 0} onClick={() => void searchHits(tab, conn.id, { from: Math.max(0, page.from - page.size) })}>
          {localized("‹ 上一页", "‹ Previous")}
        </Button>
        <Button
          size="sm"
          variant="ghost"
          disabled={loading || !nextOk}
          title={!nextOk && (total ?? 0) > HIT_WINDOW ? localized("超过 10,000 条请在 DSL 里用 search_after 翻页", "Past 10,000 hits, page with search_after in DSL") : undefined}
          onClick={() => void searchHits(tab, conn.id, { from: page.from + page.size })}
        >
          {localized("下一页 ›", "Next ›")}
        </Button>
      </div>
      {dialog === "filter" ? (
        <AddFilterDialog
          fields={res?.fields?.length ? res.fields : Object.keys(types.types)}
          types={types}
          hits={hits}
          onClose={() => setDialog(null)}
          onAdd={(f, v) => {
            setDialog(null);
            search({ esFilters: [...filters, [f, v]] });
          }}
        />
      ) : null}
      {dialog === "update" ? (
        <UpdateMatchingDialog
          env={env}
          conn={conn}
          target={target}
          query={query()}
          onClose={() => setDialog(null)}
          onRun={async (script) => {
            if (await bulkWrite(localized("更新匹配的文档", "Update matching documents"), updateByQueryRequest(target, query(), script), countRequest(target, query()), false)) setDialog(null);
          }}
        />
      ) : null}
      {docDialog ? (
        <DocumentDialog
          env={env}
          conn={conn}
          target={docDialog}
          onSave={(stmt) => saveDocument(docDialog.hit ? localized("编辑文档", "Edit document") : localized("新增文档", "New document"), stmt)}
          onClose={() => setDocDialog(null)}
        />
      ) : null}
    </div>
  );
}
