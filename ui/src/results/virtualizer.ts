// A headless list virtualizer for fixed-height rows: from the scroll position and the viewport
// it yields the total size and the visible items (plus overscan) with their start offsets. A
// list taller than a browser can scroll is mapped onto the tallest body it can.

import { useEffect, useState, type RefObject } from "react";

export interface VirtualItem {
  index: number;
  start: number;
}

export interface VirtualWindow {
  totalSize: number;
  items: VirtualItem[];
}

/**
 * The tallest list body handed to the page. WebKitGTK and Chromium both stop a box's height a
 * little above 33.5 million px, and translations past about 8 million px lose whole-pixel
 * precision in the float math of transforms, so rows would overlap or part. A longer list (a
 * row cap allows 10 million rows) maps its scroll range onto this height instead: the scroll
 * position stands for a proportional place in the list, and the rows in sight are placed
 * around the scroll position.
 */
export const MAX_SCROLL_SIZE = 8_000_000;

export function virtualWindow(count: number, itemSize: number, scrollTop: number, viewport: number, overscan: number, maxSize = MAX_SCROLL_SIZE): VirtualWindow {
  const fullSize = count * itemSize;
  const totalSize = Math.min(fullSize, maxSize);
  if (count === 0 || itemSize <= 0) return { totalSize, items: [] };
  const view = Math.max(0, viewport);
  const top = Math.max(0, scrollTop);
  // Where in the whole list the scroll position stands; the same place when the list fits.
  const scrolled = fullSize <= maxSize ? top : (Math.min(top, totalSize - view) * (fullSize - view)) / Math.max(1, totalSize - view);
  const first = Math.max(0, Math.min(count - 1, Math.floor(scrolled / itemSize)));
  const last = Math.max(first, Math.min(count - 1, Math.ceil((scrolled + view) / itemSize) - 1));
  const start = Math.max(0, first - overscan);
  const end = Math.min(count - 1, last + overscan);
  const shift = fullSize <= maxSize ? 0 : Math.min(top, totalSize - view) - scrolled;
  const items: VirtualItem[] = [];
  for (let i = start; i <= end; i++) items.push({ index: i, start: i * itemSize + shift });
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
