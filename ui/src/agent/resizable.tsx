// A width the user drags, kept in local storage under lanx.w.{name}; double click resets it.

import { useState, type KeyboardEvent, type PointerEvent } from "react";
import { localized } from "../i18n/lang";
import { separatorMove } from "../kit/separatorKeys";

export interface WidthSpec {
  name: string;
  initial: number;
  min: number;
  max: number;
  side: "left" | "right";
}

const storageKey = (name: string) => `lanx.w.${name}`;

export function storedWidth(spec: WidthSpec): number {
  try {
    const raw = localStorage.getItem(storageKey(spec.name));
    const n = raw === null ? NaN : Number(raw);
    return Number.isFinite(n) && n >= spec.min && n <= spec.max ? n : spec.initial;
  } catch {
    return spec.initial;
  }
}

function storeWidth(name: string, width: number): void {
  try {
    localStorage.setItem(storageKey(name), String(width));
  } catch {
    // the width still applies for this page
  }
}

export function useResizableWidth(spec: WidthSpec) {
  const [width, setWidth] = useState(() => storedWidth(spec));
  const clamp = (w: number) => Math.round(Math.min(spec.max, Math.max(spec.min, w)));
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const moved = separatorMove(e.key, "vertical");
    if (moved === null) return;
    e.preventDefault();
    const next = clamp(width + (spec.side === "left" ? -moved : moved));
    setWidth(next);
    storeWidth(spec.name, next);
  };
  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    const el = e.currentTarget;
    el.setPointerCapture(e.pointerId);
    document.body.classList.add("resizing");
    const startX = e.clientX;
    const start = width;
    let now = start;
    const move = (ev: globalThis.PointerEvent) => {
      const dx = ev.clientX - startX;
      now = clamp(start + (spec.side === "left" ? -dx : dx));
      setWidth(now);
    };
    const up = () => {
      el.removeEventListener("pointermove", move);
      el.removeEventListener("pointerup", up);
      el.removeEventListener("pointercancel", up);
      document.body.classList.remove("resizing");
      storeWidth(spec.name, now);
    };
    el.addEventListener("pointermove", move);
    el.addEventListener("pointerup", up);
    el.addEventListener("pointercancel", up);
  };
  const handle = (
    <div
      className={`resize-handle ${spec.side}`}
      role="separator"
      aria-orientation="vertical"
      aria-valuemin={spec.min}
      aria-valuemax={spec.max}
      aria-valuenow={width}
      aria-label={localized("拖动调整宽度 · 双击还原", "Drag to resize · double-click to reset")}
      tabIndex={0}
      title={localized("拖动调整宽度 · 双击还原", "Drag to resize · double-click to reset")}
      onPointerDown={onPointerDown}
      onKeyDown={onKeyDown}
      onDoubleClick={() => {
        try {
          localStorage.removeItem(storageKey(spec.name));
        } catch {
          // nothing stored
        }
        setWidth(spec.initial);
      }}
    />
  );
  return { width, handle };
}
