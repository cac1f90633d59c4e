// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";

type Answer = (method: string, params: Record<string, unknown>) => Promise<unknown>;
type Settle = { resolve: (value: unknown) => void; reject: (error: unknown) => void };
const calls: { method: string; params: Record<string, unknown> }[] = [];
let answer: Answer = async () => ({});
const handlers = new Map<string, (payload: unknown) => void>();

vi.mock("../client", async () => {
  const errors = await import("../client/errors");
  return {
    CallError: errors.CallError,
    rpcCall: (method: string, params: Record<string, unknown> = {}) => {
      calls.push({ method, params });
      return answer(method, params).catch((e: unknown) => Promise.reject(errors.toCallError(e)));
    },
    onCoreEvent: (name: string, handler: (payload: unknown) => void) => {
      handlers.set(name, handler);
      return () => handlers.delete(name);
    },
    pageMode: { isRemote: false, isMock: false },
  };
});

import { setLanguage } from "../i18n/lang";
import { appStore } from "../state/appStore";
import type { Tree } from "../state/types";
import { tabStore } from "../tabs/tabStore";
import { dropTabValues, statusTexts, tabValue, type TabStatus } from "../tabs/tabValues";
import { confirmState } from "./ConfirmDialog";
import { canConfirm, estimateLine } from "./confirmTexts";
import { formatEsRequests } from "./esFormat";
import { liveStates, openSession, resetSessionsForTests, sessions, startSessionEvents } from "./sessions";
import { formatSql } from "./sqlFormat";
import { toasts } from "../kit";
import { resumeRuns, type KeptRun } from "./resumeRuns";
import { cancelTab, changesDatabases, changesStructure, explainTab, firstShownResult, runState, runTab, runWithConfirm, statementToRun, statusItems, INITIAL_RUN } from "./statementRun";

function tree(host = "db.test"): Tree {
  return {
    workspace: { id: "ws", name: "ws", kind: "team" },
    envs: [{ id: "e1", name: "prod", protected: true, access: "write", tunnels: [], connections: [{ id: "c1", name: "mysql-main", kind: "mysql", host, writeUser: "app_rw" }] }],
  };
}

const needsConfirm = (token: string) => ({ code: "needs_confirm", message: "confirm", data: { token, statement: "DELETE FROM t", estimate: 3, protected: true, envName: "prod", statements: ["DELETE FROM t"] } });

/** Answers every confirmation request with `reply` as soon as it is asked. */
function answerConfirmations(reply: (n: number) => { token: string; envName?: string } | null): () => number {
  let asked = 0;
  const off = confirmState.sub(() => {
    const pending = confirmState.get();
    if (pending) queueMicrotask(() => pending.resolve(reply(++asked)));
  });
  return () => {
    off();
    return asked;
  };
}

beforeEach(() => {
  setLanguage("en");
  calls.length = 0;
  answer = async () => ({});
  appStore.set({ app: null, tree: tree(), error: null });
  resetSessionsForTests();
});

