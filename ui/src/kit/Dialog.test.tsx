// @vitest-environment jsdom
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../i18n/lang";
import { Dialog } from "./Dialog";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;

beforeEach(() => {
  setLanguage("en");
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const ways = {
  escape: () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })),
  closeButton: () => document.querySelector<HTMLButtonElement>('.sui-dialog-h button[aria-label="Close"]')?.click(),
  scrim: () => {
    const scrim = document.querySelector(".sui-scrim")!;
    scrim.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    scrim.dispatchEvent(new MouseEvent("mouseup", { bubbles: true }));
  },
};

describe("Dialog dismissal", () => {
  // Which ways close it, by the dialog's flags.
  const cases: { flags: Record<string, boolean>; closes: (keyof typeof ways)[] }[] = [
    { flags: {}, closes: ["escape", "closeButton", "scrim"] },
    { flags: { scrimCloses: false }, closes: ["escape", "closeButton"] },
    { flags: { dismissable: false }, closes: [] },
    { flags: { busy: true }, closes: [] },
  ];
  for (const { flags, closes } of cases)
    for (const way of Object.keys(ways) as (keyof typeof ways)[])
      it(`${JSON.stringify(flags)}: ${way} ${closes.includes(way) ? "closes it" : "leaves it open"}`, () => {
        const onClose = vi.fn();
        act(() => root.render(createElement(Dialog, { title: "Edit", onClose, ...flags }, createElement("input", { "aria-label": "Name" }))));
        act(() => ways[way]());
        expect(onClose).toHaveBeenCalledTimes(closes.includes(way) ? 1 : 0);
      });
});
