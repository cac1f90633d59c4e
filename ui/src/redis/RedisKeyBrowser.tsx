// The Browse view of a Redis tab: SCAN batches gathered into pages (never KEYS), a type and
// pattern filter, the chosen key's value with a live TTL countdown, and every change sent as
// ordinary command lines through the statement run, so confirmation and the audit apply.

import { useEffect, useRef, useState } from "react";
import { rpcCall } from "../client";
import { formatBytes, formatNumber, formatTtl, formatTtlLong } from "../i18n/format";
import { isEnglish, localized } from "../i18n/lang";
import { Button, contextMenu, copyWithToast, IconButton, promptDialog, Select, Spinner, TextInput, toast } from "../kit";
import { JsonView } from "../results/JsonView";
import { useVirtualRows } from "../results/virtualizer";
import { runWriteAndToast } from "../runs/statementRun";
import type { Session } from "../runs/sessions";
import type { ConnNode, EnvNode } from "../state/types";
import { setStatus, tabValue, useTabValue } from "../tabs/tabValues";
import { updateTab, type Tab } from "../tabs/tabStore";
import { BulkKeysDialog, EditValueDialog, newBulkState, NewKeyDialog, readOnlyText, bulkRunTitle, type BulkState, type EditDraft } from "./KeyDialogs";
import {
  DEFAULT_PAGE_SIZE,
  fetchedCount,
  hasNextPage,
  INITIAL_SCAN,
  nextPage,
  PAGE_SIZES,
  previousPage,
  remainingTtl,
  scanInto,
  stopScan,
  withEntry,
  withoutKey,
  type KeyEntry,
  type ScanGeneration,
  type ScanHost,
  type ScanQuery,
  type ScanReply,
  type ScanState,
} from "./keyScan";
import { KEY_TYPES, majorVersion, parseDuration, patternPrefix, quoteRedisArg, type KeyValue, type NewKeyDraft } from "./redisCommands";
import { useTtlTick } from "./ttlTick";
import "./redis.css";

export interface KeyDetail {
  key: string;
  type: string | null;
  ttl: number;
  size: number | null;
  total: number | null;
  value: unknown;
  at: number;
  loading: boolean;
  error: string | null;
  missing: boolean;
}

const ROW_HEIGHT = 28;
const DETAIL_PAGE = 100;

const generations = new Map<string, ScanGeneration>();
const readNumbers = new Map<string, number>();
const genOf = (tabId: string) => {
  let g = generations.get(tabId);
  if (!g) generations.set(tabId, (g = { n: 0 }));
  return g;
};

function scanStateText(s: ScanState): string {
  if (s.scanning) return localized("扫描中…", "Scanning…");
  if (s.error) return localized("扫描出错", "Scan failed");
  if (s.done) return localized("扫描完成", "Scan complete");
  if (s.stopped) return localized("已停止", "Stopped");
  return localized("未扫完", "Scan incomplete");
}

const keyCount = (n: number) => localized("{n} 个 key", n === 1 ? "{n} key" : "{n} keys", { n: formatNumber(n) });

function emptyText(s: ScanState, q: ScanQuery | null): string {
  if (s.scanning) return localized("正在扫描…", "Scanning…");
  if (s.error) return s.error;
  const pattern = q?.pattern ?? "*";
  const type = q?.type ? q.type.toUpperCase() : null;
  if (isEnglish()) return `No ${type ? type + " " : ""}keys match ${pattern}${s.done ? "" : " (none in this batch; you can continue scanning)"}`;
  return `没有匹配 ${pattern}${type ? " 的 " + type : " 的"} key${s.done ? "" : "（这一批没扫到，可以继续扫描）"}`;
}

function ttlShort(ttl: number, at: number, now: number): string {
  if (ttl > 0 && remainingTtl(ttl, at, now) === 0) return localized("已过期", "Expired");
  return formatTtl(ttl > 0 ? remainingTtl(ttl, at, now) : ttl);
}

function ttlLong(ttl: number, at: number, now: number): string {
  if (ttl > 0 && remainingTtl(ttl, at, now) === 0) return localized("已过期", "Expired");
  return formatTtlLong(ttl > 0 ? remainingTtl(ttl, at, now) : ttl);
}

