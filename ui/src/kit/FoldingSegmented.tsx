// A segmented choice for toolbars that may not have room for all its options: the options stay
// one row that scrolls sideways inside the room it gets, the chosen one kept in sight, and while
// some are out of sight a button beside the row lists them all in a menu. Every option stays a
// radio button of the group, so keys, assistive technology and tests reach each one as before.

import { useLayoutEffect, useRef, useState, type RefObject } from "react";
import { IconButton, Segmented, type SegOption } from "./controls";
import { contextMenu } from "./Menu";

/**
 * Whether the row's options are wider than the row, followed as either changes size. The
 * options' full width and the chosen one's are also set on the fold (--sui-seg-width and
 * --sui-seg-least), so a toolbar gives it between those and the menu button's room (the row
 * itself asks for no width of its own).
 */
function useOverflowing(fold: RefObject<HTMLElement>, row: RefObject<HTMLElement>, value: string): boolean {
  const [overflowing, setOverflowing] = useState(false);
  useLayoutEffect(() => {
    const box = row.current;
    const options = box?.firstElementChild as HTMLElement | null;
    if (!box || !options) return;
    const check = () => {
      const chosen = options.querySelector<HTMLElement>('[aria-checked="true"]');
      const style = getComputedStyle(options);
      const inset = parseFloat(style.paddingLeft) + parseFloat(style.paddingRight);
      fold.current?.style.setProperty("--sui-seg-width", `${options.offsetWidth}px`);
      fold.current?.style.setProperty("--sui-seg-least", `${(chosen?.offsetWidth ?? 0) + inset}px`);
      setOverflowing(options.offsetWidth > box.clientWidth + 1);
    };
    check();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(check);
    observer.observe(box);
    observer.observe(options);
    return () => observer.disconnect();
  }, [fold, row, value]);
  return overflowing;
}

/** Scrolls the row only as far as it takes to show the chosen option whole. */
function showChosen(row: HTMLElement) {
  const chosen = row.querySelector<HTMLElement>('[aria-checked="true"]');
  if (!chosen) return;
  // The row is the buttons' offset parent (it is positioned), so offsets count from its start.
  const left = chosen.offsetLeft;
  if (left < row.scrollLeft) row.scrollLeft = left;
  else if (left + chosen.offsetWidth > row.scrollLeft + row.clientWidth) row.scrollLeft = left + chosen.offsetWidth - row.clientWidth;
}

export interface FoldingSegmentedProps<T extends string> {
  value: T;
  options: SegOption<T>[];
  onChange: (v: T) => void;
  /** The group's name, also the menu button's label. */
  label: string;
  className?: string;
}

export function FoldingSegmented<T extends string>({ value, options, onChange, label, className }: FoldingSegmentedProps<T>) {
  const fold = useRef<HTMLDivElement>(null);
  const row = useRef<HTMLDivElement>(null);
  const overflowing = useOverflowing(fold, row, value);
  useLayoutEffect(() => {
    if (row.current && overflowing) showChosen(row.current);
  }, [value, overflowing, options.length]);
  const openMenu = (anchor: HTMLElement) =>
    contextMenu(
      anchor,
      options.map((o) => ({
        kind: "radio" as const,
        label: typeof o.label === "string" ? o.label : o.value,
        sub: o.title,
        checked: o.value === value,
        disabled: o.disabled,
        action: () => {
          if (o.value !== value) onChange(o.value);
        },
      })),
      { align: "right" },
    );
  return (
    <div ref={fold} className={className ? `sui-seg-fold ${className}` : "sui-seg-fold"} data-overflowing={overflowing ? "" : undefined}>
      <div
        className="sui-seg-row"
        ref={row}
        onWheel={(e) => {
          // A mouse wheel scrolls the row sideways, the only way it can go.
          if (overflowing && Math.abs(e.deltaY) > Math.abs(e.deltaX)) e.currentTarget.scrollLeft += e.deltaY;
        }}
      >
        <Segmented value={value} options={options} onChange={onChange} label={label} />
      </div>
      {overflowing ? <IconButton icon="chevDown" size="sm" className="sui-seg-more" label={label} onClick={(e) => openMenu(e.currentTarget)} /> : null}
    </div>
  );
}
