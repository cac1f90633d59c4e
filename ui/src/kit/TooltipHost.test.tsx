// @vitest-environment jsdom
// The page's tooltip over titled elements inside titled elements: the window must find no title
// left to draw a tooltip of its own while the page draws one.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TooltipHost } from "./Tooltip";

function pointer(type: "pointerover" | "pointerout", target: Element, relatedTarget: Element | null = null) {
  const event = new MouseEvent(type, { bubbles: true, relatedTarget });
  Object.defineProperty(event, "pointerType", { value: "mouse" });
  act(() => void target.dispatchEvent(event));
}

/** What the window could draw for the pointer over `el`: the nearest title left on it or around it. */
const windowTitle = (el: Element) => el.closest("[title]")?.getAttribute("title") ?? null;
const pageTooltip = () => document.getElementById("sui-tooltip")?.textContent ?? null;

describe("tooltips of nested titles", () => {
  let root: ReturnType<typeof createRoot>;
  beforeEach(() => {
    vi.useFakeTimers();
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    document.body.innerHTML = '<div id="tips"></div><button id="row" title="mysql-main · shop"><span id="name">mysql-main</span><span id="warn" title="Soft read-only">⚠</span></button>';
    root = createRoot(document.getElementById("tips")!);
    act(() => root.render(<TooltipHost />));
  });
  afterEach(() => {
    act(() => root.unmount());
    vi.useRealTimers();
  });

  const rest = () => act(() => void vi.advanceTimersByTime(600));
  const el = (id: string) => document.getElementById(id)!;

  it.each<[string, string[], string]>([
    ["the row alone", ["row"], "mysql-main · shop"],
    ["from the row onto its mark", ["row", "warn"], "Soft read-only"],
    ["onto the mark straight away", ["warn"], "Soft read-only"],
    ["from the mark back onto the row's name", ["row", "warn", "name"], "mysql-main · shop"],
  ])("%s: one tooltip, the nearest title's", (_case, path, shown) => {
    let from: Element | null = null;
    for (const id of path) {
      if (from) pointer("pointerout", from, el(id));
      pointer("pointerover", el(id));
      from = el(id);
    }
    rest();
    expect(pageTooltip()).toBe(shown);
    expect(windowTitle(from!)).toBeNull();
  });

  it("leaving gives every title back", () => {
    pointer("pointerover", el("row"));
    pointer("pointerout", el("row"), el("name"));
    pointer("pointerover", el("warn"));
    rest();
    pointer("pointerout", el("warn"), document.body);
    expect(el("row").getAttribute("title")).toBe("mysql-main · shop");
    expect(el("warn").getAttribute("title")).toBe("Soft read-only");
    expect(pageTooltip()).toBeNull();
  });
});
