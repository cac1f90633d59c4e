// What a tablet answers itself and what it changes before a call reaches the computer.
import { describe, expect, it, vi } from "vitest";
import { setLanguage } from "../i18n/lang";
import { tabletCall, TABLET_PREFS_KEY } from "./tabletCalls";

function tablet(stored: string | null = null) {
  const items = new Map<string, string>(stored === null ? [] : [[TABLET_PREFS_KEY, stored]]);
  const storage = { getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v) };
  const sent: [string, unknown][] = [];
  const send = vi.fn(async (method: string, params: Record<string, unknown>) => {
    sent.push([method, params]);
    if (method === "app.state") return { prefs: { theme: "light", editorFont: 13 }, version: "1" };
    if (method === "prefs.set") return { theme: "light", editorFont: (params.patch as { editorFont: number }).editorFont };
    return { echoed: method };
  });
  return { items, sent, call: (method: string, params: Record<string, unknown>) => tabletCall(method, params, send, storage) };
}

describe("the tablet's own answers", () => {
  it.each([
    ["only the tablet's theme", { theme: "dark" }, [["app.state", {}]], { theme: "dark", editorFont: 13 }],
    ["the theme and a computer pref", { theme: "dark", editorFont: 15 }, [["prefs.set", { patch: { editorFont: 15 } }]], { theme: "dark", editorFont: 15 }],
  ])("prefs.set with %s", async (_what, patch, sent, answer) => {
    const t = tablet("{broken");
    expect(await t.call("prefs.set", { patch })).toEqual(answer);
    expect(t.sent).toEqual(sent);
    expect(JSON.parse(t.items.get(TABLET_PREFS_KEY)!)).toEqual({ theme: "dark" });
  });

  it("overlays the computer's app state with the tablet's prefs and marks it remote", async () => {
    const t = tablet('{"lang":"en","sidebarCollapsed":true}');
    expect(await t.call("app.state", {})).toEqual({ prefs: { theme: "light", editorFont: 13, lang: "en", sidebarCollapsed: true }, version: "1", remote: true });
  });

  it.each([
    ["app.saveDialog", { defaultName: "" }, { path: "tablet-save:export" }],
    ["app.saveDialog", { defaultName: "rows.csv" }, { path: "tablet-save:rows.csv" }],
    ["app.locale", { locale: "zh" }, {}],
    ["conn.list", {}, { echoed: "conn.list" }],
  ])("%s %o answers %o", async (method, params, answer) => {
    const t = tablet();
    expect(await t.call(method, params)).toEqual(answer);
    expect(t.sent.length).toBe(method === "conn.list" ? 1 : 0);
  });

  it("refuses to reveal a file, for there is no file manager", async () => {
    setLanguage("en");
    await expect(tablet().call("agent.file", { action: "reveal" })).rejects.toMatchObject({ code: "unsupported" });
  });
});
