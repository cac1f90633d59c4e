// The results grid: virtual rows under a sticky head, columns sized from their content, numeric
// columns aligned and grouped, local or owner-driven sorting and a copy menu on every cell.

import { memo, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { localized } from "../i18n/lang";
import { contextMenu, copyWithToast } from "../kit";
import type { Column } from "../runs/statementRun";
import { cellText, displayText } from "./cellText";
import { columnWidths, isNumericColumn, nextLocalSort, rowJson, rowTsv, sortedIndices, type SortState } from "./gridLogic";
import { useVirtualRows } from "./virtualizer";

export interface GridProps {
  columns: Column[];
  rows: unknown[][];
  numeric?: boolean[];
  sortMode?: "local" | "remote" | "none";
  sort?: SortState | null;
  onSort?: (col: number, desc: boolean) => void;
  rowHeight?: number;
  wrap?: boolean;
  selected?: number | null;
  onRowClick?: (index: number) => void;
  renderCell?: (value: unknown, row: number, col: number) => ReactNode | undefined;
  empty?: string;
}

const HEAD_HEIGHT = 30;

function useWidth(el: React.RefObject<HTMLElement | null>): number {
  const [width, setWidth] = useState(800);
  useEffect(() => {
    const node = el.current;
    if (!node || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setWidth(node.clientWidth || 800));
    observer.observe(node);
    setWidth(node.clientWidth || 800);
    return () => observer.disconnect();
  }, [el]);
  return width;
}

function cellMenu(e: React.MouseEvent, columns: Column[], row: unknown[], col: number) {
  e.preventDefault();
  const name = columns[col]?.name ?? "";
  contextMenu({ x: e.clientX, y: e.clientY }, [
    { label: localized("复制值", "Copy value"), action: () => void copyWithToast(cellText(row[col])) },
    { label: localized("复制整行（JSON）", "Copy row as JSON"), action: () => void copyWithToast(rowJson(columns, row)) },
    { label: localized("复制整行（TSV）", "Copy row as TSV"), action: () => void copyWithToast(rowTsv(row)) },
    { kind: "sep" },
    { label: localized("复制列名 {name}", "Copy column name {name}", { name }), action: () => void copyWithToast(name) },
  ]);
}

/** What every cell of a grid is drawn from; one object while the columns and widths stay. */
interface CellLook {
  columns: Column[];
  widths: number[];
  numeric: boolean[];
  renderCell?: GridProps["renderCell"];
}

function gridCell(look: CellLook, row: unknown[], r: number, c: number, nowrapMark: boolean) {
  const { columns, widths, numeric, renderCell } = look;
  const value = row[c];
  const custom = renderCell?.(value, r, c);
  const text = displayText(value, numeric[c] ?? false, columns[c]?.name ?? "");
  const classes = ["gc", numeric[c] ? "num" : "", value === null || value === undefined ? "null" : "", nowrapMark && text.length <= 12 ? "nw" : ""].filter(Boolean).join(" ");
  return (
    <div key={c} role="gridcell" className={classes} style={{ width: widths[c] }} onContextMenu={(e) => cellMenu(e, columns, row, c)}>
      {custom ?? text}
    </div>
  );
}

interface VirtualRowProps {
  look: CellLook;
  row: unknown[];
  /** The row's index in `rows`. */
  r: number;
  start: number;
  height: number;
  width: number;
  className: string;
  onRowClick?: (index: number) => void;
}

// A scroll step changes the window's ends only: the rows still in sight keep their props and are
// not drawn again, which keeps a frame short in WebKitGTK, where a grid's cells cost the most.
const VirtualRow = memo(function VirtualRow({ look, row, r, start, height, width, className, onRowClick }: VirtualRowProps) {
  return (
    <div role="row" className={className} style={{ transform: `translateY(${start}px)`, height, width }} onClick={onRowClick ? () => onRowClick(r) : undefined}>
      {look.columns.map((_, c) => gridCell(look, row, r, c, false))}
    </div>
  );
});

export function Grid(props: GridProps) {
  const { columns, rows, sortMode, rowHeight = 30, wrap, selected, onRowClick, renderCell } = props;
  const scroller = useRef<HTMLDivElement>(null);
  const width = useWidth(scroller);
  const [localSort, setLocalSort] = useState<SortState | null>(null);
  const numeric = useMemo(() => columns.map((c, i) => props.numeric?.[i] ?? isNumericColumn(c, rows, i)), [columns, rows, props.numeric]);
  const widths = useMemo(() => columnWidths(columns, rows, width), [columns, rows, width]);
  const sort = sortMode === "remote" ? (props.sort ?? null) : sortMode === "local" ? localSort : null;
  const order = useMemo(
    () => (sortMode === "local" && localSort ? sortedIndices(rows, localSort, numeric[localSort.col] ?? false) : null),
    [rows, localSort, sortMode, numeric],
  );
  const win = useVirtualRows(scroller, wrap ? 0 : rows.length, rowHeight, 14, HEAD_HEIGHT);
  const look = useMemo<CellLook>(() => ({ columns, widths, numeric, renderCell }), [columns, widths, numeric, renderCell]);
  const total = widths.reduce((a, b) => a + b, 0);
  const sortable = sortMode === "local" || sortMode === "remote";

  const clickHead = (c: number) => {
    if (!sortable) return;
    const desc = sort?.col === c ? !sort.desc : false;
    if (sortMode === "local") setLocalSort((s) => nextLocalSort(s, c));
    else props.onSort?.(c, desc);
  };

  const head = (
    <div className="grid-head" style={{ width: total, height: HEAD_HEIGHT }} role="row">
      {columns.map((c, i) => (
        <div
          key={i}
          role="columnheader"
          className={["gh", numeric[i] ? "num" : "", sortable ? "sortable" : ""].filter(Boolean).join(" ")}
          style={{ width: widths[i] }}
          title={c.typeName ? `${c.name} · ${c.typeName}` : c.name}
          onClick={() => clickHead(i)}
        >
          <span className="gh-name">{c.name}</span>
          {sort?.col === i ? <span className="gh-sort">{sort.desc ? "↓" : "↑"}</span> : null}
        </div>
      ))}
    </div>
  );

  const rowClass = (r: number) => ["gr", selected === r ? "on" : "", onRowClick ? "click" : ""].filter(Boolean).join(" ");

  if (!rows.length)
    return (
      <div className="grid-wrap">
        <div className="grid" ref={scroller} role="grid">
          {head}
          <div className="grid-empty">{props.empty ?? localized("没有数据", "No data")}</div>
        </div>
      </div>
    );

  if (wrap)
    return (
      <div className="grid-wrap wrap">
        <div className="grid" ref={scroller} role="grid">
          {head}
          {(order ?? rows.map((_, i) => i)).map((r) => (
            <div key={r} role="row" className={rowClass(r)} style={{ width: total }} onClick={onRowClick ? () => onRowClick(r) : undefined}>
              {columns.map((_, c) => gridCell(look, rows[r]!, r, c, true))}
            </div>
          ))}
        </div>
      </div>
    );

  return (
    <div className="grid-wrap">
      <div className="grid" ref={scroller} role="grid" aria-rowcount={rows.length}>
        {head}
        <div className="grid-body" style={{ height: win.totalSize, width: total }}>
          {win.items.map(({ index, start }) => {
            const r = order ? order[index]! : index;
            return <VirtualRow key={index} look={look} row={rows[r]!} r={r} start={start} height={rowHeight} width={total} className={rowClass(r)} onRowClick={onRowClick} />;
          })}
        </div>
      </div>
    </div>
  );
}
