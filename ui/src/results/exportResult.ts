// Export of a result: the core runs the statement again under the export cap and writes the
// file chosen in the save dialog; the rows on screen are never written from here.

import { rpcCall } from "../client";
import { formatNumber } from "../i18n/format";
import { localized } from "../i18n/lang";
import { dismissToast, toast } from "../kit";
import type { Tab } from "../tabs/tabStore";
import { exportBaseName } from "./resultViews";

export async function exportResult(tab: Pick<Tab, "connId" | "db" | "title">, stmt: string, format: "csv" | "json"): Promise<void> {
  let running: number | null = null;
  try {
    const base = exportBaseName(stmt, tab.title);
    const chosen = await rpcCall<{ path?: string | null }>("app.saveDialog", {
      defaultName: `${base}.${format}`,
      filters: [{ name: format.toUpperCase(), extensions: [format] }],
    });
    const path = chosen?.path;
    if (!path) return;
    running = toast("info", () => localized("正在导出…", "Exporting…"));
    const done = await rpcCall<{ rows: number; path: string; truncated?: boolean }>("export", { connId: tab.connId, db: tab.db, stmt, format, path });
    const n = done.rows ?? 0;
    toast(
      "ok",
      () =>
        localized("已导出 {n} 行 → {path}", n === 1 ? "Exported {n} row → {path}" : "Exported {n} rows → {path}", { n: formatNumber(n), path: done.path ?? path }) +
        (done.truncated ? localized("（达到导出上限，已截断）", " (hit the export limit, truncated)") : ""),
    );
  } catch (error) {
    toast("error", error instanceof Error ? error.message : String(error));
  } finally {
    // The export has ended either way: its notice goes, whatever its own lifetime.
    if (running !== null) dismissToast(running);
  }
}
