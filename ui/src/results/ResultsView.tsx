// What the last run of a tab produced, under its editor: progress, the wait for a confirmation,
// the error, a query plan, or the results one statement at a time in the views that suit them.

import { askAboutData, fixWithAgent } from "../agent/conversation";
import { isApplePlatform, isEnglish, localized } from "../i18n/lang";
import { formatNumber } from "../i18n/format";
import { pageMode } from "../client";
import { Button, contextMenu, copyWithToast, FoldingSegmented, Icon, Kbd, Pill, Segmented, Spinner, useNow } from "../kit";
import type { EnvNode } from "../state/types";
import { runTab, runState, updateStatus, INITIAL_RUN, type RunState, type StatementResult } from "../runs/statementRun";
import { setTabValue, useTabValue } from "../tabs/tabValues";
import type { Tab } from "../tabs/tabStore";
import { DOCUMENT_STYLE, PLAIN_JSON } from "./cellText";
import { exportResult } from "./exportResult";
import { Grid } from "./Grid";
import { JsonView } from "./JsonView";
import { truncationTip } from "./truncationText";
import { chosenView, copyTsvText, countText, exportStatement, jsonRows, rawText, resultCount, resultViews, viewLabel, type ResultView } from "./resultViews";

export const JSON_VIEW_ROWS = 2000;

const replyKeys = new WeakMap<object, number>();
let replySeq = 0;

/** A key per reply object, so the grid is built afresh for every new answer. */
function replyKey(reply: object | null): number {
  if (!reply) return 0;
  let key = replyKeys.get(reply);
  if (key === undefined) replyKeys.set(reply, (key = ++replySeq));
  return key;
}

export interface ResultsViewProps {
  tab: Tab;
  env: EnvNode;
  canExport: boolean;
  kind: string;
}

function ErrorBox({ tab, env, state }: { tab: Tab; env: EnvNode; state: RunState }) {
  const error = state.error!;
  const title =
    error.code === "read_only"
      ? localized("只读权限，写语句被拦下", "Read-only access: write statement blocked")
      : error.code === "forbidden"
        ? localized("没有权限", "Permission denied")
        : localized("执行出错", "Statement failed");
  const aiOff = env.aiPolicy === "off";
  return (
    <div className="res-error" role="alert">
      <div className="res-error-title">
        <Icon name="warn" size={14} /> {title}
      </div>
      <pre className="res-error-msg">
        <span className="res-error-code">{error.code}</span> {error.message}
      </pre>
      {error.code === "read_only" ? (
        <p className="res-hint">
          {localized(
            "你在 {env} 只有只读权限。写操作需要 Admin 在「角色 × 环境」里给你读写权限。",
            'You have read-only access to {env}. To write, an Admin needs to grant you read-write in "Roles × environments".',
            { env: env.name },
          )}
        </p>
      ) : null}
      <div className="res-actions">
        {error.code !== "read_only" && error.code !== "forbidden" ? (
          <Button
            size="sm"
            variant="secondary"
            icon="agent"
            disabled={aiOff}
            title={aiOff ? localized("这个环境的 AI 策略是「关闭」", 'This environment\'s AI policy is "Off"') : localized("把报错和语句交给 Agent", "Send the error and statement to the Agent")}
            onClick={() => void fixWithAgent(tab.id, error.statement || state.stmt, error.message)}
          >
            {localized("让 Agent 修", "Fix with Agent")}
          </Button>
        ) : null}
        <Button size="sm" variant="ghost" onClick={() => void copyWithToast(`${error.code}: ${error.message}`, () => localized("已复制报错", "Error copied"))}>
          {localized("复制报错", "Copy error")}
        </Button>
      </div>
    </div>
  );
}

/** How long the run on its way has been running, counted up while it runs. */
function RunningFor({ since }: { since: number | null }) {
  const now = useNow(100, since !== null);
  if (since === null) return null;
  const seconds = Math.max(0, now - since) / 1000;
  return <span className="res-elapsed">{localized("{s} 秒", "{s} s", { s: seconds.toLocaleString(isEnglish() ? "en-US" : "zh-CN", { minimumFractionDigits: 1, maximumFractionDigits: 1 }) })}</span>;
}

function FinishedAway() {
  return <p className="res-note res-away">{localized("这条语句在页面重新载入期间执行完毕。", "This statement finished while the view was reloading.")}</p>;
}

function Idle() {
  if (pageMode.isRemote)
    return (
      <div className="empty slim">
        {localized("点「运行」执行编辑器里的语句（有选中时只跑选中的部分），或者让 AI 编辑器帮你写。", "Tap Run to run the statement in the editor (only the selection, if any), or ask the AI Editor to write one.")}
      </div>
    );
  const keys = (
    <>
      <Kbd>{isApplePlatform() ? "⌘" : "Ctrl"}</Kbd>
      <Kbd>↵</Kbd>
    </>
  );
  // One paragraph, so the keys flow inside the sentence instead of each taking a line.
  return (
    <div className="empty slim">
      <p className="res-hint-run">
        {localized("按 ", "Press ")}
        {keys}
        {localized(" 运行编辑器里的语句（有选中时只跑选中的部分），或者让 AI 编辑器帮你写。", " to run the statement in the editor (only the selection, if any), or ask the AI Editor to write one.")}
      </p>
    </div>
  );
}

