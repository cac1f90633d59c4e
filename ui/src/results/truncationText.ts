// What the Truncated mark of a result says: whose row cap cut the result, how many rows the grid
// holds, and the way to the other rows that this person really has (the grid itself does not page).

import { formatNumber } from "../i18n/format";
import { localized } from "../i18n/lang";
import { appStore } from "../state/appStore";

export function truncationTip(shown: number, canExport: boolean): string {
  const ws = appStore.get().tree?.workspace;
  const values = { ws: ws?.name ?? "", n: formatNumber(shown) };
  const cut =
    ws?.kind === "team"
      ? localized("超过 {ws} 的单次返回上限，只显示前 {n} 行。", shown === 1 ? "Over {ws}'s max rows per query, so only the first row is shown." : "Over {ws}'s max rows per query, so only the first {n} rows are shown.", values)
      : localized("超过单次返回上限，只显示前 {n} 行。", shown === 1 ? "Over the max rows per query, so only the first row is shown." : "Over the max rows per query, so only the first {n} rows are shown.", values);
  const rest = canExport
    ? localized("导出会重新运行语句，写出所有行（不超过导出上限）。", "Export runs the statement again and writes every row, up to the export limit.")
    : localized("想看其余的行，请缩小查询范围。", "Narrow the query to see the other rows.");
  return localized("{cut}{rest}", "{cut} {rest}", { cut, rest });
}
