// A headless list virtualizer for fixed-height rows: from the scroll position and the viewport
// it yields the total size and the visible items (plus overscan) with their start offsets.

import { useEffect, useState, type RefObject } from "react";

export interface VirtualItem {
  index: number;
  start: number;
}

export interface VirtualWindow {
  totalSize: number;
  items: VirtualItem[];
}

export function virtualWindow(count: number, itemSize: number, scrollTop: number, viewport: number, overscan: number): VirtualWindow {
  const totalSize = count * itemSize;
  if (count === 0 || itemSize <= 0) return { totalSize, items: [] };
  const first = Math.max(0, Math.min(count - 1, Math.floor(Math.max(0, scrollTop) / itemSize)));
  const last = Math.max(first, Math.min(count - 1, Math.ceil((Math.max(0, scrollTop) + Math.max(0, viewport)) / itemSize) - 1));
  const start = Math.max(0, first - overscan);
  const end = Math.min(count - 1, last + overscan);
  const items: VirtualItem[] = [];
  for (let i = start; i <= end; i++) items.push({ index: i, start: i * itemSize });
  return { totalSize, items };
}

/** Follows the scroll element's position and height; answers the window to draw. */
export function useVirtualRows(scroller: RefObject<HTMLElement | null>, count: number, itemSize: number, overscan = 14, headerSize = 0): VirtualWindow {
  const [view, setView] = useState({ top: 0, height: 600 });
  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    let frame = 0;
    const read = () => {
      frame = 0;
      setView((old) => {
        const top = Math.max(0, el.scrollTop - headerSize);
        const height = el.clientHeight;
        return old.top === top && old.height === height ? old : { top, height };
      });
    };
    const onScroll = () => {
      if (!frame) frame = requestAnimationFrame(read);
    };
    read();
    el.addEventListener("scroll", onScroll, { passive: true });
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(onScroll);
    observer?.observe(el);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      el.removeEventListener("scroll", onScroll);
      observer?.disconnect();
    };
  }, [scroller, headerSize]);
  return virtualWindow(count, itemSize, view.top, view.height, overscan);
}