/** zset scores of 1000 or more in absolute value are grouped, with at most 6 decimals. */
export function scoreText(score: unknown): string {
  const n = typeof score === "number" ? score : Number(score);
  if (!Number.isFinite(n)) return String(score ?? "");
  return Math.abs(n) >= 1000 ? n.toLocaleString("en-US", { maximumFractionDigits: 6 }) : String(n);
}

/** What "Copy value" puts on the clipboard. */
export function valueForCopy(type: string | null, value: unknown): string {
  if (type === "string") return typeof value === "string" ? value : JSON.stringify(value);
  if ((type === "hash" || type === "zset") && Array.isArray(value)) return JSON.stringify(Object.fromEntries((value as [unknown, unknown][]).map(([a, b]) => [String(a), b])), null, 2);
  return JSON.stringify(value, null, 2);
}

function itemCount(type: string | null, n: number): string | null {
  const f = formatNumber(n);
  if (type === "hash") return localized("{n} 个字段", n === 1 ? "{n} field" : "{n} fields", { n: f });
  if (type === "list") return localized("{n} 项", n === 1 ? "{n} item" : "{n} items", { n: f });
  if (type === "stream") return localized("{n} 条", n === 1 ? "{n} entry" : "{n} entries", { n: f });
  if (type === "set" || type === "zset") return localized("{n} 个成员", n === 1 ? "{n} member" : "{n} members", { n: f });
  return null;
}

function jsonOrNull(text: string): unknown {
  const t = text.trimStart();
  if (!t.startsWith("[") && !t.startsWith("{")) return undefined;
  try {
    return JSON.parse(t);
  } catch {
    return undefined;
  }
}

function rowMenu(e: React.MouseEvent, text: string) {
  e.preventDefault();
  contextMenu({ x: e.clientX, y: e.clientY }, [{ label: localized("复制", "Copy"), action: () => void copyWithToast(text) }]);
}

