import { afterEach, describe, expect, it } from "vitest";
import { setLanguage } from "../i18n/lang";
import { toasts, toastWords } from "../kit";
import { shellNoticeToast, showShellNotices } from "./shellNotices";

describe("shellNoticeToast", () => {
  it.each([
    [{ kind: "viewReloaded" }, { level: "warn", text: "The view stopped unexpectedly and was reloaded" }],
    [
      { kind: "stoppedUnexpectedly", log: "/home/a/.local/share/lanternix/last-crash.log" },
      { level: "error", text: "Lanternix stopped unexpectedly last time. Its log is in /home/a/.local/share/lanternix/last-crash.log" },
    ],
    [{ kind: "stoppedUnexpectedly" }, null],
    [{ kind: "somethingNew" }, null],
    [null, null],
  ])("%j", (notice, shown) => {
    setLanguage("en");
    const made = shellNoticeToast(notice);
    expect(made && { level: made.level, text: toastWords(made.text) }).toEqual(shown);
  });
});

describe("showShellNotices", () => {
  afterEach(() => toasts.set([]));

  it("gives each known notice one toast, in the language in force", () => {
    setLanguage("zh");
    showShellNotices([{ kind: "viewReloaded" }, { kind: "unknown" }, { kind: "stoppedUnexpectedly", log: "/tmp/x.log" }]);
    expect(toasts.get().map(({ level, text }) => ({ level, text }))).toEqual([
      { level: "warn", text: "页面意外结束，已重新载入" },
      { level: "error", text: "Lanternix 上次意外退出，日志在 /tmp/x.log" },
    ]);
    setLanguage("en");
    expect(toasts.get().map(({ text }) => text)).toEqual([
      "The view stopped unexpectedly and was reloaded",
      "Lanternix stopped unexpectedly last time. Its log is in /tmp/x.log",
    ]);
  });

  it("shows nothing when the shell gave no list", () => {
    showShellNotices(undefined);
    expect(toasts.get()).toEqual([]);
  });
});
