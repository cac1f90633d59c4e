// The document's marks that the styles read on tablets and phones.
// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { isKeyboardChord, layoutFor, markDocument } from "./layout";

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
