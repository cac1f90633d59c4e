// The Data view of a SQL table: column filters, sorting by the core, paging, counting on request,
// and the SELECT the core ran, to copy or open in the query editor.

import { useEffect, useRef, useState } from "react";
import { rpcCall } from "../client";
import { formatCount, formatNumber } from "../i18n/format";
import { localized } from "../i18n/lang";
import { Button, contextMenu, copyWithToast, IconButton, Spinner, TextInput } from "../kit";
import { Grid } from "../results/Grid";
import type { StatementResult } from "../runs/statementRun";
import type { ConnNode } from "../state/types";
import { useTabValue } from "../tabs/tabValues";
import { updateTab, type Tab } from "../tabs/tabStore";
import {
  appliedFilters,
  countSignature,
  filtersDiffer,
  hasNextPage,
  INITIAL_TABLE,
  newFilterRow,
  operators,
  PAGE_SIZES,
  previousOffset,
  rangeText,
  tableStateKey,
  valuePlaceholders,
  type FilterRow,
  type TableState,
} from "./tableFilters";

export interface ObjectEntry {
  name: string;
  kind: string;
  rows?: number | null;
  extra?: { size?: unknown; schema?: string | null } | null;
}

interface Page {
  result: StatementResult | null;
  statement: string;
  elapsedMs: number | null;
}

function FilterLine({ row, columns, onChange, onRemove, onApply }: { row: FilterRow; columns: string[]; onChange: (r: FilterRow) => void; onRemove: () => void; onApply: () => void }) {
  const ops = operators();
  const placeholders = valuePlaceholders(row.op);
  const pickColumn = (el: HTMLElement) =>
    contextMenu(
      el,
      columns.map((c) => ({ label: c, checked: c === row.column, kind: "radio" as const, action: () => onChange({ ...row, column: c }) })),
      { search: columns.length > 8 },
    );
  const pickOp = (el: HTMLElement) => contextMenu(el, ops.map((o) => ({ label: o.label, sub: o.hint, kind: "radio" as const, checked: o.op === row.op, action: () => onChange({ ...row, op: o.op }) })));
  const enter = (e: React.KeyboardEvent) => {
    if (e.key === "Enter" && !e.nativeEvent.isComposing) onApply();
  };
  return (
    <div className="tf-row" data-off={row.on ? undefined : ""}>
      <input
        type="checkbox"
        checked={row.on}
        title={row.on ? localized("停用这个条件", "Turn this filter off") : localized("启用这个条件", "Turn this filter on")}
        onChange={(e) => onChange({ ...row, on: e.target.checked })}
      />
      <button type="button" className="tf-pick tf-col" onClick={(e) => pickColumn(e.currentTarget)}>
        {row.column || localized("列…", "Column…")}
      </button>
      <button type="button" className="tf-pick tf-op" onClick={(e) => pickOp(e.currentTarget)}>
        {ops.find((o) => o.op === row.op)?.label}
      </button>
      {placeholders.map((p, i) => (
        <TextInput key={i} className="tf-val" value={i === 0 ? row.value : row.value2} placeholder={p} onChange={(v) => onChange(i === 0 ? { ...row, value: v } : { ...row, value2: v })} onKeyDown={enter} />
      ))}
      <IconButton icon="close" size="sm" label={localized("删除这个条件", "Remove this filter")} onClick={onRemove} />
    </div>
  );
}