function Body({ result, view, kind, account }: { result: StatementResult; view: ResultView; kind: string; account?: string }) {
  if (result.write && !result.columns?.length) {
    const n = result.affected ?? 0;
    return (
      <div className="res-done">
        <div>
          {localized("已执行 · 影响 {n} 行", n === 1 ? "Done · {n} row affected" : "Done · {n} rows affected", { n: formatNumber(n) })}
          {" · "}
          {account === "write" ? localized("用读写账号", "read-write account") : localized("用只读账号", "read-only account")}
        </div>
        <pre className="res-stmt">{result.statement}</pre>
      </div>
    );
  }
  if (view === "grid") return <Grid columns={result.columns ?? []} rows={result.rows ?? []} sortMode="local" />;
  if (view === "response") return <JsonView value={result.docs?.[0]} />;
  if (view === "json") {
    const rows = jsonRows(result);
    return (
      <div className="res-json">
        {rows.length > JSON_VIEW_ROWS ? (
          <p className="res-note">{localized("JSON 视图只显示前 2,000 行，完整数据请切到表格或导出。", "The JSON view shows only the first 2,000 rows. Switch to Table or export for the full data.")}</p>
        ) : null}
        <JsonView value={rows.slice(0, JSON_VIEW_ROWS)} options={kind === "mongo" ? DOCUMENT_STYLE : PLAIN_JSON} />
      </div>
    );
  }
  return <pre className="res-raw">{rawText(result)}</pre>;
}

function askTitle(env: EnvNode): string {
  if (env.aiPolicy === "schema") return localized("{env} 的 AI 策略是「仅结构」：不能把数据交给 Agent", '{env} AI policy is "Schema only": data can\'t be shared with the Agent', { env: env.name });
  if (env.aiPolicy === "off") return localized("{env} 的 AI 策略是「关闭」", '{env} AI policy is "Off"', { env: env.name });
  return localized("把结果前 50 行交给 Agent 作为上下文", "Give the Agent the first 50 rows as context");
}

