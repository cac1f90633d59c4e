// Statement runs: "run" with the confirmation loop for writes, the per-tab result state and
// status line, explain, cancel, formatting of the tab's editor and inserting statements. The core
// keeps each tab's run until the page says it has the answer, so that a page loaded again picks
// it up (resumeRuns.ts).

import { CallError, rpcCall } from "../client";
import { formatNumber } from "../i18n/format";
import { localized } from "../i18n/lang";
import { toast } from "../kit";
import { appStore } from "../state/appStore";
import { announceSchemaChange, requestMongoRun } from "../tabs/signals";
import { requestAiTitle, tabStore, updateTab } from "../tabs/tabStore";
import { setStatus, setTabValue, tabValue } from "../tabs/tabValues";
import { findConn } from "../tabs/tree";
import { askConfirmation } from "./ConfirmDialog";
import type { ConfirmData } from "./confirmTexts";
import { formatEsRequests } from "./esFormat";
import { invalidate, refreshDatabases } from "./sessions";
import { formatSql } from "./sqlFormat";

export interface Column {
  name: string;
  typeName?: string | null;
}

export interface StatementResult {
  statement?: string;
  columns?: Column[];
  rows?: unknown[][];
  /** Documents of MongoDB and Elasticsearch results; the core sends null for the others. */
  docs?: unknown[] | null;
  text?: string | null;
  write?: boolean;
  affected?: number | null;
  truncated?: boolean;
  elapsedMs?: number;
  /** Rows of the automatic LIMIT the core added to this statement; null when it added none. */
  limited?: number | null;
}

export interface RunReply {
  results: StatementResult[];
  account?: "read" | "write";
  limited?: number | null;
  historyId?: string;
  elapsedMs?: number;
}

export interface RunError {
  code: string;
  message: string;
  statement?: string;
  /** Where in the run's text the server found the fault, for the editor to mark. */
  at?: { text: string; line: number; column: number };
}

export interface RunState {
  running: boolean;
  confirming: boolean;
  resp: RunReply | null;
  idx: number;
  error: RunError | null;
  cancelled: boolean;
  view: string | null;
  explain: StatementResult | null;
  stmt: string;
  /** The statement of the run on its way, so an older answer is never shown as its own. */
  pending: string;
  /** When the run on its way started (ms since the epoch), for the time it has been running. */
  startedAt: number | null;
  /** How long a stopped run ran before Stop. */
  stoppedMs: number | null;
  /** The answer shown came while the view was reloading, and this page picked it up. */
  reloaded: boolean;
}

export const INITIAL_RUN: RunState = {
  running: false,
  confirming: false,
  resp: null,
  idx: 0,
  error: null,
  cancelled: false,
  view: null,
  explain: null,
  stmt: "",
  pending: "",
  startedAt: null,
  stoppedMs: null,
  reloaded: false,
};

export interface RunRequest {
  tabId?: string;
  connId: string;
  db: string | null;
  stmt: string;
  autoLimit?: boolean;
  title?: string;
  note?: string;
  onPhase?: (phase: "confirm" | "run") => void;
}

const STRUCTURE = /\b(dropDatabase|createCollection|createView|renameCollection|drop|create|rename|alter|truncate)\b|^\s*(DROP|CREATE|ALTER|RENAME|TRUNCATE)\b|^\s*(PUT|DELETE)\s+\/?[^/_\s]+\/?\s*$/im;
const DATABASES = /\b(dropDatabase|createCollection|createView)\b|^\s*(DROP|CREATE)\s+(DATABASE|SCHEMA)\b/im;

export const changesStructure = (stmt: string) => STRUCTURE.test(stmt);
export const changesDatabases = (stmt: string) => DATABASES.test(stmt);

export function runState(tabId: string): RunState {
  return tabValue<RunState>(tabId, "res") ?? INITIAL_RUN;
}

function patchRun(tabId: string, patch: Partial<RunState>): void {
  setTabValue<RunState>(tabId, "res", (old) => ({ ...(old ?? INITIAL_RUN), ...patch }));
}

