// @vitest-environment jsdom
// The structure views against the in-page mock: SQL routines as cards and triggers as a table,
// the notes of an empty list for a MySQL read-only account, a new saved pipeline and the Run of one.
import { act, createElement } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

vi.mock("../client", async () => (await import("../testing/mockPage")).mockClient());

import { rpcCall } from "../client";
import { AppDialogsHost } from "../kit";
import type { Session } from "../runs/sessions";
import { world } from "../mock/world";
import { appStore, loadAll } from "../state/appStore";
import { findConn } from "../tabs/tree";
import { tabStore, useTabs, type Tab } from "../tabs/tabStore";
import { setTabValue } from "../tabs/tabValues";
import { button, draw, page, sent, until, useMockPage } from "../testing/mockPage";
import { ObjectBrowser } from "./ObjectBrowser";
import { StructureViews } from "./StructureViews";

const { host } = useMockPage();

const tab: Tab = { id: "sv", envId: "e1", connId: "c1", db: "shop", object: "orders", title: "x", titleAuto: false, mode: "structure", view: "browse", editor: "" };
const show = (view: string, kind: string, record: Record<string, unknown>) =>
  draw(createElement("div", null, createElement(StructureViews, { view, record, kind, tab, connId: "c1", object: "orders" }), createElement(AppDialogsHost)));

describe("SQL structure views", () => {
  it("draws routines as cards with their kind and parameters, not as raw JSON", async () => {
    await show("routines", "postgres", { routines: [{ name: "add_order", type: "FUNCTION", params: "a int, b int", definition: "BEGIN RETURN a + b; END" }, { name: "nightly", type: "PROCEDURE", params: "", definition: "CALL x()" }] });
    const cards = [...host().querySelectorAll(".struct-card")].map((c) => c.textContent);
    expect(cards).toEqual(["add_orderFunction · a int, b intCopyBEGIN RETURN a + b; END", "nightlyProcedureCopyCALL x()"]);
    expect(page()).not.toContain('"definition"');
  });

  it("draws triggers as a table", async () => {
    await show("triggers", "postgres", { triggers: [{ name: "audit_orders", timing: "AFTER", event: "UPDATE", table: "orders", definition: "EXECUTE FUNCTION audit()" }] });
    expect(page()).toContain("Timing / event");
    expect(page()).toContain("AFTER UPDATE");
    expect(page()).not.toContain('"timing"');
  });

  it.each<[string, string, string, string | null]>([
    ["routines", "mysql", "No stored procedures or functions visible.", "a read-only account usually sees none (it needs SHOW_ROUTINE)"],
    ["routines", "postgres", "This database has no stored procedures or functions.", null],
    ["triggers", "mysql", "No triggers visible.", "a read-only account usually sees none."],
    ["triggers", "postgres", "None", null],
  ])("explains an empty list of %s on %s", async (view, kind, line, note) => {
    await show(view, kind, { [view]: [] });
    expect(page()).toContain(line);
    if (note) expect(page()).toContain(note);
    else expect(page()).not.toContain("read-only account");
  });
});

describe("saved pipelines", () => {
  it("saves a new pipeline after its stages and its name", async () => {
    await show("pipelines", "mongo", {});
    await until(() => page().includes("No saved pipelines for orders yet."), "the list");
    act(() => button("New pipeline").click());
    await until(() => page().includes("New aggregation pipeline"), "the stages prompt");
    expect(page()).toContain("orders · shared with the team");
    const stages = document.querySelector<HTMLTextAreaElement>("[role=dialog] textarea")!;
    expect(stages.value.split("\n")).toHaveLength(5);
    act(() => button("Next").click());
    await until(() => page().includes("Pipeline name"), "the name prompt");
    const name = document.querySelector<HTMLInputElement>("[role=dialog] input")!;
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    act(() => {
      setter.call(name, "By type");
      name.dispatchEvent(new Event("input", { bubbles: true }));
    });
    act(() => [...document.querySelectorAll<HTMLButtonElement>("[role=dialog] button")].filter((b) => b.textContent === "OK").at(-1)!.click());
    await until(() => sent("mongo.pipelines.save").length === 1, "the save");
    expect(sent("mongo.pipelines.save")[0]).toMatchObject({ connId: "c1", db: "shop", coll: "orders", name: "By type", stages: stages.value });
    expect(sent("mongo.parse")).toHaveLength(1);
    // The list comes back with the stages parsed, as the core lists them, and shows them in shell form.
    await until(() => host().querySelector(".struct-card") !== null, "the saved pipeline's card");
    const card = host().querySelector(".struct-card")!;
    expect(card.querySelector(".struct-card-head")!.textContent).toContain("By type3 stages");
    expect(card.querySelector(".struct-code")!.textContent).toBe(
      ['[', '  { $match: { type: { $exists: true } } },', '  { $group: { _id: "$type", n: { $sum: 1 } } },', '  { $sort: { n: -1 } }', ']'].join("\n"),
    );
  });
});

