// The connection log of one computer, in the same table on the computer's pane and on a
// tablet's: when, which tablet, what happened, and where it came from.

import { localized } from "../i18n/lang";
import { Spinner } from "../kit";
import { logFrom, logWhat, logWhen, type LogEntry } from "./devicesTexts";

export function ConnectionLog({ entries }: { entries: LogEntry[] | null }) {
  if (entries === null) return <Spinner loading />;
  if (!entries.length) return <div className="row-hint">{localized("还没有记录。", "Nothing yet.")}</div>;
  return (
    <div className="audit-table-wrap">
      <table className="audit-table devices-log">
        <thead>
          <tr>
            <th>{localized("时间", "When")}</th>
            <th>{localized("平板", "Tablet")}</th>
            <th>{localized("事件", "What")}</th>
            <th>{localized("来自", "From")}</th>
          </tr>
        </thead>
        <tbody>
          {entries.map((e) => {
            const from = logFrom(e);
            return (
              <tr key={e.id}>
                <td className="audit-time">{logWhen(e)}</td>
                <td>{e.screenName ?? ""}</td>
                <td>{logWhat(e)}</td>
                <td title={from.title || undefined}>{from.text}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}
