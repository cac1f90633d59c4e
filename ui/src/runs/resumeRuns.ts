// A page loaded again (its web process ended and the window reloaded it) asks the core for the
// runs its tabs had started: one still going shows Running with Stop and gets its answer in its
// tab; one that ended meanwhile shows its answer with a line that it came while the view was
// reloading; a write that was waiting for its confirmation is asked again. What the core had to
// stop, or could not give back, because this page has no tab for it is said in a toast.

import { rpcCall } from "../client";
import { formatNumber } from "../i18n/format";
import { localized } from "../i18n/lang";
import { toast } from "../kit";
import { appStore } from "../state/appStore";
import { activateTab, tabStore } from "../tabs/tabStore";
import { findConn } from "../tabs/tree";
import { affectedTotal, followTabRun, runState, runWithConfirm, type RunReply } from "./statementRun";

/** A run the core kept for one of this page's tabs. */
export interface KeptRun {
  tabId: string;
  runId: string;
  connId: string;
  db: string | null;
  stmt: string;
  autoLimit: boolean;
  running: boolean;
  elapsedMs: number;
}

/** A run of a tab this page does not have: stopped on the server when it was still going. */
export interface StoppedRun {
  tabId: string;
  stmt: string;
  running: boolean;
}

interface Resumed {
  runs: KeptRun[];
  stopped: StoppedRun[];
}

const shortStatement = (stmt: string) => {
  const line = stmt.replace(/\s+/g, " ").trim();
  return line.length > 80 ? `${line.slice(0, 79)}…` : line;
};

export function sayStopped(run: StoppedRun): void {
  const stmt = shortStatement(run.stmt);
  // Work the person asked for that did not happen: said as long as a failure is.
  toast(run.running ? "error" : "warn", () =>
    run.running
      ? localized("页面重新载入后没有它的标签，已在服务器上停止：{stmt}", "Stopped on the server, as its tab was gone after the view reloaded: {stmt}", { stmt })
      : localized("页面重新载入期间执行完毕，但它的标签已经不在了：{stmt}", "Finished while the view was reloading, but its tab is gone: {stmt}", { stmt }),
  );
}

// The run as `runWithConfirm` goes on with it: its kept answer first, a confirmation asked again.
function keptRequest(run: KeptRun, onPhase?: (phase: "confirm" | "run") => void) {
  const { tabId } = run;
  return runWithConfirm(
    {
      tabId,
      connId: run.connId,
      db: run.db,
      stmt: run.stmt,
      autoLimit: run.autoLimit,
      onPhase: (phase) => {
        if (phase === "confirm") activateTab(tabId);
        onPhase?.(phase);
      },
    },
    { runId: run.runId, answer: rpcCall<RunReply>("runs.wait", { tabId, runId: run.runId }) },
  );
}

/** Follows one kept run in its tab's results. */
function followKept(run: KeptRun): Promise<void> {
  return followTabRun(run.tabId, {
    stmt: run.stmt,
    startedAt: Date.now() - run.elapsedMs,
    finishedAway: !run.running,
    answer: (onPhase) => keptRequest(run, onPhase),
  });
}

/** A MongoDB tab shows its statements in its own browser: the outcome is said in a toast. */
async function followKeptInToast(run: KeptRun): Promise<void> {
  const stmt = shortStatement(run.stmt);
  try {
    const reply = await keptRequest(run);
    if (!reply) return;
    const n = affectedTotal(reply);
    if (!reply.results.some((r) => r.write)) toast("ok", () => localized("页面重新载入时它正在执行，已经完成：{stmt}", "It was running while the view reloaded, and has finished: {stmt}", { stmt }));
    else toast("ok", () => localized("页面重新载入时它正在执行，已经完成，影响 {n} 个文档：{stmt}", n === 1 ? "It was running while the view reloaded, and has finished ({n} document affected): {stmt}" : "It was running while the view reloaded, and has finished ({n} documents affected): {stmt}", { n: formatNumber(n), stmt }));
  } catch (error) {
    toast("error", error instanceof Error ? error.message : String(error));
  }
}

const showsResults = (run: KeptRun) => findConn(appStore.get().tree, run.connId)?.conn.kind !== "mongo";

/**
 * Asks the core for the runs of the loaded tabs and shows each in its tab. Runs that ended are
 * taken one after another, so that two writes waiting for confirmation are asked one at a time.
 */
export async function resumeRuns(): Promise<void> {
  const { tabs } = tabStore.get();
  let resumed: Resumed;
  try {
    resumed = await rpcCall<Resumed>("runs.resume", { tabIds: tabs.map((t) => t.id) });
  } catch (error) {
    // Nothing to pick up (a core without kept runs, a tablet's link down): the tabs work as ever.
    console.warn("runs.resume", error);
    return;
  }
  resumed.stopped.forEach(sayStopped);
  // A tab whose run this page follows already (a workspace switched back to) keeps following it.
  const fresh = resumed.runs.filter((run) => !runState(run.tabId).running);
  const follow = (run: KeptRun) => (showsResults(run) ? followKept(run) : followKeptInToast(run));
  fresh.filter((run) => run.running).forEach((run) => void follow(run));
  for (const run of fresh.filter((r) => !r.running)) await follow(run);
}