describe("SQL formatter", () => {
  it("puts clauses on their own lines, select items indented seven spaces, AND two", () => {
    expect(formatSql("select a,b from t where x=1 and y=2")).toBe("SELECT a,\n       b\nFROM t\nWHERE x = 1\n  AND y = 2");
  });

  it.each([
    ["a ; inside a string", "postgres", "select 'a;b' from t; select 2", "SELECT 'a;b'\nFROM t;\nSELECT 2"],
    ["a ; inside a block comment", "postgres", "select 1 /* x; y */ from t", "SELECT 1 /* x; y */\nFROM t"],
    ["a ; inside a line comment", "postgres", "select 1 -- a; b\nfrom t", "SELECT 1 /* a; b */\nFROM t"],
    ["a leading line comment", "postgres", "-- daily;\nselect count(*) from orders group by day", "-- daily;\nSELECT COUNT(*)\nFROM orders\nGROUP BY day"],
    ["a ; inside a dollar-quoted string", "postgres", "select $$a;b$$, $fn$c;d$fn$ from t", "SELECT $$a;b$$,\n       $fn$c;d$fn$\nFROM t"],
    ["a ; after an escaped quote in an E string", "postgres", "select E'it\\'s; ok' from t", "SELECT E'it\\'s; ok'\nFROM t"],
    ["a ; inside a nested block comment", "postgres", "select 1 /* a /* b */ c; */ from t", "SELECT 1 /* a /* b */ c; */\nFROM t"],
    ["a line comment that opens a block comment", "postgres", "select 1 -- see /* x;\nfrom t", "SELECT 1 /* see / * x; */\nFROM t"],
    ["a ; after an escaped quote", "mysql", "select 'it\\'s; ok' from t", "SELECT 'it\\'s; ok'\nFROM t"],
    ["a ; inside a # comment", "mysql", "select 1 # a; b\nfrom t", "SELECT 1 /* a; b */\nFROM t"],
    ["a ; in a quoted name with a doubled quote", "mysql", "select `a;``b` from t", "SELECT `a;``b`\nFROM t"],
    ["casts and calls", "postgres", "select x::int, lower(name) from t where id in (1,2)", "SELECT x::int,\n       lower(name)\nFROM t\nWHERE id IN (1, 2)"],
  ] as const)("never splits at %s (%s)", (_case, dialect, input, output) => {
    expect(formatSql(input, dialect)).toBe(output);
  });

  it("keeps a doubled quote inside a quoted name and reads # and -- as PostgreSQL does", () => {
    expect(formatSql('select "a;""b" from t')).toBe('SELECT "a;""b"\nFROM t');
    expect(formatSql("select 1 # 2; select 3--4")).toBe("SELECT 1 # 2;\nSELECT 3 /*4 */");
    expect(formatSql("select 3--4", "mysql")).toBe("SELECT 3 - - 4");
  });
});

describe("Elasticsearch formatter", () => {
  it("moves a body on the request line below it and pretty-prints it", () => {
    expect(formatEsRequests('GET /logs-*/_search {"size":1}')).toBe('GET /logs-*/_search\n{\n  "size": 1\n}');
  });
  it("compacts newline-delimited bodies line by line and keeps requests apart", () => {
    expect(formatEsRequests('POST /_bulk\n{ "index": {} }\n{ "a": 1 }\n\nGET /_cat/indices?v')).toBe('POST /_bulk\n{"index":{}}\n{"a":1}\n\nGET /_cat/indices?v');
  });
});

describe("statement selection and patterns", () => {
  it.each([
    [undefined, "", "SELECT 1;\nSELECT 2", "SELECT 1;\nSELECT 2"],
    [undefined, "  SELECT 2 ", "SELECT 1;\nSELECT 2", "SELECT 2"],
    [" SELECT 3 ", "SELECT 2", "x", "SELECT 3"],
  ])("given %j with selection %j runs the right text", (given, sel, editor, want) => {
    expect(statementToRun(given, sel, editor)).toBe(want);
  });

  it("counts an Elasticsearch DELETE of an index path as a structure change, not of a document", () => {
    expect(changesStructure("DELETE /logs-2025.11.01")).toBe(true);
    expect(changesStructure("DELETE /logs/_doc/17")).toBe(false);
    expect(changesStructure("update t set a = 1")).toBe(false);
    expect(changesStructure("alter table t add c int")).toBe(true);
    expect(changesDatabases("CREATE DATABASE x")).toBe(true);
    expect(changesDatabases("create table x (a int)")).toBe(false);
  });
});

describe("confirmation texts", () => {
  it("names keys, documents or rows by engine and counts statements", () => {
    expect(estimateLine({ token: "t", estimate: 1 }, "redis")).toBe("Will affect about 1 key");
    expect(estimateLine({ token: "t", estimate: 5 }, "mongo")).toBe("Will affect about 5 documents");
    expect(estimateLine({ token: "t", estimate: null }, "mysql")).toBe("Can't estimate how many rows this affects");
    expect(estimateLine({ token: "t", estimate: 2, statements: [{ text: "a", write: true }, { text: "b", write: false }] }, "postgres")).toBe("Will affect about 2 rows · 2 statements, 1 write");
  });
  it("runs a protected write only when the typed name matches exactly", () => {
    const data = { token: "t", protected: true, envName: "prod" };
    expect([canConfirm(data, "prod"), canConfirm(data, " prod "), canConfirm(data, "Prod"), canConfirm(data, "prd")]).toEqual([true, true, false, false]);
    expect(canConfirm({ token: "t", protected: false, envName: "test" }, "")).toBe(true);
  });
});