function ValueView({ detail }: { detail: KeyDetail }) {
  const { type, value } = detail;
  if (type === "string" && typeof value === "string") {
    const parsed = jsonOrNull(value);
    return parsed !== undefined ? <JsonView value={parsed} /> : <pre className="rk-text">{value}</pre>;
  }
  const list = Array.isArray(value) ? value : null;
  if (!list) return <JsonView value={value} />;
  let head: string[];
  let rows: { cells: string[]; copy: string }[];
  if (type === "hash" || type === "zset") {
    head = type === "hash" ? ["field", "value"] : ["member", "score"];
    rows = (list as [unknown, unknown][]).map(([a, b]) => {
      const last = type === "zset" ? scoreText(b) : String(b ?? "");
      return { cells: [String(a ?? ""), last], copy: type === "zset" ? String(b ?? "") : last };
    });
  } else if (type === "list") {
    head = ["#", "value"];
    rows = list.map((v, i) => ({ cells: [String(i), String(v ?? "")], copy: String(v ?? "") }));
  } else if (type === "set") {
    head = ["member"];
    rows = list.map((v) => ({ cells: [String(v ?? "")], copy: String(v ?? "") }));
  } else if (type === "stream") {
    head = ["id", "fields"];
    rows = (list as { id: string; fields: Record<string, unknown> }[]).map((e) => ({
      cells: [e.id, Object.entries(e.fields ?? {}).map(([k, v]) => `${k}: ${String(v ?? "")}`).join(" · ")],
      copy: JSON.stringify(e.fields ?? {}),
    }));
  } else return <JsonView value={value} />;
  return (
    <table className="rk-value">
      <thead>
        <tr>
          {head.map((h) => (
            <th key={h}>{h}</th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.map((r, i) => (
          <tr key={i} onContextMenu={(e) => rowMenu(e, r.copy)}>
            {r.cells.map((c, j) => (
              <td key={j} className={j === r.cells.length - 1 ? "last" : undefined}>
                {c}
              </td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

type DialogState = { kind: "new"; draft: NewKeyDraft } | { kind: "edit"; key: string; draft: EditDraft | null } | { kind: "bulk"; state: BulkState } | null;

export function RedisKeyBrowser({ tab, env, conn, session, canWrite }: { tab: Tab; env: EnvNode; conn: ConnNode; session: Session; canWrite: boolean }) {
  const db = tab.db ?? conn.database ?? "0";
  const [scan, setScan] = useTabValue<ScanState>(tab.id, "rk.scan", INITIAL_SCAN);
  const [sel, setSel] = useTabValue<string | null>(tab.id, "rk.sel", null);
  const [pageSize, setPageSize] = useTabValue<number>(tab.id, "rk.pageSize", DEFAULT_PAGE_SIZE);
  const [detail, setDetail] = useTabValue<KeyDetail | null>(tab.id, "rk.detail", null);
  const [pattern, setPattern] = useState(tab.redisPattern ?? "");
  const [dialog, setDialog] = useState<DialogState>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const major = majorVersion(session.info?.version);

  const host: ScanHost = {
    get: () => tabValue<ScanState>(tab.id, "rk.scan") ?? INITIAL_SCAN,
    set: setScan,
    call: (params) => rpcCall<ScanReply>("redis.scan", params),
  };
  const gen = genOf(tab.id);
  const queryOf = (patch: { pattern?: string; type?: string | null; pageSize?: number } = {}): ScanQuery => ({
    connId: conn.id,
    db,
    pattern: (patch.pattern ?? tab.redisPattern ?? "").trim() || "*",
    type: patch.type !== undefined ? patch.type : (tab.redisType ?? null) || null,
    pageSize: patch.pageSize ?? pageSize,
  });

  const readKey = async (key: string, more = false) => {
    const mine = (readNumbers.get(tab.id) ?? 0) + 1;
    readNumbers.set(tab.id, mine);
    const old = tabValue<KeyDetail | null>(tab.id, "rk.detail");
    const shown = more && old?.key === key && Array.isArray(old.value) ? old.value.length : 0;
    setDetail({ ...(old?.key === key ? old : { key, type: null, ttl: -1, size: null, total: null, value: null, at: Date.now(), missing: false }), loading: true, error: null });
    try {
      const r = await rpcCall<KeyValue>("redis.key", { connId: conn.id, db, key, offset: shown, count: DETAIL_PAGE });
      if (readNumbers.get(tab.id) !== mine) return;
      if (r.type === "none") return setDetail({ key, type: null, ttl: -2, size: null, total: null, value: null, at: Date.now(), loading: false, error: localized("key 不存在", "Key not found"), missing: true });
      const value = more && old && Array.isArray(old.value) && Array.isArray(r.value) ? [...old.value, ...r.value] : r.value;
      setDetail({ key, type: r.type, ttl: r.ttl, size: r.size ?? null, total: r.total ?? null, value, at: Date.now(), loading: false, error: null, missing: false });
    } catch (error) {
      if (readNumbers.get(tab.id) !== mine) return;
      const missing = (error as { code?: string }).code === "not_found";
      setDetail({ key, type: null, ttl: -1, size: null, total: null, value: null, at: Date.now(), loading: false, error: missing ? localized("key 不存在", "Key not found") : error instanceof Error ? error.message : String(error), missing });
    }
  };

  const select = (key: string | null) => {
    setSel(key);
    if (key && tabValue<KeyDetail | null>(tab.id, "rk.detail")?.key !== key) void readKey(key);
    if (!key) setDetail(null);
  };

  const find = async (patch: { pattern?: string; type?: string | null; pageSize?: number } = {}) => {
    await scanInto(host, gen, queryOf(patch), 0, true);
    const s = host.get();
    const current = tabValue<string | null>(tab.id, "rk.sel");
    if (!s.pages.some((p) => p.some((e) => e.key === current))) select(s.pages[0]?.[0]?.key ?? null);
  };

  const refreshRow = async (key: string) => {
    try {
      const r = await rpcCall<KeyValue>("redis.key", { connId: conn.id, db, key, offset: 0, count: 1 });
      if (r.type === "none") setScan(withoutKey(host.get(), key));
      else setScan(withEntry(host.get(), { key, type: r.type, ttl: r.ttl, size: r.size ?? null, at: Date.now() }));
    } catch {
      setScan(withoutKey(host.get(), key));
    }
    if (tabValue<string | null>(tab.id, "rk.sel") === key) void readKey(key);
  };

  // Opening the view, or another connection or database: scan afresh unless the pages are ours.
  useEffect(() => {
    const last = host.get().q;
    if (!last || last.connId !== conn.id || last.db !== db) {
      if (last) {
        setSel(null);
        setDetail(null);
      }
      void find();
    }
  }, [conn.id, db]);

  const page = scan.pages[scan.idx] ?? [];
  const fetched = fetchedCount(scan);
  const state = scanStateText(scan);
  const anyTtl = page.some((e) => e.ttl > 0) || (detail?.ttl ?? 0) > 0;
  const now = useTtlTick(anyTtl);

  useEffect(() => {
    setStatus(tab.id, { items: () => [`${keyCount(scan.total ?? fetched)} · ${scanStateText(scan)}`, ...(scan.elapsed ? [`${formatNumber(Math.round(scan.elapsed))} ms`] : [])], account: "read" });
  }, [scan.total, fetched, state, scan.elapsed]);

  const win = useVirtualRows(listRef, page.length, ROW_HEIGHT, 12, 30);
  const selIndex = page.findIndex((e) => e.key === sel);

  const runLines = async (lines: string[], title: string) => runWriteAndToast({ tabId: tab.id, connId: conn.id, db, stmt: lines.join("\n"), title });

  const deleteKey = async (key: string) => {
    const done = await runLines([`DEL ${quoteRedisArg(key)}`], localized("删除 key", "Delete key"));
    if (!done) return;
    const s = host.get();
    const list = s.pages[s.idx] ?? [];
    const at = list.findIndex((e) => e.key === key);
    if (tabValue<string | null>(tab.id, "rk.sel") === key) {
      const next = list[at + 1] ?? list[at - 1] ?? null;
      setScan(withoutKey(s, key));
      select(next?.key ?? null);
    } else setScan(withoutKey(s, key));
  };

  const setExpiry = async (key: string, ttl: number, at: number) => {
    const left = remainingTtl(ttl, at, Date.now());
    let initial = ttl > 0 && left > 0 ? String(left) : "";
    for (;;) {
      const answer = await promptDialog({
        title: localized("设置过期时间", "Set expiry"),
        sub: localized("{key} · 当前 {v}", "{key} · current: {v}", { key, v: ttl > 0 ? formatTtlLong(left) : localized("永不过期", "no expiry") }),
        label: "TTL",
        initial,
        placeholder: localized("秒数，或 7d / 24h / 30m；留空 = 永不过期", "Seconds, or 7d / 24h / 30m; empty = no expiry"),
        okText: localized("保存", "Save"),
        hint: localized("保存 = 一条 EXPIRE（留空 = PERSIST），走读写账号", "Saving runs one EXPIRE (PERSIST if empty) with the read-write account"),
        allowEmpty: true,
        mono: true,
        validate: (text) => (parseDuration(text) === null ? localized("请输入正整数秒数，或 7d / 24h / 30m 这样的时长", "Enter a whole number of seconds, or a duration like 7d / 24h / 30m") : null),
      });
      if (answer === null) return;
      const seconds = answer.trim() ? parseDuration(answer) : null;
      const done = seconds
        ? await runLines([`EXPIRE ${quoteRedisArg(key)} ${seconds}`], localized("设置过期时间", "Set expiry"))
        : await runLines([`PERSIST ${quoteRedisArg(key)}`], localized("去掉过期时间", "Remove expiry"));
      if (done) return void refreshRow(key);
      initial = answer;
    }
  };

  const openNewKey = () => setDialog({ kind: "new", draft: { type: "string", key: patternPrefix(scan.q?.pattern ?? tab.redisPattern ?? ""), value: "", ttl: "" } });

  const submitNew = async (lines: string[], draft: NewKeyDraft) => {
    setDialog(null);
    if (!(await runLines(lines, localized("新增 key", "New key")))) return setDialog({ kind: "new", draft });
    setSel(draft.key);
    await scanInto(host, gen, host.get().q ?? queryOf(), 0, true);
    void readKey(draft.key);
  };

  const submitEdit = async (key: string, lines: string[], draft: EditDraft) => {
    setDialog(null);
    if (!lines.length) return void toast("info", () => localized("没有改动", "No changes"));
    if (!(await runLines(lines, localized("编辑值", "Edit value")))) return setDialog({ kind: "edit", key, draft });
    void refreshRow(key);
  };

  const submitBulk = async (lines: string[], state: BulkState) => {
    setDialog(null);
    if (!(await runLines(lines, bulkRunTitle(state.mode, state.keys?.length ?? 0)))) return setDialog({ kind: "bulk", state });
    void find();
  };

  const bulkMenu = (anchor: HTMLElement) => {
    const p = scan.q?.pattern ?? "*";
    const t = scan.q?.type ?? null;
    contextMenu(anchor, [
      { kind: "label", label: localized("按模式 {p}", "By pattern {p}", { p }) },
      { label: localized("批量设置 TTL…", "Set TTL in bulk…"), action: () => setDialog({ kind: "bulk", state: newBulkState("ttl", p, t) }) },
      { label: localized("批量删除…", "Delete in bulk…"), danger: true, action: () => setDialog({ kind: "bulk", state: newBulkState("del", p, t) }) },
    ]);
  };

  const keyMenu = (e: React.MouseEvent, entry: KeyEntry) => {
    e.preventDefault();
    contextMenu({ x: e.clientX, y: e.clientY }, [
      { label: localized("复制 key", "Copy key"), action: () => void copyWithToast(entry.key) },
      { label: localized("设置过期时间…", "Set expiry…"), disabled: !canWrite, title: canWrite ? undefined : readOnlyText(), action: () => void setExpiry(entry.key, entry.ttl, entry.at) },
      { label: localized("删除", "Delete"), danger: true, disabled: !canWrite, title: canWrite ? undefined : readOnlyText(), action: () => void deleteKey(entry.key) },
    ]);
  };

  const onListKey = (e: React.KeyboardEvent) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    const to = Math.max(0, Math.min(page.length - 1, selIndex + (e.key === "ArrowDown" ? 1 : -1)));
    const entry = page[to];
    if (!entry) return;
    select(entry.key);
    const el = listRef.current;
    if (el) {
      const top = to * ROW_HEIGHT;
      if (top < el.scrollTop) el.scrollTop = top;
      else if (top + ROW_HEIGHT * 2 > el.scrollTop + el.clientHeight) el.scrollTop = top + ROW_HEIGHT * 2 - el.clientHeight;
    }
  };

  const typeValue = tab.redisType || "all";
  const noWrite = canWrite ? undefined : readOnlyText();
  const detailCount = detail && detail.total !== null ? itemCount(detail.type, detail.total) : null;
  const shownItems = detail && Array.isArray(detail.value) ? detail.value.length : 0;

  return (
    <div className="rk">
      <div className="rk-bar-top">
        <TextInput
          className="rk-pattern"
          value={pattern}
          onChange={(p) => {
            setPattern(p);
            updateTab(tab.id, { redisPattern: p });
          }}
          onEnter={() => void find({ pattern })}
          placeholder="session:*"
          aria-label={localized("key 模式", "Key pattern")}
          mono
        />
        <Select
          size="sm"
          value={typeValue}
          label={localized("类型", "Type")}
          options={[{ value: "all", label: localized("全部类型", "All types") }, ...KEY_TYPES.map((t) => ({ value: t, label: t.toUpperCase() }))]}
          onChange={(v) => {
            const type = v === "all" ? null : v;
            updateTab(tab.id, { redisType: type ?? "" });
            void find({ type });
          }}
        />
        {scan.scanning ? (
          <Button size="sm" variant="secondary" icon="stop" onClick={() => stopScan(host, gen)}>
            {localized("停止", "Stop")}
          </Button>
        ) : (
          <Button size="sm" icon="search" onClick={() => void find({ pattern })}>
            {localized("查找", "Find")}
          </Button>
        )}
        {scan.stopped && !scan.done && !scan.scanning && scan.q ? (
          <Button size="sm" variant="secondary" onClick={() => void scanInto(host, gen, scan.q!, scan.idx, false)}>
            {localized("继续扫描", "Continue scan")}
          </Button>
        ) : null}
        <Button
          size="sm"
          variant="ghost"
          onClick={() => {
            setPattern("*");
            updateTab(tab.id, { redisPattern: "*", redisType: "" });
            void find({ pattern: "*", type: null });
          }}
        >
          {localized("重置", "Reset")}
        </Button>
        <span className="sui-spacer" />
        <Button size="sm" variant="ghost" icon="plus" disabled={!canWrite} title={noWrite} onClick={openNewKey}>
          {localized("新增 key", "New key")}
        </Button>
        <Button size="sm" variant="ghost" disabled={!canWrite} title={noWrite ?? localized("按当前模式批量设 TTL 或删除", "Bulk set TTL or delete by the current pattern")} onClick={(e) => bulkMenu(e.currentTarget)}>
          {localized("批量操作", "Bulk actions")}
        </Button>
        <IconButton
          icon="refresh"
          size="sm"
          label={localized("刷新", "Refresh")}
          onClick={() => {
            if (scan.q) void scanInto(host, gen, scan.q, 0, true);
            else void find();
            if (sel) void readKey(sel);
          }}
        />
      </div>
      <div className="rk-scanline" data-testid="rk-scanline">
        <span>
          {localized("结果 {n} · 已扫描 {m} / {t}", "{n} found · scanned {m} / {t}", { n: formatNumber(fetched), m: formatNumber(scan.scanned), t: scan.total === null ? "…" : formatNumber(scan.total) })}
        </span>
        <span className="rk-hintline">{localized("SCAN 分批扫，随时可停；不会用 KEYS", "SCAN in batches, stop anytime; never uses KEYS")}</span>
      </div>
      <div className="rk-main">
        <div className="rk-list" ref={listRef} tabIndex={0} onKeyDown={onListKey} role="grid" aria-rowcount={page.length}>
          <div className="rk-row rk-head" role="row">
            <span className="rk-type">{localized("类型", "Type")}</span>
            <span className="rk-key">{localized("key", "Key")}</span>
            <span className="rk-ttl">TTL</span>
            <span className="rk-size">{localized("大小", "Size")}</span>
            <span className="rk-del" />
          </div>
          {page.length ? (
            <div className="rk-body" style={{ height: win.totalSize }}>
              {win.items.map(({ index, start }) => {
                const entry = page[index]!;
                return (
                  <div
                    key={entry.key}
                    role="row"
                    className={entry.key === sel ? "rk-row on" : "rk-row"}
                    style={{ transform: `translateY(${start}px)` }}
                    data-key={entry.key}
                    onClick={() => select(entry.key)}
                    onContextMenu={(e) => keyMenu(e, entry)}
                  >
                    <span className={`rk-type t-${entry.type}`}>{entry.type.toUpperCase()}</span>
                    <span className="rk-key" title={entry.key}>
                      {entry.key}
                    </span>
                    <span className="rk-ttl">{ttlShort(entry.ttl, entry.at, now)}</span>
                    <span className="rk-size">{entry.size === null ? "" : formatBytes(entry.size)}</span>
                    <span className="rk-del">
                      <IconButton
                        icon="trash"
                        size="sm"
                        label={noWrite ?? localized("删除（DEL）", "Delete (DEL)")}
                        disabled={!canWrite}
                        onClick={(e) => {
                          e.stopPropagation();
                          void deleteKey(entry.key);
                        }}
                      />
                    </span>
                  </div>
                );
              })}
            </div>
          ) : (
            <div className={scan.error ? "rk-empty err" : "rk-empty"} data-testid="rk-empty">
              {emptyText(scan, scan.q)}
            </div>
          )}
        </div>
        <div className="rk-detail">
          {!detail ? (
            <div className="empty slim">{localized("选择左侧的 key 查看值", "Select a key on the left to see its value")}</div>
          ) : !detail.type && detail.error ? (
            <div className="rk-miss">
              {detail.missing ? (
                <>
                  <p>{localized("key 不存在", "Key not found")}</p>
                  <Button
                    size="sm"
                    variant="secondary"
                    onClick={() => {
                      setScan(withoutKey(host.get(), detail.key));
                      select(null);
                    }}
                  >
                    {localized("从列表移除", "Remove from list")}
                  </Button>
                </>
              ) : (
                <>
                  <p>{localized("读取失败", "Couldn't read the key")}</p>
                  <pre className="res-error-msg">{detail.error}</pre>
                  <Button size="sm" variant="secondary" onClick={() => void readKey(detail.key)}>
                    {localized("重试", "Retry")}
                  </Button>
                </>
              )}
            </div>
          ) : !detail.type ? (
            <Spinner loading />
          ) : (
            <>
              <div className="rk-dhead">
                <span className={`rk-type t-${detail.type}`}>{detail.type.toUpperCase()}</span>
                <strong className="rk-dkey" title={detail.key}>
                  {detail.key}
                </strong>
                <button type="button" className="rk-chip" title={localized("点击设置过期时间（EXPIRE）", "Click to set expiry (EXPIRE)")} disabled={!canWrite} onClick={() => void setExpiry(detail.key, detail.ttl, detail.at)}>
                  TTL {ttlLong(detail.ttl, detail.at, now)}
                </button>
                {detail.size !== null ? <span className="rk-meta">{formatBytes(detail.size)}</span> : null}
                {detailCount ? <span className="rk-meta">{detailCount}</span> : null}
                <span className="sui-spacer" />
                <Button size="sm" variant="ghost" icon="copy" onClick={() => void copyWithToast(valueForCopy(detail.type, detail.value), () => localized("已复制值", "Value copied"))}>
                  {localized("复制值", "Copy value")}
                </Button>
                <Button
                  size="sm"
                  variant="secondary"
                  icon="rename"
                  disabled={!canWrite}
                  title={noWrite ?? (detail.type === "stream" ? localized("追加一条（XADD）", "Append an entry (XADD)") : undefined)}
                  onClick={() => setDialog({ kind: "edit", key: detail.key, draft: null })}
                >
                  {detail.type === "stream" ? localized("追加条目", "Append entry") : localized("编辑值", "Edit value")}
                </Button>
                <Button size="sm" variant="danger" icon="trash" disabled={!canWrite} title={noWrite ?? localized("删除（DEL）", "Delete (DEL)")} onClick={() => void deleteKey(detail.key)}>
                  {localized("删除", "Delete")}
                </Button>
              </div>
              <div className="rk-dbody">
                <ValueView detail={detail} />
                {detail.total !== null && detail.type !== "string" && shownItems < detail.total ? (
                  <Button size="sm" variant="ghost" disabled={detail.loading} onClick={() => void readKey(detail.key, true)}>
                    {localized("加载更多（已显示 {n} / {m}）", "Load more ({n} / {m} shown)", { n: formatNumber(shownItems), m: formatNumber(detail.total) })}
                  </Button>
                ) : null}
              </div>
            </>
          )}
        </div>
      </div>
      <div className="rk-foot">
        <span>
          db {db} · {keyCount(scan.total ?? fetched)} · {state}
          {scan.elapsed ? ` · ${formatNumber(Math.round(scan.elapsed))} ms` : ""}
          {scan.idx > 0 ? ` · ${localized("第 {n} 页", "Page {n}", { n: scan.idx + 1 })}` : ""}
        </span>
        <span className="sui-spacer" />
        <Button
          size="sm"
          variant="ghost"
          onClick={(e) =>
            contextMenu(
              e.currentTarget,
              PAGE_SIZES.map((n) => ({
                kind: "radio" as const,
                checked: n === pageSize,
                label: localized("每页 {n}", "{n} per page", { n }),
                action: () => {
                  setPageSize(n);
                  void find({ pageSize: n });
                },
              })),
            )
          }
        >
          {localized("每页 {n}", "{n} per page", { n: pageSize })}
        </Button>
        <Button size="sm" variant="ghost" disabled={scan.scanning || scan.idx === 0} onClick={() => previousPage(host)}>
          {localized("‹ 上一页", "‹ Previous")}
        </Button>
        <Button size="sm" variant="ghost" disabled={!hasNextPage(scan)} onClick={() => void nextPage(host, gen)}>
          {localized("下一页 ›", "Next ›")}
        </Button>
      </div>
      {dialog?.kind === "new" ? <NewKeyDialog env={env} conn={conn} db={db} draft={dialog.draft} onClose={() => setDialog(null)} onSubmit={(lines, draft) => void submitNew(lines, draft)} /> : null}
      {dialog?.kind === "edit" ? (
        <EditValueDialog
          env={env}
          conn={conn}
          db={db}
          keyName={dialog.key}
          draft={dialog.draft}
          major={major}
          onClose={() => setDialog(null)}
          onSubmit={(lines, draft) => void submitEdit(dialog.key, lines, draft)}
          onTooLarge={(n, unit) => {
            setDialog(null);
            toast(
              "warn",
              () => unit === "items"
                ? localized("值太大（{n} 项），请在「命令行」里用命令修改", "The value is too large ({n} items); change it with commands in CLI", { n: formatNumber(n) })
                : localized("值太大（{n}），请在「命令行」里用命令修改", "The value is too large ({n}); change it with commands in CLI", { n: formatBytes(n) }),
            );
          }}
        />
      ) : null}
      {dialog?.kind === "bulk" ? <BulkKeysDialog env={env} conn={conn} db={db} state={dialog.state} onClose={() => setDialog(null)} onSubmit={(lines, state) => void submitBulk(lines, state)} /> : null}
    </div>
  );
}
