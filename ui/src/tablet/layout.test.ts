// The document's marks that the styles read on tablets and phones.
// @vitest-environment jsdom
import { beforeAll, describe, expect, it, vi } from "vitest";
import { isKeyboardChord, layoutFor, longPressMenus, markDocument } from "./layout";

describe("the layout marks", () => {
  it.each([
    [false, 500, "desktop"],
    [false, 1400, "desktop"],
    [true, 599, "phone"],
    [true, 600, "tablet"],
    [true, 1366, "tablet"],
  ] as const)("remote %s at %i px is %s", (remote, width, layout) => {
    expect(layoutFor(remote, width)).toBe(layout);
  });

  it.each([
    [{ key: "k", metaKey: true, ctrlKey: false }, true],
    [{ key: "c", metaKey: false, ctrlKey: true }, true],
    [{ key: "Control", metaKey: false, ctrlKey: true }, false],
    [{ key: "a", metaKey: false, ctrlKey: false }, false],
  ])("%o is a hardware keyboard chord: %s", (event, chord) => {
    expect(isKeyboardChord(event)).toBe(chord);
  });

  it("marks a tablet, follows its width and notices a hardware keyboard", () => {
    const root = document.documentElement;
    Object.defineProperty(window, "innerWidth", { configurable: true, value: 1024 });
    markDocument(true, false);
    expect([root.getAttribute("data-layout"), root.classList.contains("tablet"), root.hasAttribute("data-touch")]).toEqual(["tablet", true, true]);
    Object.defineProperty(window, "innerWidth", { configurable: true, value: 420 });
    window.dispatchEvent(new Event("resize"));
    expect(root.getAttribute("data-layout")).toBe("phone");
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Control", ctrlKey: true }));
    expect(root.classList.contains("kbd")).toBe(false);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "k", ctrlKey: true }));
    expect(root.classList.contains("kbd")).toBe(true);
  });
});

describe("a long press on iOS", () => {
  beforeAll(() => longPressMenus(window));

  function press(target: Element, moves: [number, number][] = []) {
    const touch = (x: number, y: number) => ({ clientX: x, clientY: y, target }) as unknown as Touch;
    const start = new Event("touchstart", { bubbles: true }) as TouchEvent;
    Object.defineProperty(start, "touches", { value: [touch(100, 100)] });
    target.dispatchEvent(start);
    for (const [x, y] of moves) {
      const move = new Event("touchmove", { bubbles: true }) as TouchEvent;
      Object.defineProperty(move, "touches", { value: [touch(x, y)] });
      target.dispatchEvent(move);
    }
  }

  it.each([
    ["held still on a row", "div", [], 1],
    ["moved a little", "div", [[105, 106]], 1],
    ["moved away", "div", [[100, 115]], 0],
    ["on a field", "input", [], 0],
  ] as const)("%s (a %s) opens as many menus as it should", async (_what, tag, moves, menus) => {
    vi.useFakeTimers();
    const target = document.body.appendChild(document.createElement(tag));
    let opened = 0;
    target.addEventListener("contextmenu", () => (opened += 1));
    press(target, moves as unknown as [number, number][]);
    vi.advanceTimersByTime(449);
    expect(opened).toBe(0);
    vi.advanceTimersByTime(1);
    expect(opened).toBe(menus);
    target.dispatchEvent(new Event("touchend", { bubbles: true }));
    target.remove();
    vi.useRealTimers();
  });
});