describe("run with confirmation", () => {
  it("shows the dialog for each needs_confirm and runs three times for two confirmations", async () => {
    let runs = 0;
    answer = async (method) => {
      if (method !== "run") return {};
      runs++;
      if (runs <= 2) throw needsConfirm(`tok${runs}`);
      return { results: [{ write: true, affected: 3 }], account: "write" };
    };
    const done = answerConfirmations((n) => ({ token: `tok${n}`, envName: "prod" }));
    const reply = await runWithConfirm({ connId: "c1", db: "shop", stmt: "DELETE FROM t" });
    expect(done()).toBe(2);
    expect(reply?.results[0]?.affected).toBe(3);
    const runCalls = calls.filter((c) => c.method === "run");
    expect(runCalls.map((c) => c.params.confirm)).toEqual([undefined, { token: "tok1", envName: "prod" }, { token: "tok2", envName: "prod" }]);
  });

  it("leaves the tab not running, without error and reply, when the dialog is cancelled", async () => {
    tabStore.set((s) => ({ ...s, tabs: [{ id: "t1", envId: "e1", connId: "c1", db: "shop", object: null, title: "x", titleAuto: false, mode: "query", view: "browse", editor: "DELETE FROM t" }], activeId: "t1" }));
    answer = async (method) => {
      if (method === "run") throw needsConfirm("tok");
      return {};
    };
    const done = answerConfirmations(() => null);
    await runTab("t1");
    expect(done()).toBe(1);
    expect(runState("t1")).toMatchObject({ running: false, confirming: false, error: null, resp: null });
    const status = tabValue<TabStatus>("t1", "status");
    expect({ items: statusTexts(status), account: status?.account }).toEqual({ items: [], account: null });
  });

  it("stores other errors with their statement and a cancel as cancelled", async () => {
    tabStore.set((s) => ({ ...s, tabs: [{ id: "t2", envId: "e1", connId: "c1", db: "shop", object: null, title: "x", titleAuto: false, mode: "query", view: "browse", editor: "SELECT nope" }], activeId: "t2" }));
    answer = async () => Promise.reject({ code: "query", message: "Unknown column nope" });
    await runTab("t2");
    expect(runState("t2").error).toEqual({ code: "query", message: "Unknown column nope", statement: "SELECT nope" });
    answer = async () => Promise.reject({ code: "cancelled", message: "Cancelled" });
    await runTab("t2");
    expect(runState("t2")).toMatchObject({ error: null, cancelled: true, running: false });
  });

  it("drops what a cancelled run answers late, whether rows or a failure, so the next run keeps its results", async () => {
    tabStore.set((s) => ({ ...s, tabs: [{ id: "t3", envId: "e1", connId: "c1", db: "shop", object: null, title: "x", titleAuto: false, mode: "query", view: "browse", editor: "SELECT 1" }], activeId: "t3" }));
    for (const late of [(settle: Settle) => settle.resolve({ results: [{ columns: [{ name: "first" }], rows: [[1]] }] }), (settle: Settle) => settle.reject({ code: "cancelled", message: "Cancelled" })]) {
      const held: Settle[] = [];
      answer = (method, params) => {
        if (method !== "run" && method !== "explain") return Promise.resolve({});
        if (params.stmt === "SELECT 2") return Promise.resolve({ results: [{ columns: [{ name: "second" }], rows: [[2]] }] });
        return new Promise((resolve, reject) => held.push({ resolve, reject }));
      };
      const first = runTab("t3", "SELECT 1");
      expect(runState("t3").running).toBe(true);
      cancelTab("t3");
      expect(runState("t3")).toMatchObject({ running: false, cancelled: true });
      await runTab("t3", "SELECT 2");
      expect(runState("t3").resp?.results[0]?.columns).toEqual([{ name: "second" }]);
      late(held[0]!);
      await first;
      expect(runState("t3")).toMatchObject({ running: false, cancelled: false, error: null, stmt: "SELECT 2" });
      expect(runState("t3").resp?.results[0]?.columns).toEqual([{ name: "second" }]);

      // A stopped explain's late plan does not land on the next run either.
      const explain = explainTab("t3");
      cancelTab("t3");
      await runTab("t3", "SELECT 2");
      held[1]!.resolve({ columns: [{ name: "plan" }], rows: [] });
      await explain;
      expect(runState("t3").explain).toBeNull();
    }
  });

  // Results as the core sends them: every member present, null where a kind has none.
  const coreResult = (patch: Record<string, unknown>) => ({ columns: [], rows: [], docs: null, text: null, affected: null, write: false, ...patch });
  it.each([
    ["a write before a query", [coreResult({ write: true, affected: 1 }), coreResult({ columns: [{ name: "a" }], rows: [[1]] })], 1],
    ["documents after a write", [coreResult({ write: true }), coreResult({ docs: [] })], 1],
    ["a text reply", [coreResult({}), coreResult({ text: "PONG" })], 1],
    ["nothing to show", [coreResult({ write: true }), coreResult({ write: true })], 0],
  ])("shows the first result with something to show: %s", (_case, results, idx) => {
    expect(firstShownResult(results)).toBe(idx);
  });

  it("shows a stopped run as stopped, with how long it ran, never the answer before it", async () => {
    tabStore.set((s) => ({ ...s, tabs: [{ id: "t4", envId: "e1", connId: "c1", db: "shop", object: null, title: "x", titleAuto: false, mode: "query", view: "browse", editor: "SELECT 1" }], activeId: "t4" }));
    answer = (method, params) => {
      if (method !== "run") return Promise.resolve({});
      if (params.stmt === "SELECT 1") return Promise.resolve({ results: [{ columns: [{ name: "one" }], rows: [[1]], elapsedMs: 3 }] });
      return new Promise(() => undefined);
    };
    await runTab("t4", "SELECT 1");
    vi.useFakeTimers({ now: 1_000_000 });
    try {
      void runTab("t4", "SELECT pg_sleep(60)");
      expect(runState("t4")).toMatchObject({ running: true, pending: "SELECT pg_sleep(60)", startedAt: 1_000_000, stmt: "SELECT 1" });
      vi.setSystemTime(1_002_500);
      cancelTab("t4");
    } finally {
      vi.useRealTimers();
    }
    expect(runState("t4")).toMatchObject({ running: false, cancelled: true, resp: null, stmt: "SELECT pg_sleep(60)", stoppedMs: 2500, startedAt: null });
    expect(statusItems(runState("t4"))).toEqual(["Canceled", "2,500 ms"]);
    expect(statusTexts(tabValue<TabStatus>("t4", "status"))).toEqual(["Canceled", "2,500 ms"]);
  });

  it("writes the status line in the language of the moment, not of the run", async () => {
    tabStore.set((s) => ({ ...s, tabs: [{ id: "t5", envId: "e1", connId: "c1", db: "shop", object: null, title: "x", titleAuto: false, mode: "query", view: "browse", editor: "SELECT 1" }], activeId: "t5" }));
    answer = async (method) => (method === "run" ? { results: [{ columns: [{ name: "a" }], rows: [[1], [2]], elapsedMs: 1234 }] } : {});
    await runTab("t5", "SELECT 1");
    expect(statusTexts(tabValue<TabStatus>("t5", "status"))).toEqual(["2 rows", "1,234 ms"]);
    setLanguage("zh");
    expect(statusTexts(tabValue<TabStatus>("t5", "status"))).toEqual(["2 行", "1,234 ms"]);
  });

  it("writes the status line from the shown result", () => {
    expect(statusItems({ ...INITIAL_RUN, running: true, confirming: true })).toEqual(["Waiting for confirmation…"]);
    expect(statusItems({ ...INITIAL_RUN, resp: { results: [{ columns: [{ name: "a" }], rows: [[1]], elapsedMs: 1234 }] } })).toEqual(["1 row", "1,234 ms"]);
    expect(statusItems({ ...INITIAL_RUN, resp: { results: [{ write: true, affected: 2, elapsedMs: 5 }] } })).toEqual(["2 rows affected", "5 ms"]);
  });
});

