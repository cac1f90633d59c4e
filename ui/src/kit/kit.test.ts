import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../client", () => ({ rpcCall: vi.fn(async () => ({})), onCoreEvent: () => () => undefined, pageMode: { isRemote: false } }));

import { promptProblem } from "./appDialogs";
import { secretToSend, countBadge, avatarLetter } from "./controls";
import { placeContextMenu, filterEntries, type MenuEntry } from "./Menu";
import { keepInside, nextByLetter, nextEnabled } from "./menuKeys";
import { placeListBox } from "./Select";
import { matchesShortcut, shortcutLabel } from "./shortcuts";
import { toast, toastLifetime, toasts } from "./toasts";
import { separatorMove } from "./separatorKeys";
import { webLink } from "./webLink";
import { openLink } from "../state/links";
import { rpcCall } from "../client";

describe("toasts", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    toasts.set([]);
  });
  afterEach(() => vi.useRealTimers());

  it("keeps at most four, the fifth pushing the oldest off at once", () => {
    for (let i = 1; i <= 5; i++) toast("info", `t${i}`);
    expect(toasts.get().map((t) => t.text)).toEqual(["t2", "t3", "t4", "t5"]);
  });

  it("lives 10 s with an action, 7 s for errors, else 3.8 s", () => {
    expect([toastLifetime("ok", { label: "Undo", run() {} }), toastLifetime("error"), toastLifetime("info")]).toEqual([10000, 7000, 3800]);
    toast("error", "e");
    toast("ok", "o");
    vi.advanceTimersByTime(3800);
    expect(toasts.get().map((t) => t.text)).toEqual(["e"]);
    vi.advanceTimersByTime(3200);
    expect(toasts.get()).toEqual([]);
  });
});

describe("menu keys", () => {
  const enabled = [true, false, true, true, false];
  it.each([
    [0, 1, 2],
    [3, 1, 0],
    [0, -1, 3],
    [-1, 1, 0],
  ] as const)("from %i by %i goes to %i", (from, step, to) => {
    expect(nextEnabled(enabled, from, step)).toBe(to);
  });

  it("cycles through options starting with a letter, skipping disabled ones", () => {
    const labels = ["apple", "avocado", "banana", "apricot", "acorn"];
    const on = [true, true, true, false, true];
    expect(nextByLetter(labels, on, 0, "a")).toBe(1);
    expect(nextByLetter(labels, on, 1, "A")).toBe(4);
    expect(nextByLetter(labels, on, 4, "a")).toBe(0);
    expect(nextByLetter(labels, on, 0, "z")).toBe(-1);
  });

  it("filters entries by their text", () => {
    const entries: MenuEntry[] = [{ label: "Rename" }, { kind: "sep" }, { label: "Close", sub: "this tab" }, { kind: "hint", text: "x" }];
    expect(filterEntries(entries, "TAB").map((e) => ("label" in e ? e.label : ""))).toEqual(["Close"]);
    expect(filterEntries(entries, " ")).toBe(entries);
  });
});

describe("placement", () => {
  const view = { width: 1000, height: 700 };
  it("shifts a context menu opened near the bottom right fully into view", () => {
    const pos = placeContextMenu({ x: 990, y: 690 }, { width: 220, height: 300 }, "left", view);
    expect(pos.x + 220).toBeLessThanOrEqual(994);
    expect(pos.y + 300).toBeLessThanOrEqual(694);
    expect(pos.y).toBe(382);
  });

  it("keeps boxes 8 px inside", () => {
    expect(keepInside(-50, -50, 100, 100, 8, view)).toEqual({ x: 8, y: 8 });
  });

  it("opens a select above its button when there is little room below", () => {
    const below = placeListBox({ left: 100, top: 100, bottom: 130, width: 150 }, 5, view);
    expect(below).toMatchObject({ up: false, top: 134, width: 200 });
    const above = placeListBox({ left: 950, top: 600, bottom: 630, width: 150 }, 20, view);
    expect(above.up).toBe(true);
    expect(above.left).toBe(1000 - 200 - 8);
    expect(above.maxHeight).toBe(320);
  });
});