export function TableDataBrowser({ tab, conn, table, entry, columns }: { tab: Tab; conn: ConnNode; table: string; entry: ObjectEntry | null; columns: string[] }) {
  const [state, setState] = useTabValue<TableState>(tab.id, tableStateKey(tab.db, table), INITIAL_TABLE);
  const [page, setPage] = useState<Page | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [refresh, setRefresh] = useState(0);
  const [count, setCount] = useState<{ signature: string; n: number | null; loading: boolean } | null>(null);
  const seq = useRef(0);
  const schema = entry?.extra?.schema ?? null;
  const signature = countSignature(conn.id, tab.db, table, state.applied);

  useEffect(() => {
    const mine = ++seq.current;
    setLoading(true);
    rpcCall<{ result: StatementResult | null; statement: string; elapsedMs: number | null }>("table.rows", {
      tabId: tab.id,
      connId: conn.id,
      db: tab.db,
      schema,
      table,
      filters: state.applied,
      sort: state.sort,
      limit: state.limit,
      offset: state.offset,
      count: false,
    }).then(
      (answer) => {
        if (mine !== seq.current) return;
        setPage({ result: answer?.result ?? null, statement: answer?.statement ?? "", elapsedMs: answer?.elapsedMs ?? null });
        setError(null);
        setLoading(false);
      },
      (failure: unknown) => {
        if (mine !== seq.current) return;
        setPage(null);
        setError(failure instanceof Error ? failure.message : String(failure));
        setLoading(false);
      },
    );
  }, [conn.id, tab.db, table, JSON.stringify(state.applied), state.sort?.column, state.sort?.desc, state.offset, state.limit, refresh]);

  const patch = (p: Partial<TableState>) => setState((old) => ({ ...old, ...p }));
  const apply = (rows = state.rows) => {
    patch({ rows, applied: appliedFilters(rows), offset: 0 });
    setRefresh((n) => n + 1);
  };
  const editRow = (id: number, next: FilterRow | null) => {
    const rows = next ? state.rows.map((r) => (r.id === id ? next : r)) : state.rows.filter((r) => r.id !== id);
    if (next) patch({ rows });
    else apply(rows);
  };
  const countRows = () => {
    const sig = signature;
    setCount({ signature: sig, n: null, loading: true });
    rpcCall<{ total?: number | null }>("table.rows", { tabId: tab.id, connId: conn.id, db: tab.db, schema, table, filters: state.applied, sort: state.sort, limit: 1, offset: 0, count: true }).then(
      (answer) => setCount({ signature: sig, n: answer?.total ?? null, loading: false }),
      (failure: unknown) => {
        setCount(null);
        setError(failure instanceof Error ? failure.message : String(failure));
      },
    );
  };
  const validCount = count && count.signature === signature ? count : null;
  const result = page?.result;
  const rows = result?.rows ?? [];
  const resultColumns = result?.columns?.length ? result.columns : columns.map((name) => ({ name }));
  const sortCol = state.sort ? resultColumns.findIndex((c) => c.name === state.sort!.column) : -1;
  const differs = filtersDiffer(state.rows, state.applied);

  return (
    <div className="tdata">
      <div className="tf">
        {state.rows.map((row) => (
          <FilterLine key={row.id} row={row} columns={columns} onChange={(r) => editRow(row.id, r)} onRemove={() => editRow(row.id, null)} onApply={() => apply()} />
        ))}
        <div className="tf-actions">
          <Button size="sm" variant="ghost" icon="plus" onClick={() => patch({ rows: [...state.rows, newFilterRow()] })}>
            {localized("添加筛选", "Add filter")}
          </Button>
          {state.rows.length ? (
            <>
              <Button size="sm" variant={differs ? "primary" : "secondary"} onClick={() => apply()}>
                {localized("应用筛选", "Apply filters")}
              </Button>
              <Button size="sm" variant="ghost" onClick={() => apply([])}>
                {localized("清除", "Clear")}
              </Button>
            </>
          ) : null}
          <span className="sui-spacer" />
          {!validCount ? (
            <Button size="sm" variant="ghost" title={localized("按当前筛选 COUNT(*)", "COUNT(*) with the current filters")} onClick={countRows}>
              {localized("统计总数", "Count rows")}
            </Button>
          ) : null}
          <Button
            size="sm"
            variant="ghost"
            title={localized("每页 {n} 行", "{n} per page", { n: state.limit })}
            onClick={(e) => contextMenu(e.currentTarget, PAGE_SIZES.map((n) => ({ kind: "radio" as const, checked: n === state.limit, label: localized("每页 {n} 行", "{n} per page", { n }), action: () => patch({ limit: n, offset: 0 }) })))}
          >
            {localized("每页 {n}", "{n} / page", { n: state.limit })}
          </Button>
          <IconButton icon="back" size="sm" label={localized("上一页", "Previous page")} disabled={state.offset === 0 || loading} onClick={() => patch({ offset: previousOffset(state.offset, state.limit) })} />
          <IconButton icon="next" size="sm" label={localized("下一页", "Next page")} disabled={!hasNextPage(rows.length, state.limit) || loading} onClick={() => patch({ offset: state.offset + state.limit })} />
          <IconButton
            icon="refresh"
            size="sm"
            label={localized("刷新", "Refresh")}
            onClick={() => {
              setCount(null);
              setRefresh((n) => n + 1);
            }}
          />
        </div>
      </div>
      <div className="tdata-grid" aria-busy={loading || undefined}>
        {error ? (
          <div className="res-error" role="alert">
            <div className="res-error-title">{localized("读取数据失败", "Couldn't load the rows")}</div>
            <pre className="res-error-msg">{error}</pre>
          </div>
        ) : page ? (
          <Grid
            columns={resultColumns}
            rows={rows}
            sortMode="remote"
            sort={sortCol >= 0 ? { col: sortCol, desc: state.sort!.desc } : null}
            onSort={(col, desc) => patch({ sort: { column: resultColumns[col]!.name, desc }, offset: 0 })}
            empty={state.applied.length ? localized("没有符合筛选的行", "No rows match the filters") : localized("这张表是空的", "This table is empty")}
          />
        ) : null}
        {loading ? (
          <div className="busy-cover">
            <Spinner />
          </div>
        ) : null}
      </div>
      <div className="tdata-foot">
        <span>{rangeText(state.offset, rows.length)}</span>
        {validCount ? <span>{validCount.loading ? " · …" : localized(" · 共 {n} 行", " · {n} total", { n: formatCount(validCount.n ?? 0) })}</span> : null}
        {page?.elapsedMs != null ? <span> · {formatNumber(page.elapsedMs)} ms</span> : null}
        <span className="sui-spacer" />
        {page?.statement ? (
          <>
            <Button size="sm" variant="ghost" title={localized("复制这条 SELECT", "Copy this SELECT")} onClick={() => void copyWithToast(page.statement)}>
              SQL
            </Button>
            <Button size="sm" variant="ghost" title={localized("把这条 SELECT 放进查询编辑器", "Put this SELECT into the query editor")} onClick={() => updateTab(tab.id, { editor: page.statement, mode: "query" })}>
              {localized("在查询中打开", "Open in Query")}
            </Button>
          </>
        ) : null}
      </div>
    </div>
  );
}