const queryTab = (id: string, editor = "SELECT 1") => ({ id, envId: "e1", connId: "c1", db: "shop", object: null, title: "x", titleAuto: false, mode: "query" as const, view: "browse" as const, editor });
const taken = () => calls.filter((c) => c.method === "runs.taken").map((c) => c.params);

describe("runs the core keeps for the page", () => {
  it("names every run and says it has the answer, but keeps a write waiting for confirmation until the dialog is answered", async () => {
    tabStore.set((s) => ({ ...s, tabs: [queryTab("k1", "DELETE FROM t")], activeId: "k1" }));
    let runs = 0;
    answer = async (method) => {
      if (method !== "run") return {};
      if (++runs === 1) throw needsConfirm("tok");
      return { results: [{ write: true, affected: 1 }] };
    };
    const seenWhileAsking: unknown[] = [];
    const done = answerConfirmations(() => {
      seenWhileAsking.push(...taken());
      return { token: "tok", envName: "prod" };
    });
    await runTab("k1");
    done();
    const runIds = calls.filter((c) => c.method === "run").map((c) => c.params.runId as string);
    expect(runIds).toHaveLength(2);
    expect(new Set(runIds).size).toBe(2);
    expect(runIds.every((id) => /^[A-Za-z0-9_-]{1,64}$/.test(id))).toBe(true);
    expect(seenWhileAsking).toEqual([]);
    // The question itself is never taken: the confirmed run replaced it in the core.
    expect(taken()).toEqual([{ tabId: "k1", runId: runIds[1] }]);

    // A cancelled dialog lets the question go.
    calls.length = 0;
    runs = 0;
    const cancel = answerConfirmations(() => null);
    await runTab("k1");
    cancel();
    expect(taken()).toEqual([{ tabId: "k1", runId: calls.find((c) => c.method === "run")!.params.runId }]);
  });

  it("starts the Running time at the confirmation, not when the dialog opened", async () => {
    tabStore.set((s) => ({ ...s, tabs: [queryTab("k2", "UPDATE t SET stock = stock + 1")], activeId: "k2" }));
    vi.useFakeTimers({ now: 1_000_000 });
    try {
      let confirm!: () => void;
      answer = (method, params) => {
        if (method !== "run") return Promise.resolve({});
        if (!params.confirm) return Promise.reject(needsConfirm("tok"));
        return new Promise(() => undefined);
      };
      const off = confirmState.sub(() => {
        const pending = confirmState.get();
        if (pending) confirm = () => pending.resolve({ token: "tok", envName: "prod" });
      });
      void runTab("k2");
      await vi.waitFor(() => expect(runState("k2").confirming).toBe(true));
      expect(statusItems(runState("k2"))).toEqual(["Waiting for confirmation…"]);
      vi.setSystemTime(1_030_000); // half a minute with the dialog open
      confirm();
      await vi.waitFor(() => expect(runState("k2").confirming).toBe(false));
      off();
      expect(runState("k2").running).toBe(true);
      expect(runState("k2").startedAt).toBeGreaterThanOrEqual(1_030_000);
      expect(statusItems(runState("k2"))).toEqual(["Running…"]);
    } finally {
      vi.useRealTimers();
    }
  });

  const kept = (patch: Partial<KeptRun>): KeptRun => ({ tabId: "k3", runId: "r1", connId: "c1", db: "shop", stmt: "SELECT 1", autoLimit: true, running: false, elapsedMs: 2500, ...patch });
  const reply = { results: [{ columns: [{ name: "n" }], rows: [[1]], elapsedMs: 2 }] };

  it.each<[string, Partial<KeptRun>, () => Promise<unknown>, Partial<ReturnType<typeof runState>>]>([
    ["a result that came while the page was away", {}, async () => reply, { resp: reply, reloaded: true, error: null }],
    ["an error that came while the page was away", {}, async () => Promise.reject({ code: "query", message: "boom" }), { resp: null, reloaded: true, error: { code: "query", message: "boom", statement: "SELECT 1" } }],
    ["a write's count that came while the page was away", { stmt: "UPDATE t SET a = 1" }, async () => ({ results: [{ write: true, affected: 1 }] }), { reloaded: true, resp: { results: [{ write: true, affected: 1 }] } }],
    ["a run still going, whose answer then arrives", { running: true }, async () => reply, { resp: reply, reloaded: false }],
  ])("shows in its tab %s, and says it has it", async (_case, patch, waited, after) => {
    tabStore.set((s) => ({ ...s, tabs: [queryTab("k3")], activeId: "k3" }));
    dropTabValues("k3");
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    answer = async (method) => {
      if (method === "runs.resume") return { runs: [kept(patch)], stopped: [] };
      if (method === "runs.wait") {
        await gate;
        return waited();
      }
      return {};
    };
    const resuming = resumeRuns();
    await vi.waitFor(() => expect(runState("k3").running).toBe(true));
    expect(runState("k3").startedAt).toBeLessThanOrEqual(Date.now() - 2500);
    expect(calls.find((c) => c.method === "runs.resume")?.params).toEqual({ tabIds: ["k3"] });
    expect(calls.find((c) => c.method === "runs.wait")?.params).toEqual({ tabId: "k3", runId: "r1" });
    release();
    await resuming;
    await vi.waitFor(() => expect(runState("k3").running).toBe(false));
    expect(runState("k3")).toMatchObject(after);
    expect(taken()).toEqual([{ tabId: "k3", runId: "r1" }]);
    expect(calls.some((c) => c.method === "run")).toBe(false);
  });

  it("asks again for a write that waited for confirmation, and runs it only once confirmed", async () => {
    tabStore.set((s) => ({ ...s, tabs: [queryTab("k4"), queryTab("k5")], activeId: "k5" }));
    for (const confirmed of [false, true]) {
      calls.length = 0;
      answer = async (method, params) => {
        if (method === "runs.resume") return { runs: [kept({ tabId: "k4", stmt: "UPDATE t SET stock = stock + 1", db: "shop", autoLimit: false })], stopped: [] };
        if (method === "runs.wait") throw needsConfirm("tok");
        if (method === "run") return { results: [{ write: true, affected: 1, statement: params.stmt }] };
        return {};
      };
      const asked: unknown[] = [];
      const done = answerConfirmations(() => {
        asked.push(confirmState.get()?.request.data.token, tabStore.get().activeId);
        return confirmed ? { token: "tok", envName: "prod" } : null;
      });
      await resumeRuns();
      done();
      expect(asked).toEqual(["tok", "k4"]);
      const runs = calls.filter((c) => c.method === "run");
      if (!confirmed) {
        expect(runs).toEqual([]);
        expect(runState("k4")).toMatchObject({ running: false, resp: null, error: null });
        expect(taken()).toEqual([{ tabId: "k4", runId: "r1" }]);
      } else {
        expect(runs.map((c) => ({ ...c.params, runId: typeof c.params.runId }))).toEqual([
          { tabId: "k4", connId: "c1", db: "shop", stmt: "UPDATE t SET stock = stock + 1", autoLimit: false, confirm: { token: "tok", envName: "prod" }, runId: "string" },
        ]);
        expect(runState("k4")).toMatchObject({ running: false, reloaded: false, resp: { results: [{ write: true, affected: 1 }] } });
      }
    }
  });

  it("says in a toast what a MongoDB tab's run did, as its browser shows its own statements", async () => {
    toasts.set([]);
    const withMongo = tree();
    withMongo.envs[0]!.connections.push({ id: "m1", name: "mongo", kind: "mongo", host: "db.test" } as (typeof withMongo.envs)[0]["connections"][0]);
    appStore.set({ app: null, tree: withMongo, error: null });
    tabStore.set((s) => ({ ...s, tabs: [{ ...queryTab("k7"), connId: "m1" }], activeId: "k7" }));
    dropTabValues("k7");
    answer = async (method) =>
      method === "runs.resume"
        ? { runs: [kept({ tabId: "k7", connId: "m1", stmt: "db.orders.updateMany({}, {$set: {a: 1}})" })], stopped: [] }
        : method === "runs.wait"
          ? { results: [{ write: true, affected: 2 }] }
          : {};
    await resumeRuns();
    expect(toasts.get().map((t) => t.text)).toEqual(["It was running while the view reloaded, and has finished (2 documents affected): db.orders.updateMany({}, {$set: {a: 1}})"]);
    expect(runState("k7").resp).toBeNull();
    expect(taken()).toEqual([{ tabId: "k7", runId: "r1" }]);
  });

  it("says what the core stopped or could not give back for want of a tab, and leaves a run this page follows alone", async () => {
    toasts.set([]);
    tabStore.set((s) => ({ ...s, tabs: [queryTab("k6")], activeId: "k6" }));
    answer = (method) => (method === "run" ? new Promise(() => undefined) : Promise.resolve({}));
    void runTab("k6", "SELECT pg_sleep(5)");
    answer = async (method) =>
      method === "runs.resume"
        ? {
            runs: [kept({ tabId: "k6", running: true })],
            stopped: [
              { tabId: "gone1", stmt: "SELECT   pg_sleep(30)", running: true },
              { tabId: "gone2", stmt: "UPDATE t SET a = 1", running: false },
            ],
          }
        : {};
    await resumeRuns();
    expect(toasts.get().map((t) => [t.level, t.text])).toEqual([
      ["error", "Stopped on the server, as its tab was gone after the view reloaded: SELECT pg_sleep(30)"],
      ["warn", "Finished while the view was reloading, but its tab is gone: UPDATE t SET a = 1"],
    ]);
    expect(calls.some((c) => c.method === "runs.wait")).toBe(false);
    expect(runState("k6")).toMatchObject({ running: true, pending: "SELECT pg_sleep(5)" });
    cancelTab("k6");
  });
});