describe("small rules", () => {
  it("labels shortcuts per platform", () => {
    expect(shortcutLabel({ key: "e", shift: true }, true)).toBe("⇧⌘E");
    expect(shortcutLabel({ key: "e", shift: true }, false)).toBe("Ctrl+Shift+E");
    expect(shortcutLabel({ key: "w" }, false)).toBe("Ctrl+W");
  });

  it("matches shortcuts with Cmd or Ctrl, exact Shift and no Alt", () => {
    const ev = (init: KeyboardEventInit) => ({ key: "", code: "", metaKey: false, ctrlKey: false, shiftKey: false, altKey: false, ...init }) as KeyboardEvent;
    expect(matchesShortcut(ev({ key: "O", ctrlKey: true, shiftKey: true }), { key: "o", shift: true })).toBe(true);
    expect(matchesShortcut(ev({ key: "Ø", code: "KeyO", metaKey: true, shiftKey: true }), { key: "o", shift: true })).toBe(true);
    expect(matchesShortcut(ev({ key: "o", ctrlKey: true }), { key: "o", shift: true })).toBe(false);
    expect(matchesShortcut(ev({ key: "o", ctrlKey: true, shiftKey: true, altKey: true }), { key: "o", shift: true })).toBe(false);
  });

  it("sends secrets by state", () => {
    expect([secretToSend({ kind: "unchanged" }), secretToSend({ kind: "cleared" }), secretToSend({ kind: "new", text: "pw" })]).toEqual([undefined, "", "pw"]);
  });

  it("writes badges and avatar letters", () => {
    expect([countBadge(7), countBadge(100)]).toEqual(["7", "99+"]);
    expect([avatarLetter("lin"), avatarLetter("  "), avatarLetter(null)]).toEqual(["L", "?", "?"]);
  });

  it("validates prompt texts only once they are not empty", () => {
    const options = { title: "t", validate: (s: string) => (s.includes("/") ? "no slashes" : null) };
    expect(promptProblem(options, "")).toEqual({ valid: false, message: null });
    expect(promptProblem({ ...options, allowEmpty: true }, " ")).toEqual({ valid: true, message: null });
    expect(promptProblem(options, "a/b")).toEqual({ valid: false, message: "no slashes" });
    expect(promptProblem(options, "ab")).toEqual({ valid: true, message: null });
  });
});

describe("links a browser may open", () => {
  it.each<[unknown, string | null]>([
    ["https://github.com/k2-fsa/sherpa-onnx", "https://github.com/k2-fsa/sherpa-onnx"],
    [" HTTPS://example.com ", "HTTPS://example.com"],
    ["http://127.0.0.1:7466/account", "http://127.0.0.1:7466/account"],
    ["mailto:team@example.com", "mailto:team@example.com"],
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    ["vscode://open?x", null],
    ["data:text/html,hi", null],
    ["//example.com", null],
    [42, null],
  ])("%j → %j", (url, link) => {
    expect(webLink(url)).toBe(link);
  });
});

describe("opening links", () => {
  it("hands only web and mail links to the core", async () => {
    vi.mocked(rpcCall).mockClear();
    for (const url of ["javascript:alert(1)", "file:///etc/passwd", "lanternix://approvals"]) await openLink(url);
    expect(rpcCall).not.toHaveBeenCalled();
    await openLink("https://example.com/docs");
    expect(rpcCall).toHaveBeenCalledWith("app.openUrl", { url: "https://example.com/docs" });
  });
});

describe("separators from the keyboard", () => {
  it.each<[string, "vertical" | "horizontal", number | null]>([
    ["ArrowLeft", "vertical", -16],
    ["ArrowRight", "vertical", 16],
    ["ArrowUp", "vertical", null],
    ["ArrowUp", "horizontal", -16],
    ["ArrowDown", "horizontal", 16],
    ["ArrowLeft", "horizontal", null],
    ["Home", "horizontal", -Infinity],
    ["End", "vertical", Infinity],
    ["Enter", "vertical", null],
  ])("%s on a %s separator moves it %s", (key, orientation, moved) => {
    expect(separatorMove(key, orientation)).toBe(moved);
  });
});