function afterWrites(req: RunRequest, reply: RunReply): void {
  if (!reply.results?.some((r) => r.write)) return;
  invalidate(req.connId, req.db);
  const schema = changesStructure(req.stmt);
  if (schema) {
    invalidate(req.connId);
    if (changesDatabases(req.stmt)) void refreshDatabases(req.connId);
  }
  announceSchemaChange(req.connId, req.db, schema);
}

/** A name for one "run", so that the page can tell the core which answer it has. */
function newRunId(): string {
  return `r${Date.now().toString(36)}${Math.random().toString(36).slice(2, 8)}`;
}

// The core keeps a tab's run until the page says it has the answer (a page loaded again asks for
// what it never got); a failed word only leaves the answer kept a while longer.
function answerTaken(tabId: string | undefined, runId: string): void {
  if (tabId) rpcCall("runs.taken", { tabId, runId }).catch(() => undefined);
}

/** A "run" on its way, or its kept answer after a reload: the name it goes by and its answer. */
export interface RunCall {
  runId: string;
  answer: Promise<RunReply>;
}

function runCall(params: Record<string, unknown>): RunCall {
  const runId = newRunId();
  return { runId, answer: rpcCall<RunReply>("run", { ...params, runId }) };
}

async function confirmedAnswer(req: RunRequest, params: Record<string, unknown>, first: RunCall): Promise<RunReply | null> {
  let call = first;
  for (;;) {
    try {
      const reply = await call.answer;
      answerTaken(req.tabId, call.runId);
      return reply;
    } catch (error) {
      // A write waiting for its confirmation stays kept: a reload asks for it again.
      if (!(error instanceof CallError) || error.code !== "needs_confirm") {
        answerTaken(req.tabId, call.runId);
        throw error;
      }
      req.onPhase?.("confirm");
      const found = findConn(appStore.get().tree, req.connId);
      const answer = await askConfirmation({
        data: (error.data ?? {}) as ConfirmData,
        title: req.title,
        note: req.note,
        connName: found?.conn.name ?? req.connId,
        connId: req.connId,
        kind: found?.conn.kind ?? "",
        db: req.db,
        writeUser: found?.conn.writeUser ?? null,
      });
      if (!answer) {
        answerTaken(req.tabId, call.runId);
        return null;
      }
      req.onPhase?.("run");
      call = runCall({ ...params, confirm: answer });
    }
  }
}

function runParams(req: RunRequest): Record<string, unknown> {
  const autoLimit = req.autoLimit ?? appStore.get().app?.prefs?.autoLimit?.on ?? true;
  return { tabId: req.tabId ?? null, connId: req.connId, db: req.db, stmt: req.stmt, autoLimit };
}

/**
 * Runs a statement, or follows one already under way (`from`: its kept answer after a reload);
 * writes that need it are confirmed in the dialog. Null: the user cancelled.
 */
export async function runWithConfirm(req: RunRequest, from?: RunCall): Promise<RunReply | null> {
  const params = runParams(req);
  const reply = await confirmedAnswer(req, params, from ?? runCall(params));
  if (reply) afterWrites(req, reply);
  return reply;
}

export function affectedTotal(reply: RunReply): number {
  return reply.results.reduce((n, r) => n + (r.affected ?? 0), 0);
}

/** Runs a write built by a dialog or browser and toasts the outcome; null when nothing ran. */
export async function runWriteAndToast(req: Omit<RunRequest, "autoLimit">): Promise<RunReply | null> {
  try {
    const reply = await runWithConfirm({ ...req, autoLimit: false });
    if (!reply) return null;
    const n = affectedTotal(reply);
    toast("ok", () => (n > 0 ? localized("已执行 · 影响 {n} 行", n === 1 ? "Done · {n} row affected" : "Done · {n} rows affected", { n: formatNumber(n) }) : localized("已执行", "Done")));
    return reply;
  } catch (error) {
    toast("error", error instanceof Error ? error.message : String(error));
    return null;
  }
}

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