describe("connection sessions", () => {
  it("sends one conn.open for two rapid opens", async () => {
    let release!: () => void;
    answer = (method) => (method === "conn.open" ? new Promise((r) => (release = () => r({ info: { kind: "mysql" }, databases: ["shop"] }))) : Promise.resolve({}));
    const a = openSession("c1");
    const b = openSession("c1");
    release();
    await Promise.all([a, b]);
    expect(calls.filter((c) => c.method === "conn.open")).toHaveLength(1);
    expect(sessions.get().c1).toMatchObject({ state: "open", databases: ["shop"] });
  });

  it("drops every session when a tree event changes a connection's host", async () => {
    answer = async (method) => (method === "conn.open" ? { info: {}, databases: [] } : {});
    startSessionEvents();
    await openSession("c1");
    appStore.set((old) => ({ ...old, tree: tree("db.test") }));
    expect(sessions.get().c1).toBeDefined();
    appStore.set((old) => ({ ...old, tree: tree("db2.test") }));
    expect(sessions.get().c1).toBeUndefined();
    await openSession("c1");
    expect(calls.filter((c) => c.method === "conn.open")).toHaveLength(2);
  });

  it("reads the core's error records of live states, from conn.live and from events", async () => {
    const certError = { code: "cert_unknown", message: "Unknown certificate", data: { fingerprint: "ab12", subject: "CN=db", selfSigned: true } };
    answer = async (method) =>
      method === "conn.live" ? { conns: { c2: { state: "error", error: { code: "auth", message: "bad password" } } }, tunnels: { t1: { state: "open", error: null } } } : method === "conn.open" ? { info: {}, databases: [] } : {};
    startSessionEvents();
    await vi.waitFor(() => expect(liveStates.get().conns.c2).toEqual({ state: "error", error: { code: "auth", message: "bad password" } }));
    expect(liveStates.get().tunnels.t1).toEqual({ state: "open", error: null });
    await openSession("c1");
    handlers.get("conn")!({ connId: "c1", state: "error", error: certError });
    expect(sessions.get().c1).toMatchObject({ state: "error", error: certError });
    expect(liveStates.get().conns.c1?.error).toEqual(certError);
    handlers.get("conn")!({ connId: "c1", state: "closed", error: null });
    expect(liveStates.get().conns.c1).toBeUndefined();
  });
});
