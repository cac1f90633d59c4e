// @vitest-environment jsdom
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../i18n/lang";
import { ErrorBoundary, failureText } from "./ErrorBoundary";
import { OverlayRegion } from "./OverlayRegion";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let broken = true;
function Region({ label }: { label: string }) {
  if (broken) throw new TypeError("Cannot read properties of undefined (reading 'trim')");
  return createElement("p", null, `fine ${label}`);
}

let host: HTMLDivElement;
let root: Root;
// In development React lets the page see the failure before the boundary catches it.
const quiet = (event: ErrorEvent) => event.preventDefault();

beforeEach(() => {
  broken = true;
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  // React reports a caught failure on the console; the region reports it once more.
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  window.addEventListener("error", quiet);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  window.removeEventListener("error", quiet);
  vi.restoreAllMocks();
});

const draw = (props: Record<string, unknown>, label = "a") => act(() => root.render(createElement(ErrorBoundary, { region: ["这个标签", "this tab"], ...props } as never, createElement(Region, { label }))));
const button = (text: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === text);

describe("ErrorBoundary", () => {
  it("shows the failure in the page's language with Try again and the region's way back", () => {
    for (const [lang, title, retry] of [
      ["en", "Something went wrong in this tab", "Try again"],
      ["zh", "这个标签出了错，没能显示", "重试"],
    ] as const) {
      setLanguage(lang);
      const back = vi.fn();
      draw({ back: { label: ["关闭标签", "Close tab"], run: back } });
      expect(host.querySelector("[role=alert] .region-error-title")?.textContent).toBe(title);
      expect(host.querySelector(".region-error-text")?.textContent).toBe("Cannot read properties of undefined (reading 'trim')");
      expect(button(retry)).toBeTruthy();
      act(() => button(lang === "en" ? "Close tab" : "关闭标签")!.click());
      expect(back).toHaveBeenCalledOnce();
      act(() => root.render(null));
    }
  });

  it("draws the region again on Try again and when its key changes", () => {
    setLanguage("en");
    draw({ resetKey: "t1" });
    expect(host.querySelector("[role=alert]")).not.toBeNull();
    act(() => button("Try again")!.click());
    expect(host.querySelector("[role=alert]")).not.toBeNull();
    broken = false;
    act(() => button("Try again")!.click());
    expect(host.textContent).toBe("fine a");

    broken = true;
    draw({ resetKey: "t2" }, "b");
    expect(host.querySelector("[role=alert]")).not.toBeNull();
    broken = false;
    draw({ resetKey: "t2" }, "b");
    expect(host.querySelector("[role=alert]")).not.toBeNull();
    draw({ resetKey: "t3" }, "c");
    expect(host.textContent).toBe("fine c");
  });

  it("keeps the card inside the region's frame", () => {
    setLanguage("en");
    draw({ frame: (card: unknown) => createElement("section", { className: "frame" }, card as never) });
    expect(host.querySelector("section.frame > .region-error")).not.toBeNull();
  });

  it("shows an overlay's failure in a dialog whose closing lets go of the record and starts the overlay afresh", () => {
    setLanguage("en");
    const dismiss = vi.fn(() => {
      broken = false;
    });
    act(() => root.render(createElement(OverlayRegion, { region: ["审批", "the approvals"], dismiss }, createElement(Region, { label: "overlay" }))));
    const dialog = document.querySelector("[role=dialog]");
    expect(dialog?.textContent).toContain("Something went wrong in the approvals");
    act(() => [...dialog!.querySelectorAll("button")].find((b) => b.textContent === "Close")!.click());
    expect(dismiss).toHaveBeenCalledOnce();
    expect(host.textContent).toBe("fine overlay");
  });

  it("reads whatever was thrown", () => {
    expect(failureText(new Error("boom"))).toBe("boom");
    expect(failureText("plain")).toBe("plain");
    expect(failureText({ code: "x" })).toBe('{"code":"x"}');
    expect(failureText(undefined)).toBe("undefined");
  });
});
