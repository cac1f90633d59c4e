import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const calls: { method: string; params: Record<string, unknown> }[] = [];
let answer: (method: string, params: Record<string, unknown>) => Promise<unknown> = async () => ({});

vi.mock("../client", () => ({
  rpcCall: (method: string, params: Record<string, unknown> = {}) => {
    calls.push({ method, params });
    return answer(method, params);
  },
  onCoreEvent: () => () => undefined,
  pageMode: { isRemote: false, isMock: false },
}));

import { applyAgentEvent, setAgentTitleHandler } from "../agent/conversation";
import { setLanguage } from "../i18n/lang";
import { appStore } from "../state/appStore";
import type { Tree } from "../state/types";
import { fitWindow } from "./fit";
import {
  activateTab,
  applyAgentTitle,
  autoTitle,
  closeTab,
  flushTabs,
  loadTabs,
  openConnection,
  openTab,
  readSavedTabs,
  renameTab,
  requestAiTitle,
  resetTabStoreForTests,
  SAVE_DELAY_MS,
  retitleForTree,
  switchWorkspace,
  tabStore,
  updateTab,
} from "./tabStore";
import { setTabValue, tabValue } from "./tabValues";

function tree(wsId = "ws-a", mysqlName = "mysql-main"): Tree {
  return {
    workspace: { id: wsId, name: wsId, kind: "team" },
    envs: [
      {
        id: "env-test",
        name: "test",
        access: "write",
        tunnels: [],
        connections: [
          { id: "c-my", name: mysqlName, kind: "mysql", database: "shop" },
          { id: "c-rd", name: "redis-cache", kind: "redis", database: null },
          { id: "c-es", name: "es-logs", kind: "elastic", options: { defaultIndex: "logs-*" } },
        ],
      },
    ],
  };
}

const saves = () => calls.filter((c) => c.method === "tabs.save");

async function loaded(wsId = "ws-a", tabs: unknown[] = [], activeId: string | null = null) {
  appStore.set({ app: null, tree: tree(wsId), error: null });
  answer = async (method) => (method === "tabs.load" ? { tabs, activeId } : {});
  await loadTabs(wsId);
  calls.length = 0;
}

