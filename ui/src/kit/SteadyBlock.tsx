// Blocks of a dialog whose content changes under the pointer: what follows them (a footer's
// buttons) stays where it is.

import { useLayoutEffect, useRef, type ReactNode } from "react";

/** One of several texts shown in the room of the tallest, so switching among them moves nothing. */
export function TextChoice({ texts, shown, className }: { texts: ReactNode[]; shown: number; className?: string }) {
  return (
    <span className={className ? `sui-text-choice ${className}` : "sui-text-choice"}>
      {texts.map((text, i) => (
        <span key={i} data-shown={i === shown ? "" : undefined} aria-hidden={i === shown ? undefined : true}>
          {text}
        </span>
      ))}
    </span>
  );
}

/** A block that keeps the tallest height it reached while open, so a note that goes leaves its room. */
export function SteadyBlock({ children, className }: { children: ReactNode; className?: string }) {
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    let tallest = 0;
    const keep = () => {
      if (el.offsetHeight <= tallest) return;
      tallest = el.offsetHeight;
      el.style.minHeight = `${tallest}px`;
    };
    const watch = new ResizeObserver(keep);
    watch.observe(el);
    return () => watch.disconnect();
  }, []);
  return (
    <div ref={box} className={className}>
      {children}
    </div>
  );
}