export function statusItems(state: RunState): string[] {
  if (state.running) return [state.confirming ? localized("等待确认…", "Waiting for confirmation…") : localized("运行中…", "Running…")];
  if (state.error) return [localized("出错", "Error")];
  if (state.cancelled) return [localized("已取消", "Canceled"), ...(state.stoppedMs === null ? [] : [`${formatNumber(state.stoppedMs)} ms`])];
  const results = state.resp?.results;
  if (!results?.length) return [];
  const r = results[Math.min(state.idx, results.length - 1)]!;
  let count: string;
  if (r.write) {
    const n = r.affected ?? 0;
    count = localized("影响 {n} 行", plural(n, "{n} row affected", "{n} rows affected"), { n: formatNumber(n) });
  } else {
    const n = r.columns?.length ? (r.rows?.length ?? 0) : (r.docs?.length ?? 0);
    count = localized("{n} 行", plural(n, "{n} row", "{n} rows"), { n: formatNumber(n) });
  }
  return [count, `${formatNumber(r.elapsedMs ?? 0)} ms`];
}

export function updateStatus(tabId: string): void {
  const state = runState(tabId);
  setStatus(tabId, { items: () => statusItems(runState(tabId)), account: state.resp?.account ?? null });
}

/** The statement Mod-Enter or the run button runs: the given text, else the selection, else all. */
export function statementToRun(given: string | undefined, selection: string | undefined, editor: string): string {
  if (given !== undefined) return given.trim();
  if (selection && selection.trim()) return selection.trim();
  return editor.trim();
}

export function firstShownResult(results: StatementResult[]): number {
  const at = results.findIndex((r) => (r.columns?.length ?? 0) > 0 || r.docs != null || r.text != null);
  return at < 0 ? 0 : at;
}

/** A run's failure as the tab keeps it; the server's place of the fault is one in `statement`, the text that ran. */
export function asRunError(error: unknown, statement: string): RunError {
  if (error instanceof CallError) {
    const data = error.data as { statement?: unknown; line?: unknown; column?: unknown } | undefined;
    const stmt = typeof data?.statement === "string" ? data.statement : statement;
    const placed = typeof data?.line === "number" && typeof data?.column === "number";
    return { code: error.code, message: error.message, statement: stmt, ...(placed ? { at: { text: statement, line: data.line as number, column: data.column as number } } : {}) };
  }
  return { code: "internal", message: error instanceof Error ? error.message : String(error), statement };
}

// The latest run (or explain) of each tab: an answer to an earlier one, cancelled or replaced,
// arrives too late to show and is dropped.
const latestRun = new Map<string, number>();
let runCount = 0;

function startRun(tabId: string): number {
  latestRun.set(tabId, ++runCount);
  return runCount;
}

const isLatest = (tabId: string, run: number) => latestRun.get(tabId) === run;

function tabOf(tabId: string) {
  return tabStore.get().tabs.find((t) => t.id === tabId) ?? null;
}

/** How a tab's run comes to be: the person ran it now, or a reloaded page picked it up again. */
export interface TabRun {
  stmt: string;
  startedAt: number;
  /** The answer was ready before this page asked: the view reloaded while it ran. */
  finishedAway?: boolean;
  /** Follows the run with confirmation (for `runWithConfirm`), given the tab's phase callback. */
  answer: (onPhase: (phase: "confirm" | "run") => void) => Promise<RunReply | null>;
}

/** Shows a run in its tab from its start to its answer, error or stop. */
export async function followTabRun(tabId: string, how: TabRun): Promise<void> {
  const { stmt } = how;
  const run = startRun(tabId);
  patchRun(tabId, { running: true, confirming: false, error: null, explain: null, cancelled: false, reloaded: false, pending: stmt, startedAt: how.startedAt, stoppedMs: null });
  updateStatus(tabId);
  let away = how.finishedAway ?? false;
  try {
    const reply = await how.answer((phase) => {
      if (!isLatest(tabId, run)) return;
      // The time runs from the confirmation on: the dialog's open time is nobody's run.
      away = false;
      patchRun(tabId, phase === "confirm" ? { confirming: true } : { confirming: false, startedAt: Date.now() });
      updateStatus(tabId);
    });
    if (!isLatest(tabId, run)) return;
    if (!reply) patchRun(tabId, { running: false, confirming: false, startedAt: null });
    else {
      patchRun(tabId, { running: false, confirming: false, resp: reply, idx: firstShownResult(reply.results ?? []), view: null, stmt, startedAt: null, reloaded: away });
      void requestAiTitle(tabId, stmt);
    }
  } catch (error) {
    if (!isLatest(tabId, run)) return;
    const failure = asRunError(error, stmt);
    if (failure.code === "cancelled") setTabValue<RunState>(tabId, "res", (old) => stoppedRun(old ?? INITIAL_RUN, Date.now()));
    else patchRun(tabId, { running: false, confirming: false, error: failure, startedAt: null, reloaded: away });
  }
  updateStatus(tabId);
}

