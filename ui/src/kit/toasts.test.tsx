// @vitest-environment jsdom
// Notices on screen when the language changes: words the page says follow the new language,
// a server's own message stays as the server wrote it.
import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { localized, setLanguage } from "../i18n/lang";
import { toast, ToastHost, toasts } from "./toasts";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  toasts.set([]);
  setLanguage("en");
  document.body.innerHTML = "";
});

describe("toasts across a language switch", () => {
  it("redraws the page's own words and action in the new language and keeps a server's message", () => {
    setLanguage("en");
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    act(() => {
      toast("info", () => localized("正在导出 {n} 行…", "Exporting {n} rows…", { n: 3 }), { label: () => localized("取消", "Cancel"), run: () => undefined });
      toast("error", "permission denied for table orders");
      root.render(createElement(ToastHost));
    });
    const shown = () => [...host.querySelectorAll(".sui-toast")].map((t) => t.textContent);
    expect(shown()).toEqual(["Exporting 3 rows…Cancel", "permission denied for table orders"]);
    act(() => setLanguage("zh"));
    expect(shown()).toEqual(["正在导出 3 行…取消", "permission denied for table orders"]);
    expect(toasts.get().map((t) => t.text)).toEqual(["正在导出 3 行…", "permission denied for table orders"]);
    act(() => root.unmount());
  });
});