describe("saved pipelines in each kind of workspace", () => {
  afterEach(() => {
    world.currentWs = "ws-acme";
  });

  it.each<[string, string, string, string]>([
    ["ws-acme", "orders · shared with the team", 'Saved pipelines are kept here per collection and shared with the team. The "Pipelines…" button in Query opens this too.', "It's shared with the team: once deleted, other members won't see it either."],
    ["personal", "orders", 'Saved pipelines are kept here per collection. The "Pipelines…" button in Query opens this too.', "This can't be undone."],
  ])("in %s the view, the new pipeline and the delete say where pipelines are kept", async (ws, sub, note, deleting) => {
    world.currentWs = ws;
    await loadAll();
    await rpcCall("mongo.pipelines.save", { connId: "c1", db: "shop", coll: "orders", name: "By type", stages: "[]" });
    await show("pipelines", "mongo", {});
    await until(() => host().querySelector(".struct-card") !== null, "the saved pipeline");
    expect(host().querySelector(".struct-note")!.textContent).toBe(note);
    act(() => button("New pipeline").click());
    await until(() => page().includes("New aggregation pipeline"), "the stages prompt");
    expect(document.querySelector("[role=dialog] .sui-dialog-sub")!.textContent).toBe(sub);
    act(() => button("Cancel").click());
    await until(() => !page().includes("New aggregation pipeline"), "the prompt closed");
    act(() => button("Delete").click());
    await until(() => page().includes('Delete pipeline "By type"?'), "the delete question");
    expect(document.querySelector("[role=dialog] .sui-dialog-sub")!.textContent).toBe(deleting);
    act(() => button("Cancel").click());
    await until(() => !document.querySelector("[role=dialog]"), "the question closed");
  });
});

describe("a saved pipeline's Run", () => {
  const open: Session = { state: "open", databases: ["events"], info: null };
  /** The tab's object browser as the tab body draws it, following the tab as it changes. */
  function Browser() {
    const shown = useTabs().tabs.find((t) => t.id === "mg")!;
    const { env, conn } = findConn(appStore.get().tree, shown.connId)!;
    return createElement(ObjectBrowser, { tab: shown, env, conn, session: open, canExport: false });
  }

  it("switches the tab to Query and runs the pipeline there", async () => {
    const stages = '[{ $match: { type: "click" } }]';
    await rpcCall("mongo.pipelines.save", { connId: "mongo-events-test", db: "events", coll: "events", name: "Clicks", stages });
    const mg: Tab = { id: "mg", envId: "env-test", connId: "mongo-events-test", db: "events", object: "events", title: "events", titleAuto: true, mode: "structure", view: "browse", editor: "" };
    tabStore.set((s) => ({ ...s, tabs: [mg], activeId: "mg" }));
    setTabValue("mg", "structView", "pipelines");
    await draw(createElement(Browser));
    await until(() => page().includes("Clicks"), "the saved pipeline");
    act(() => button("Run").click());
    await until(() => sent("run").length === 1, "the pipeline run");
    expect(sent("run")[0]).toMatchObject({ tabId: "mg", connId: "mongo-events-test", db: "events" });
    expect(sent("run")[0]!.stmt).toMatch(/^db\.events\.aggregate\(\[\s*\{ \$match: \{ type: "click" \} \}\s*\]\)$/);
    expect(tabStore.get().tabs[0]).toMatchObject({ mode: "query", editor: sent("run")[0]!.stmt });
  });
});
