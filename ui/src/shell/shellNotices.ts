// The desktop shell's own notices at the page's start: the view was loaded again after its web
// process ended, or Lanternix stopped unexpectedly the last time and left a report. The shell
// hands them over as `window.__lanxShellNotices` before any of the page's scripts run; each
// becomes one toast in the language in force.

import { localized } from "../i18n/lang";
import { toast, type ToastLevel, type ToastText } from "../kit";

/** The toast of one notice from the shell; null for a notice this page does not know. */
export function shellNoticeToast(notice: unknown): { level: ToastLevel; text: ToastText } | null {
  const { kind, log } = (notice ?? {}) as { kind?: unknown; log?: unknown };
  if (kind === "viewReloaded")
    return { level: "warn", text: () => localized("页面意外结束，已重新载入", "The view stopped unexpectedly and was reloaded") };
  if (kind === "stoppedUnexpectedly" && typeof log === "string")
    return {
      level: "error",
      text: () => localized("Lanternix 上次意外退出，日志在 {log}", "Lanternix stopped unexpectedly last time. Its log is in {log}", { log }),
    };
  return null;
}

/** Shows the notices the shell gave this page's start. */
export function showShellNotices(notices: unknown = (globalThis as { __lanxShellNotices?: unknown }).__lanxShellNotices): void {
  if (!Array.isArray(notices)) return;
  for (const notice of notices) {
    const shown = shellNoticeToast(notice);
    if (shown) toast(shown.level, shown.text);
  }
}
