// What a tablet answers itself and what it changes before a call reaches the computer.
import { describe, expect, it, vi } from "vitest";
import { setLanguage } from "../i18n/lang";
import type { FileServices } from "./files";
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

describe("files on the tablet", () => {
  function withFiles(answers: Record<string, unknown>) {
    const sent: [string, unknown][] = [];
    const kept: [string, string, string][] = [];
    const files: FileServices = {
      pickFile: async () => ({ name: "q.sql", text: "select 1" }),
      saveFile: async (name, mime, bytes) => (kept.push(["save", name, `${mime}:${new TextDecoder().decode(bytes)}`]), name),
      openFile: async (name, mime, bytes) => void kept.push(["open", name, `${mime}:${new TextDecoder().decode(bytes)}`]),
    };
    const storage = { getItem: () => null, setItem: () => {} };
    const call = (method: string, params: Record<string, unknown>) =>
      tabletCall(method, params, async (m, p) => (sent.push([m, p]), answers[m]), storage, files);
    return { sent, kept, call };
  }

  it.each([
    ["a chosen name", "tablet-save:rows.csv", "rows.csv", { data: btoa("a,b"), mime: "text/csv" }, { mime: "text/csv", path: "rows.csv" }, "text/csv:a,b"],
    ["nothing after the prefix", "tablet-save:", "export", { data: btoa("x") }, { path: "export" }, "application/octet-stream:x"],
    ["the computer's own name", "tablet-save:rows", "rows", { data: btoa("y"), name: "rows.xlsx" }, { name: "rows.xlsx", path: "rows.xlsx" }, "application/octet-stream:y"],
  ])("an export to the tablet with %s is saved here", async (_what, path, asked, answer, result, content) => {
    const t = withFiles({ export: answer });
    expect(await t.call("export", { path, format: "csv" })).toEqual(result);
    expect(t.sent).toEqual([["export", { format: "csv", inline: true, name: asked }]]);
    expect(t.kept).toEqual([["save", result.path, content]]);
  });

  it("sends an export to a path on the computer unchanged", async () => {
    const t = withFiles({ export: { rows: 1 } });
    await t.call("export", { path: "/home/ann/rows.csv" });
    expect(t.sent).toEqual([["export", { path: "/home/ann/rows.csv" }]]);
  });

  it.each([
    ["open", [["open", "chart.png", "image/png:png"]], {}],
    ["save", [["save", "chart.png", "image/png:png"]], { saved: "chart.png" }],
  ])("an agent's file to %s is downloaded from the computer and kept here", async (action, kept, answer) => {
    const t = withFiles({ "agent.file": { name: "chart.png", mime: "image/png", data: btoa("png") } });
    expect(await t.call("agent.file", { id: "f1", action })).toEqual(answer);
    expect(t.sent).toEqual([["agent.file", { id: "f1", action: "download" }]]);
    expect(t.kept).toEqual(kept);
  });

  it("opens a file picked on the tablet", async () => {
    expect(await withFiles({}).call("app.openDialog", { filters: [{ extensions: ["sql"] }] })).toEqual({ path: "q.sql", text: "select 1" });
  });
});