export function ResultsView({ tab, env, canExport, kind }: ResultsViewProps) {
  const [state] = useTabValue<RunState>(tab.id, "res", INITIAL_RUN);
  const setRun = (patch: Partial<RunState>) => {
    setTabValue<RunState>(tab.id, "res", { ...runState(tab.id), ...patch });
    updateStatus(tab.id);
  };
  const header = (extra: React.ReactNode) => (
    <div className="res-head">
      <strong className="res-title">{localized("结果", "Results")}</strong>
      {extra}
    </div>
  );

  // An answer to another statement than the one on its way is not shown as this run's.
  if (state.running && !state.explain && (!state.resp || state.stmt !== state.pending))
    return (
      <div className="res-wrap">
        {header(
          state.confirming ? (
            <span className="res-meta">{localized("等待确认写操作…", "Waiting for write confirmation…")}</span>
          ) : (
            <span className="res-meta">
              <Spinner /> {localized("运行中…", "Running…")} <RunningFor since={state.startedAt} />
            </span>
          ),
        )}
      </div>
    );
  if (state.error)
    return (
      <div className="res-wrap">
        {header(<span className="res-meta bad">{localized("出错", "Error")}</span>)}
        {state.reloaded ? <FinishedAway /> : null}
        <ErrorBox tab={tab} env={env} state={state} />
      </div>
    );
  if (state.explain) {
    const plan = state.explain;
    return (
      <div className="res-wrap">
        <div className="res-head">
          <strong>{localized("执行计划", "Query plan")}</strong>
          <span className="res-meta">{formatNumber(plan.elapsedMs ?? 0)} ms</span>
          <span className="sui-spacer" />
          {state.resp ? (
            <Button size="sm" variant="ghost" onClick={() => setRun({ explain: null })}>
              {localized("返回结果", "Back to results")}
            </Button>
          ) : null}
        </div>
        <div className="res-body">
          {/* PostgreSQL's plan comes as one JSON text in one cell, read into a document too:
              the document is what can be read. */}
          {plan.docs?.length ? <JsonView value={plan.docs[0]} /> : plan.columns?.length ? <Grid columns={plan.columns} rows={plan.rows ?? []} /> : <pre className="res-raw">{plan.text ?? ""}</pre>}
        </div>
      </div>
    );
  }
  const results = state.resp?.results ?? [];
  if (state.cancelled && !results.length)
    return (
      <div className="res-wrap">
        {header(<span className="res-meta">{state.stoppedMs === null ? localized("已取消", "Canceled") : localized("已取消 · 运行了 {ms} ms", "Canceled · ran {ms} ms", { ms: formatNumber(state.stoppedMs) })}</span>)}
        <div className="empty slim">{localized("已取消。", "Canceled.")}</div>
      </div>
    );
  if (!results.length)
    return (
      <div className="res-wrap">
        <Idle />
      </div>
    );
  const idx = Math.min(state.idx, results.length - 1);
  const result = results[idx]!;
  const views = resultViews(result);
  const view = chosenView(result, state.view);
  const count = resultCount(result);
  const exportable = canExport && !result.write && (result.columns?.length ?? 0) > 0;
  const stmt = exportStatement(state.stmt, results, idx);
  const openExport = (anchor: HTMLElement) =>
    contextMenu(anchor, [
      { label: localized("导出 CSV", "Export CSV"), action: () => void exportResult(tab, stmt, "csv") },
      { label: localized("导出 JSON", "Export JSON"), action: () => void exportResult(tab, stmt, "json") },
      { kind: "sep" },
      {
        label: localized("复制为 TSV", "Copy as TSV"),
        sub: localized("{n} 行", count === 1 ? "{n} row" : "{n} rows", { n: formatNumber(count) }),
        action: () => void copyWithToast(copyTsvText(result)),
      },
    ]);
  return (
    <div className="res-wrap">
      <div className="res-head">
        <div className="res-info">
          {results.length > 1 ? (
            <FoldingSegmented
              className="res-tabs"
              label={localized("结果", "Results")}
              value={String(idx)}
              onChange={(v) => setRun({ idx: Number(v), view: null })}
              options={results.map((r, i) => ({
                value: String(i),
                title: r.statement,
                label: localized("结果 {n}", "Result {n}", { n: i + 1 }) + (r.write ? localized(" ·写", " · write") : ""),
              }))}
            />
          ) : (
            <strong className="res-title">{localized("结果", "Results")}</strong>
          )}
          {/* Each figure shows whole or not at all: a narrow head drops the time (the status line
              keeps it), never half of it. */}
          <span className="res-meta">
            <span className="res-count">{countText(result, kind)}</span>
            <span className="res-time">· {formatNumber(result.elapsedMs ?? 0)} ms</span>
            {state.running ? (
              state.confirming ? (
                <span className="res-time">{localized("等待确认写操作…", "Waiting for write confirmation…")}</span>
              ) : (
                <span className="res-time">
                  <Spinner /> <RunningFor since={state.startedAt} />
                </span>
              )
            ) : null}
          </span>
          {result.truncated ? (
            <span className="res-tag" title={truncationTip(count, exportable)}>
              <Pill tone="warning">{localized("已截断", "Truncated")}</Pill>
            </span>
          ) : null}
          {/* Per statement: in a run of several, one with its own LIMIT got none added. */}
          {result.limited && !result.write ? (
            <span className="res-tag" title={localized("设置 → 你 → 查询：没有 LIMIT 的 SELECT 自动补上", "Settings → You → Queries: a SELECT without LIMIT gets one added")}>
              <Pill>{localized("已自动加 LIMIT {n}", "Auto LIMIT {n}", { n: result.limited })}</Pill>
            </span>
          ) : null}
        </div>
        <div className="res-tools">
          <Button size="sm" variant="ghost" icon="refresh" title={localized("重新运行", "Run again")} disabled={state.running} onClick={() => void runTab(tab.id, state.stmt)}>
            <span className="res-label">{localized("重新运行", "Run again")}</span>
          </Button>
          {!result.write ? (
            <Button
              size="sm"
              variant="ghost"
              icon="agent"
              disabled={env.aiPolicy !== "full" || count === 0}
              title={askTitle(env)}
              onClick={() => askAboutData(tab.id, (result.columns ?? []).map((c) => c.name), result.rows ?? [])}
            >
              <span className="res-label">{localized("问问这批数据", "Ask about this data")}</span>
            </Button>
          ) : null}
          {views.length > 1 ? <Segmented label={localized("视图", "View")} value={view} onChange={(v) => setRun({ view: v })} options={views.map((v) => ({ value: v, label: viewLabel(v) }))} /> : null}
          {exportable ? (
            <Button size="sm" variant="secondary" icon="download" className="res-export" title={localized("导出", "Export")} onClick={(e) => openExport(e.currentTarget)}>
              <span className="res-label">{localized("导出", "Export")}</span>
            </Button>
          ) : null}
        </div>
      </div>
      {state.reloaded ? <FinishedAway /> : null}
      <div className="res-body" key={`${replyKey(state.resp)}:${idx}`}>
        <Body result={result} view={view} kind={kind} account={state.resp?.account} />
      </div>
    </div>
  );
}
