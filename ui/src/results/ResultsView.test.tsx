// @vitest-environment jsdom
// What the results pane shows for a tab's run state: the run on its way, a stopped run, and the
// first-run hint.
import { describe, expect, it, vi } from "vitest";

vi.mock("../client", async () => (await import("../testing/mockPage")).mockClient());

import { INITIAL_RUN, type RunState } from "../runs/statementRun";
import type { EnvNode } from "../state/types";
import type { Tab } from "../tabs/tabStore";
import { setTabValue } from "../tabs/tabValues";
import { toasts } from "../kit";
import { calls, draw, failures, page, useMockPage } from "../testing/mockPage";
import { exportResult } from "./exportResult";
import { ResultsView } from "./ResultsView";

const { host } = useMockPage();

const tab: Tab = { id: "rv", envId: "e1", connId: "c1", db: "shop", object: null, title: "x", titleAuto: false, mode: "query", view: "browse", editor: "" };
const env = { id: "e1", name: "test", protected: false, access: "read", tunnels: [], connections: [] } as unknown as EnvNode;
const earlier = { results: [{ statement: "SELECT 1", columns: [{ name: "one" }], rows: [[1]], elapsedMs: 3 }], account: "read" as const };

// The reply names the run's automatic LIMIT once; only the first statement got it.
const limitedRun = {
  results: [
    { statement: "SELECT 1", columns: [{ name: "one" }], rows: [[1]], elapsedMs: 3, limited: 500 },
    { statement: "SELECT 2 LIMIT 5", columns: [{ name: "two" }], rows: [[2]], elapsedMs: 2, limited: null },
  ],
  account: "read" as const,
  limited: 500,
};

async function show(state: Partial<RunState>): Promise<void> {
  setTabValue<RunState>(tab.id, "res", { ...INITIAL_RUN, ...state });
  await draw(<ResultsView tab={tab} env={env} canExport kind="postgres" />);
}

describe("results pane", () => {
  it.each<[string, Partial<RunState>, string[], string[]]>([
    ["a new statement on its way hides the answer before it", { running: true, resp: earlier, stmt: "SELECT 1", pending: "SELECT 2", startedAt: Date.now() }, ["Running…", " s"], ["1 row"]],
    ["the same statement again keeps its answer while it runs", { running: true, resp: earlier, stmt: "SELECT 1", pending: "SELECT 1", startedAt: Date.now() }, ["1 row", " s"], ["Running…"]],
    // Run again of a write: nothing runs while the confirmation is open, so no spinner or time.
    ["the same write again waits for its confirmation", { running: true, confirming: true, resp: earlier, stmt: "SELECT 1", pending: "SELECT 1", startedAt: Date.now() }, ["1 row", "Waiting for write confirmation…"], ["Running…", " s"]],
    ["a new write waits for its confirmation", { running: true, confirming: true, resp: earlier, stmt: "SELECT 1", pending: "UPDATE t SET a = 1", startedAt: Date.now() }, ["Waiting for write confirmation…"], ["Running…", "1 row"]],
    ["an answer picked up after a reload says when it came", { resp: earlier, stmt: "SELECT 1", reloaded: true }, ["1 row", "This statement finished while the view was reloading."], []],
    ["an error picked up after a reload says so too", { error: { code: "query", message: "relation \"nope\" does not exist", statement: "SELECT 1" }, reloaded: true }, ["Error", "This statement finished while the view was reloading."], []],
    ["an answer of this page says nothing of reloads", { resp: earlier, stmt: "SELECT 1" }, ["1 row"], ["reloading"]],
    ["the automatic LIMIT is shown on the statement that got it", { resp: limitedRun, idx: 0, stmt: "SELECT 1; SELECT 2 LIMIT 5" }, ["Auto LIMIT 500"], []],
    ["a statement with its own LIMIT in the same run shows none", { resp: limitedRun, idx: 1, stmt: "SELECT 1; SELECT 2 LIMIT 5" }, ["1 row"], ["Auto LIMIT"]],
    ["a stopped run says so with the time it ran", { cancelled: true, stmt: "SELECT 2", stoppedMs: 1234 }, ["Canceled.", "Canceled · ran 1,234 ms"], ["1 row", "Press"]],
  ])("%s", async (_case, state, shown, hidden) => {
    await show(state);
    for (const text of shown) expect(page()).toContain(text);
    for (const text of hidden) expect(page()).not.toContain(text);
  });

  it("shows PostgreSQL's plan as the document read from its one JSON cell, not as that cell", async () => {
    const plan = [{ Plan: { "Node Type": "Seq Scan", "Relation Name": "orders", "Total Cost": 1.6 } }];
    await show({ explain: { statement: "EXPLAIN (FORMAT JSON) SELECT * FROM orders", columns: [{ name: "QUERY PLAN" }], rows: [[JSON.stringify(plan)]], docs: [plan], elapsedMs: 2 } });
    expect(host().querySelector(".json-view")?.textContent).toContain('"Node Type": "Seq Scan"');
    expect(host().querySelector(".grid")).toBeNull();
  });

  it("writes the run hint as one paragraph with the keys inside it", async () => {
    await show({});
    const hint = host().querySelector(".empty.slim")!;
    expect(hint.children).toHaveLength(1);
    expect(hint.children[0]!.tagName).toBe("P");
    expect(hint.textContent).toBe("Press Ctrl↵ to run the statement in the editor (only the selection, if any), or ask the AI Editor to write one.");
  });

  it("an export proposes the name of the table its statement reads, and its notice goes when it ends", async () => {
    failures.set("export", { code: "bad_request", message: "Nothing to export" });
    await exportResult(tab, "SELECT id, total FROM shop.orders WHERE status = 'paid'", "csv");
    expect(calls.find((c) => c.method === "app.saveDialog")?.params.defaultName).toBe("orders.csv");
    expect(calls.some((c) => c.method === "export")).toBe(true);
    expect(toasts.get().map((t) => t.text)).toEqual(["Nothing to export"]);
  });
});
