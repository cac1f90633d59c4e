// One page-wide one-second timer for every TTL countdown on screen; it runs only while some
// shown entry counts down.

import { useEffect, useState } from "react";

const listeners = new Set<() => void>();
let timer: ReturnType<typeof setInterval> | null = null;

function listen(listener: () => void): () => void {
  listeners.add(listener);
  if (!timer) timer = setInterval(() => listeners.forEach((l) => l()), 1000);
  return () => {
    listeners.delete(listener);
    if (!listeners.size && timer) {
      clearInterval(timer);
      timer = null;
    }
  };
}

export const tickRunning = () => timer !== null;

/** The current time, redrawn once a second while `active`. */
export function useTtlTick(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    setNow(Date.now());
    return listen(() => setNow(Date.now()));
  }, [active]);
  return active ? now : Date.now();
}
