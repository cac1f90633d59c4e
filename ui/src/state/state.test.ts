// @vitest-environment jsdom
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { beforeEach, describe, expect, it, vi } from "vitest";

const calls: { method: string; params: Record<string, unknown> }[] = [];
const eventHandlers = new Map<string, (payload: unknown) => void>();
let answer: (method: string, params: Record<string, unknown>) => Promise<unknown> = async () => ({});

vi.mock("../client", () => ({
  rpcCall: (method: string, params: Record<string, unknown> = {}) => {
    calls.push({ method, params });
    return answer(method, params);
  },
  onCoreEvent: (name: string, handler: (payload: unknown) => void) => {
    eventHandlers.set(name, handler);
    return () => undefined;
  },
  pageMode: { isRemote: false },
}));

import { currentLanguage, setLanguage } from "../i18n/lang";
import { appStore, loadAll, setPrefs, startStoreEvents } from "./appStore";
import { makeAccountFreshener } from "./links";
import type { AppState, Prefs } from "./types";
import { useLoader, type Loader } from "./useLoader";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const prefs = (extra: Partial<Prefs> = {}) => ({ theme: "system", lang: "system", accent: "azure", agentOpen: true, sidebarCollapsed: false, ...extra }) as Prefs;

beforeEach(() => {
  calls.length = 0;
  setLanguage("en");
  appStore.set({ app: { prefs: prefs() } as AppState, tree: null, error: null });
});

describe("setPrefs", () => {
  it("shows the change at once and keeps the answer", async () => {
    answer = async () => prefs({ theme: "dark" });
    const pending = setPrefs({ theme: "dark" });
    expect(appStore.get().app!.prefs.theme).toBe("dark");
    await pending;
    expect(calls).toEqual([{ method: "prefs.set", params: { patch: { theme: "dark" } } }]);
  });

  it("puts the settings back when the request fails", async () => {
    answer = async () => Promise.reject({ code: "internal", message: "local store: full" });
    await expect(setPrefs({ sidebarCollapsed: true })).rejects.toMatchObject({ code: "internal" });
    expect(appStore.get().app!.prefs.sidebarCollapsed).toBe(false);
  });

  it("follows the answer's language", async () => {
    answer = async () => prefs({ lang: "zh" });
    await setPrefs({ lang: "zh" });
    expect(currentLanguage()).toBe("zh");
  });
});

describe("loadAll", () => {
  it("loads both, applies the language and tells the core once", async () => {
    startStoreEvents();
    answer = async (method) => (method === "app.state" ? { prefs: prefs({ lang: "zh" }) } : method === "tree.get" ? { workspace: { id: "w" }, envs: [] } : {});
    await loadAll();
    await loadAll();
    expect(currentLanguage()).toBe("zh");
    expect(appStore.get().tree).toMatchObject({ workspace: { id: "w" } });
    expect(calls.filter((c) => c.method === "app.locale")).toEqual([{ method: "app.locale", params: { lang: "zh" } }]);
  });

  it("keeps what an event told while it was answering, not the older answer", async () => {
    startStoreEvents();
    let answerLoad = () => undefined as void;
    answer = (method) =>
      new Promise((resolve) => {
        const stale = method === "app.state" ? { prefs: prefs(), mcp: { on: false } } : { workspace: { id: "w" }, envs: [] };
        const previous = answerLoad;
        answerLoad = () => (previous(), resolve(stale));
      });
    const loading = loadAll();
    eventHandlers.get("tree")!({ workspace: { id: "w" }, envs: [{ id: "e", conns: [{ id: "new" }] }] });
    eventHandlers.get("mcp")!({ on: true });
    answerLoad();
    await loading;
    expect(appStore.get().tree).toMatchObject({ envs: [{ conns: [{ id: "new" }] }] });
    expect(appStore.get().app).toMatchObject({ mcp: { on: true } });

    // A load asked after the events takes its answer as it is.
    answer = async (method) => (method === "app.state" ? { prefs: prefs(), mcp: { on: false } } : { workspace: { id: "w" }, envs: [] });
    await loadAll();
    expect(appStore.get().tree).toMatchObject({ envs: [] });
    expect(appStore.get().app).toMatchObject({ mcp: { on: false } });
  });

  it("keeps the data and records the failure", async () => {
    const before = appStore.get().app;
    answer = async () => Promise.reject(new Error("core failed to start"));
    await loadAll();
    expect(appStore.get()).toMatchObject({ app: before, error: "core failed to start" });
  });
});

describe("account freshener", () => {
  it("asks once for two quick focus events and always after a return from the account pages", () => {
    let now = 10_000;
    const send = vi.fn(async () => ({}));
    const fresh = makeAccountFreshener(() => true, send, () => now);
    fresh.back();
    now += 1500;
    fresh.back();
    expect(send).toHaveBeenCalledTimes(1);
    fresh.away();
    now += 100;
    fresh.back();
    expect(send).toHaveBeenCalledTimes(2);
  });

  it("asks nothing while signed out", () => {
    const send = vi.fn(async () => ({}));
    makeAccountFreshener(() => false, send).back();
    expect(send).not.toHaveBeenCalled();
  });
});

describe("useLoader", () => {
  it("keeps only the latest load's answer", async () => {
    const resolvers: ((v: string) => void)[] = [];
    const load = () => new Promise<string>((resolve) => resolvers.push(resolve));
    let seen: Loader<string> | null = null;
    function Probe({ dep }: { dep: number }) {
      seen = useLoader(load, [dep]);
      return null;
    }
    const root = createRoot(document.createElement("div"));
    await act(async () => root.render(createElement(Probe, { dep: 1 })));
    await act(async () => root.render(createElement(Probe, { dep: 2 })));
    expect(seen!.loading).toBe(true);
    await act(async () => resolvers[1]!("second"));
    await act(async () => resolvers[0]!("first"));
    expect(seen!.data).toBe("second");
    expect(seen!.loading).toBe(false);
    act(() => root.unmount());
  });
});
