// A chart the agent drew, as a card: title, chart/table toggle, re-run, copy and open of its
// statement, and a foot naming where the numbers came from.

import { useEffect, useRef, useState } from "react";
import { rpcCall, toCallError } from "../../client";
import { localized } from "../../i18n/lang";
import { copyWithToast, IconButton, toast } from "../../kit";
import { navigation } from "../../state/navigation";
import { openTab } from "../../tabs/tabStore";
import { ChartBody, TableKind } from "./Charts";
import type { ChartData, ChartDef } from "./chartMath";

export interface WidgetSource {
  connId?: string;
  database?: string | null;
  statement?: string;
  envName?: string;
  connName?: string;
}

export interface WidgetPart {
  widget?: ChartDef;
  data?: ChartData;
  source?: WidgetSource;
}

/** The width of an element, followed as it changes; 0 until measured. */
export function useWidth<T extends HTMLElement>(): [React.RefObject<T>, number] {
  const ref = useRef<T>(null);
  const [width, setWidth] = useState(0);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    setWidth(el.clientWidth);
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setWidth(el.clientWidth));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  return [ref, width];
}

export function openStatementTab(source: WidgetSource): void {
  const id = source.connId ? openTab(source.connId, { db: source.database ?? null, editor: source.statement ?? "" }) : null;
  if (!id) {
    toast("error", () => localized("找不到这个连接", "Couldn't find this connection"));
    return;
  }
  navigation.set((old) => ({ ...old, screen: { name: "query" } }));
}

export function WidgetCard({ part }: { part: WidgetPart }) {
  const def = part.widget ?? {};
  const [data, setData] = useState<ChartData>(part.data ?? { columns: [], rows: [] });
  const [asTable, setAsTable] = useState(def.type === "table");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [ref, width] = useWidth<HTMLDivElement>();
  const source = part.source;

  const rerun = async () => {
    if (!source?.statement || busy) return;
    setBusy(true);
    setError(null);
    try {
      const answer = await rpcCall<ChartData>("widget.data", { connId: source.connId, db: source.database ?? null, statement: source.statement });
      setData({ columns: answer.columns ?? [], rows: answer.rows ?? [], truncated: !!answer.truncated });
    } catch (e) {
      setError(toCallError(e).message);
    } finally {
      setBusy(false);
    }
  };

  const n = data.rows.length;
  const where = source ? [`${source.envName ?? ""} / ${source.connName ?? ""}`, source.database].filter(Boolean).join(" · ") : localized("Agent 汇总的数据", "Numbers combined by the Agent");
  const rowsText = localized("{n} 行", n === 1 ? "{n} row" : "{n} rows", { n });
  return (
    <div className="widget-card">
      <div className="widget-head">
        <div className="widget-titles">
          {def.title ? <strong>{def.title}</strong> : null}
          {def.subtitle ? <span className="widget-sub">{def.subtitle}</span> : null}
        </div>
        {def.type !== "table" ? (
          <div className="widget-toggle" role="group">
            <button type="button" className={asTable ? "" : "on"} title={localized("显示图表", "Show the chart")} onClick={() => setAsTable(false)}>{localized("图表", "Chart")}</button>
            <button type="button" className={asTable ? "on" : ""} title={localized("显示为表格", "Show as a table")} onClick={() => setAsTable(true)}>{localized("表格", "Table")}</button>
          </div>
        ) : null}
        {source?.statement ? (
          <>
            <IconButton icon="refresh" size="sm" className={busy ? "spin" : undefined} label={localized("重新运行查询", "Run the query again")} onClick={() => void rerun()} />
            <IconButton icon="copy" size="sm" label={localized("复制查询", "Copy the query")} onClick={() => void copyWithToast(source.statement!)} />
            <IconButton icon="external" size="sm" label={localized("在新标签打开查询", "Open the query in a new tab")} onClick={() => openStatementTab(source)} />
          </>
        ) : null}
      </div>
      <div className={busy ? "widget-body busy" : "widget-body"}>
        {error ? <div className="widget-error">{error}</div> : null}
        <div className="widget-canvas" ref={ref}>
          {!n ? <div className="widget-empty">{localized("查询没有返回行", "The query returned no rows")}</div> : asTable ? <TableKind def={def.type === "table" ? def : { ...def, y: undefined }} data={data} /> : <ChartBody def={def} data={data} width={width} />}
        </div>
      </div>
      <div className="widget-foot">
        <span>{`${where} · ${rowsText}${data.truncated ? localized("（已截断）", " (truncated)") : ""}`}</span>
        <span className="widget-cols">{(def.y ?? []).slice(0, 3).join(" · ")}</span>
      </div>
    </div>
  );
}