beforeEach(() => {
  vi.useFakeTimers();
  setLanguage("en");
  calls.length = 0;
  resetTabStoreForTests();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("opening and closing", () => {
  it("fills database and object by engine and titles the tab", async () => {
    await loaded();
    const my = openTab("c-my")!;
    const rd = openTab("c-rd")!;
    const es = openTab("c-es")!;
    const byId = (id: string) => tabStore.get().tabs.find((t) => t.id === id)!;
    expect([byId(my).db, byId(my).title]).toEqual(["shop", "mysql-main · shop"]);
    expect([byId(rd).db, byId(rd).title]).toEqual(["0", "redis-cache · db 0"]);
    expect([byId(es).db, byId(es).object, byId(es).title]).toEqual([null, "logs-*", "es-logs · logs-*"]);
    expect(openTab("c-gone")).toBeNull();
    expect(my).toMatch(/^t[0-9a-z]+$/);
  });

  it("inserts a new tab right after the active one", async () => {
    await loaded();
    const a = openTab("c-my")!;
    const b = openTab("c-my")!;
    activateTab(a);
    const c = openTab("c-rd")!;
    expect(tabStore.get().tabs.map((t) => t.id)).toEqual([a, c, b]);
  });

  it("activates the right neighbour, else the left one, and drops the tab's values", async () => {
    await loaded();
    const [a, b, c] = [openTab("c-my")!, openTab("c-my")!, openTab("c-my")!];
    activateTab(b);
    setTabValue(b, "sel", "x");
    closeTab(b);
    expect(tabStore.get().activeId).toBe(c);
    expect(tabValue(b, "sel")).toBeUndefined();
    closeTab(c);
    expect(tabStore.get().activeId).toBe(a);
    expect(calls.filter((x) => x.method === "agent.stop").map((x) => x.params.tabId)).toEqual([b, c]);
  });
});

describe("saving", () => {
  it("sends one save for changes within 400 ms", async () => {
    await loaded();
    const id = openTab("c-my")!;
    vi.advanceTimersByTime(100);
    updateTab(id, { editor: "select 1" });
    vi.advanceTimersByTime(399);
    expect(saves()).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(saves()).toHaveLength(1);
    expect((saves()[0]!.params.tabs as { editor: string }[])[0]!.editor).toBe("select 1");
  });

  it("sends nothing while the tabs are not loaded", () => {
    appStore.set({ app: null, tree: tree(), error: null });
    openTab("c-my");
    vi.advanceTimersByTime(1000);
    expect(saves()).toHaveLength(0);
  });

  it("activates the first tab when the saved active id is not among the tabs", async () => {
    const tab = { id: "t1", envId: "env-test", connId: "c-my", db: "shop", object: null, title: "x", titleAuto: false, mode: "query", view: "browse", editor: "" };
    await loaded("ws-a", [tab], "t-missing");
    expect(tabStore.get().activeId).toBe("t1");
    vi.advanceTimersByTime(1000);
    expect(saves()).toHaveLength(0);
  });

  it("keeps the tabs when the load fails", async () => {
    await loaded();
    openTab("c-my");
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    answer = async () => Promise.reject({ code: "internal", message: "local store: busy" });
    await loadTabs("ws-a");
    expect(tabStore.get()).toMatchObject({ loaded: true });
    expect(tabStore.get().tabs).toHaveLength(1);
    errors.mockRestore();
  });
});

describe("switching workspace", () => {
  it("flushes the pending save before the switch and never saves old tabs afterwards", async () => {
    await loaded("ws-a");
    const id = openTab("c-my")!;
    updateTab(id, { editor: "last edit" });
    answer = async (method) => (method === "ws.switch" ? tree("ws-b") : method === "tabs.load" ? { tabs: [], activeId: null } : {});
    const switching = switchWorkspace("ws-b");
    await vi.advanceTimersByTimeAsync(0);
    await switching;
    expect(calls.map((c) => c.method)).toEqual(["tabs.save", "ws.switch"]);
    expect((calls[0]!.params.tabs as { editor: string }[])[0]!.editor).toBe("last edit");
    updateTab(id, { editor: "after the switch" });
    vi.advanceTimersByTime(1000);
    expect(saves()).toHaveLength(1);
    await loadTabs("ws-b");
    expect(tabStore.get()).toMatchObject({ loaded: true, workspaceId: "ws-b", tabs: [] });
  });

  it("drops a pending save whose workspace is no longer the tree's", async () => {
    await loaded("ws-a");
    openTab("c-my");
    appStore.set({ app: null, tree: tree("ws-b"), error: null });
    vi.advanceTimersByTime(1000);
    await flushTabs();
    expect(saves()).toHaveLength(0);
  });

  it("ignores a tabs.load answer that a later load overtook", async () => {
    appStore.set({ app: null, tree: tree("ws-a"), error: null });
    let release: (v: unknown) => void = () => undefined;
    answer = () => new Promise((resolve) => (release = resolve));
    const first = loadTabs("ws-a");
    const slow = release;
    answer = async () => ({ tabs: [], activeId: null });
    await loadTabs("ws-b");
    slow({ tabs: [{ id: "old", connId: "c-my" }], activeId: "old" });
    await first;
    expect(tabStore.get()).toMatchObject({ workspaceId: "ws-b", tabs: [] });
  });
});

describe("titles", () => {
  it("restores the automatic title when renamed to blanks", async () => {
    await loaded();
    const id = openTab("c-my")!;
    renameTab(id, "  Orders  ");
    expect(tabStore.get().tabs[0]).toMatchObject({ title: "Orders", titleAuto: false });
    renameTab(id, "   ");
    expect(tabStore.get().tabs[0]).toMatchObject({ title: "mysql-main · shop", titleAuto: true });
  });

  it("follows a renamed connection only on automatic tabs", async () => {
    await loaded();
    const auto = openTab("c-my")!;
    const named = openTab("c-my")!;
    renameTab(named, "Mine");
    const before = appStore.get().tree;
    const after = tree("ws-a", "mysql-orders");
    retitleForTree(before, after);
    const byId = (id: string) => tabStore.get().tabs.find((t) => t.id === id)!.title;
    expect([byId(auto), byId(named)]).toEqual(["mysql-orders · shop", "Mine"]);
  });

  it("recomputes an automatic title when the database changes", async () => {
    await loaded();
    const id = openTab("c-my")!;
    updateTab(id, { db: "crm" });
    expect(tabStore.get().tabs[0]!.title).toBe("mysql-main · crm");
    expect(autoTitle({ connId: "nope", db: null, object: null })).toBe("Deleted connection");
  });

  it("drops a title answer that arrives after the user renamed the tab", async () => {
    await loaded();
    const id = openTab("c-my")!;
    let release: (v: unknown) => void = () => undefined;
    answer = () => new Promise((resolve) => (release = resolve));
    const asking = requestAiTitle(id, "select * from orders");
    renameTab(id, "Mine");
    release({ title: "Orders" });
    await asking;
    expect(tabStore.get().tabs[0]!.title).toBe("Mine");
  });

  it("asks tabs.title with the statement's first 4000 characters and the automatic title", async () => {
    await loaded();
    const id = openTab("c-my")!;
    answer = async () => ({ title: "  Daily orders " });
    await requestAiTitle(id, "x".repeat(5000));
    const asked = calls.find((c) => c.method === "tabs.title")!;
    expect(asked.params).toEqual({ tabId: id, stmt: "x".repeat(4000), context: "mysql-main · shop" });
    expect(tabStore.get().tabs[0]).toMatchObject({ title: "Daily orders", titleAuto: true });
  });

  it("the agent's title event renames only tabs whose title is still automatic", async () => {
    await loaded();
    setAgentTitleHandler(applyAgentTitle);
    const auto = openTab("c-my")!;
    const named = openTab("c-rd")!;
    renameTab(named, "Cache");
    for (const tabId of [auto, named, "ask:ws-a:1"]) applyAgentEvent({ type: "title", tabId, messageId: "m1", title: " Paid orders " });
    applyAgentEvent({ type: "title", tabId: auto, messageId: "m1", title: "   " });
    expect(tabStore.get().tabs.map((t) => t.title)).toEqual(["Paid orders", "Cache"]);
    setAgentTitleHandler(null);
  });
});

describe("opening while the saved tabs load", () => {
  it("keeps a tab opened before tabs.load answers, beside the saved ones, and saves both", async () => {
    appStore.set({ app: null, tree: tree("ws-a"), error: null });
    let release: (v: unknown) => void = () => undefined;
    answer = (method) => (method === "tabs.load" ? new Promise((resolve) => (release = resolve)) : Promise.resolve({}));
    const loading = loadTabs("ws-a");
    const opened = openTab("c-rd")!;
    release({ tabs: [{ id: "saved", connId: "c-my" }], activeId: "saved" });
    await loading;
    expect(tabStore.get()).toMatchObject({ loaded: true, activeId: opened });
    expect(tabStore.get().tabs.map((t) => t.id)).toEqual(["saved", opened]);
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect((saves().at(-1)!.params.tabs as { id: string }[]).map((t) => t.id)).toEqual(["saved", opened]);
  });
});

describe("opening from the tree", () => {
  it("a click then a double click on a connection without a tab opens one tab", async () => {
    await loaded();
    openConnection("c-my", false, 1000);
    openConnection("c-my", true, 1300);
    expect(tabStore.get().tabs).toHaveLength(1);
  });

  it("a click shows the existing tab and a double click opens a second one", async () => {
    await loaded();
    const first = openTab("c-my")!;
    openTab("c-rd");
    openConnection("c-my", false, 5000);
    expect(tabStore.get()).toMatchObject({ activeId: first, flashId: first });
    openConnection("c-my", true, 5200);
    expect(tabStore.get().tabs.filter((t) => t.connId === "c-my")).toHaveLength(2);
  });
});

describe("saved tabs from tabs.load", () => {
  const good = { id: "t1", envId: "env-test", connId: "c-my", db: "shop", object: null, title: "Orders", titleAuto: false, mode: "query", view: "browse", editor: "SELECT 1" };

  it("keeps what reads, fills damaged fields with their defaults and drops the rest", () => {
    const stored = [
      good,
      { id: "t2", connId: "c-rd" },
      { id: "t3", connId: "c-my", editor: 42, title: ["x"], mode: "chart", view: 7, db: 3, esFilters: [["level", "error"], ["bad"], [1, 2]], mongoSort: null, redisPattern: "session:*" },
      { id: "t1", connId: "c-es", editor: "a second t1" },
      { connId: "c-my", editor: "no id" },
      { id: "t5", editor: "no connection" },
      { id: "  ", connId: "c-my" },
      null,
      "t6",
      [good],
    ];
    const { tabs, activeId, dropped } = readSavedTabs({ tabs: stored, activeId: "t3" }, tree());
    expect(tabs.map((t) => t.id)).toEqual(["t1", "t2", "t3"]);
    expect(dropped).toBe(7);
    expect(activeId).toBe("t3");
    expect(tabs[0]).toEqual(good);
    expect(tabs[1]).toEqual({ id: "t2", envId: "env-test", connId: "c-rd", db: null, object: null, title: "redis-cache · db 0", titleAuto: true, mode: "query", view: "browse", editor: "" });
    expect(tabs[2]).toMatchObject({ editor: "", title: "mysql-main", titleAuto: true, mode: "query", view: "browse", db: null, esFilters: [["level", "error"]], redisPattern: "session:*" });
    expect(tabs[2]).not.toHaveProperty("mongoSort");
  });

  it("answers no tabs for an answer that is not a tab list, and picks the first tab when the active one is gone", () => {
    for (const answer of [null, undefined, "tabs", 3, [], { tabs: null }, { tabs: { t1: good } }]) expect(readSavedTabs(answer, tree())).toEqual({ tabs: [], activeId: null, dropped: 0 });
    expect(readSavedTabs({ tabs: [good], activeId: "gone" }, tree()).activeId).toBe("t1");
    expect(readSavedTabs({ tabs: [good], activeId: 1 }, tree()).activeId).toBe("t1");
  });

  it("loads a damaged list without failing and saves only the tabs that read", async () => {
    await loaded("ws-a", [{ id: "t9", connId: "c-my" }, { editor: "no id" }, good], "t9");
    expect(tabStore.get().tabs.map((t) => [t.id, t.editor])).toEqual([
      ["t9", ""],
      ["t1", "SELECT 1"],
    ]);
    expect(tabStore.get().activeId).toBe("t9");
    activateTab("t1");
    await vi.advanceTimersByTimeAsync(1000);
    expect((saves()[0]!.params.tabs as { id: string }[]).map((t) => t.id)).toEqual(["t9", "t1"]);
  });
});

describe("tab bar fit", () => {
  const tab = { envName: "test", protected: false, title: "mysql-main · shop" };
  it("shows a window around the active tab", () => {
    const tabs = Array.from({ length: 30 }, () => tab);
    const [first, last] = fitWindow(tabs, 15, 1000);
    expect(first).toBeLessThanOrEqual(15);
    expect(last).toBeGreaterThanOrEqual(15);
    expect(last - first + 1).toBeLessThan(30);
    expect(Math.abs(15 - first - (last - 15))).toBeLessThanOrEqual(1);
  });

  it("shows every tab when they fit", () => {
    expect(fitWindow([tab, tab, tab], 0, 4000)).toEqual([0, 2]);
    expect(fitWindow([], -1, 4000)).toEqual([0, -1]);
  });
});