export async function runTab(tabId: string, text?: string): Promise<void> {
  const tab = tabOf(tabId);
  if (!tab) return;
  const stmt = statementToRun(text, tabValue<string>(tabId, "sel"), tab.editor);
  if (!stmt || runState(tabId).running) return;
  await followTabRun(tabId, {
    stmt,
    startedAt: Date.now(),
    answer: (onPhase) => runWithConfirm({ tabId, connId: tab.connId, db: tab.db, stmt, onPhase }),
  });
}

export async function explainTab(tabId: string): Promise<void> {
  const tab = tabOf(tabId);
  if (!tab) return;
  const stmt = statementToRun(undefined, tabValue<string>(tabId, "sel"), tab.editor);
  if (!stmt || runState(tabId).running) return;
  const run = startRun(tabId);
  patchRun(tabId, { running: true, error: null, cancelled: false, reloaded: false, pending: stmt, startedAt: Date.now(), stoppedMs: null });
  updateStatus(tabId);
  try {
    const plan = await rpcCall<StatementResult>("explain", { tabId, connId: tab.connId, db: tab.db, stmt });
    if (!isLatest(tabId, run)) return;
    patchRun(tabId, { running: false, explain: plan, startedAt: null });
  } catch (error) {
    if (!isLatest(tabId, run)) return;
    patchRun(tabId, { running: false, error: asRunError(error, stmt), startedAt: null });
  }
  updateStatus(tabId);
}

/** What a tab shows once its run is stopped: the stop and how long it ran, no older answer. */
export function stoppedRun(state: RunState, now: number): RunState {
  return {
    ...state,
    running: false,
    confirming: false,
    cancelled: true,
    resp: null,
    idx: 0,
    view: null,
    explain: null,
    stmt: state.pending || state.stmt,
    stoppedMs: state.startedAt === null ? null : Math.max(0, now - state.startedAt),
    startedAt: null,
    reloaded: false,
  };
}

export function cancelTab(tabId: string): void {
  // Whatever the cancelled run still answers belongs to no run shown any more.
  startRun(tabId);
  rpcCall("cancel", { tabId }).catch(() => undefined);
  setTabValue<RunState>(tabId, "res", (old) => stoppedRun(old ?? INITIAL_RUN, Date.now()));
  updateStatus(tabId);
}

export function formattedEditor(kind: string, text: string): string {
  if (kind === "elastic") return formatEsRequests(text);
  if (kind === "mysql" || kind === "postgres") return formatSql(text, kind);
  return text;
}

export function formatTab(tabId: string): void {
  const tab = tabOf(tabId);
  const kind = tab ? findConn(appStore.get().tree, tab.connId)?.conn.kind : undefined;
  if (!tab || !kind) return;
  const next = formattedEditor(kind, tab.editor);
  if (next !== tab.editor) updateTab(tabId, { editor: next });
}

export function insertStatement(tabId: string, text: string): void {
  const tab = tabOf(tabId);
  const kind = tab ? findConn(appStore.get().tree, tab.connId)?.conn.kind : undefined;
  updateTab(tabId, { editor: text, mode: "query", ...(kind === "redis" || kind === "elastic" ? { view: "cli" as const } : {}) });
  setTabValue(tabId, "sel", "");
}

export function insertAndRun(tabId: string, text: string): void {
  insertStatement(tabId, text);
  const tab = tabOf(tabId);
  const kind = tab ? findConn(appStore.get().tree, tab.connId)?.conn.kind : undefined;
  if (kind === "mongo") requestMongoRun(tabId, text);
  else void runTab(tabId, text);
}
