// @vitest-environment jsdom
// The Elasticsearch Query tab against the in-page mock: a search that fails says so and stops
// showing progress, and Retry shows progress again until its answer; Export speaks of a team's
// limit only in a team workspace.
import { act, createElement } from "react";
import { describe, expect, it, vi } from "vitest";

vi.mock("../client", async () => (await import("../testing/mockPage")).mockClient());

import { appStore } from "../state/appStore";
import { findConn } from "../tabs/tree";
import type { Tab } from "../tabs/tabStore";
import { button, draw, failures, page, until, useMockPage } from "../testing/mockPage";
import { ElasticBrowser } from "./ElasticBrowser";

const { host } = useMockPage();

const spinners = () => host().querySelectorAll(".sui-spinner").length;

/** The Query tab of the logs index, drawn as its tab body would. */
async function showLogs(id: string, canExport: boolean): Promise<void> {
  const tab: Tab = { id, envId: "env-test", connId: "es-logs-test", db: null, object: "logs-*", title: "es", titleAuto: true, mode: "query", view: "browse", editor: "" };
  const { env, conn } = findConn(appStore.get().tree, tab.connId)!;
  await draw(createElement(ElasticBrowser, { tab, env, conn, canWrite: false, canExport }));
}

describe("a failed search", () => {
  it("shows the failure with no spinner left turning, and spins again only while Retry runs", async () => {
    failures.set("es.search", { code: "query", message: "index_not_found_exception" });
    await showLogs("es", false);
    await until(() => page().includes("Search failed"), "the failure");
    expect(page()).toContain("index_not_found_exception");
    expect(spinners()).toBe(0);

    failures.delete("es.search");
    act(() => button("Retry").click());
    expect(spinners()).toBe(1);
    await until(() => !page().includes("Search failed"), "the retried search's answer");
    expect(spinners()).toBe(0);
  });
});

describe("Export of the hits", () => {
  it.each<["team" | "personal", string]>([
    ["team", "Export every hit of the current search (within your team's export limit)"],
    ["personal", "Export every hit of the current search, up to the export limit"],
  ])("in a %s workspace says whose limit applies", async (kind, title) => {
    appStore.set((s) => ({ ...s, tree: { ...s.tree!, workspace: { ...s.tree!.workspace, kind } } }));
    await showLogs(`es-${kind}`, true);
    await until(() => !button("Export").disabled, "the hits");
    expect(button("Export").title).toBe(title);
  });
});
