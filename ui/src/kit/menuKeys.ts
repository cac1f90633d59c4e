// Keyboard movement shared by menus, filtered menus and selects.

/** The next enabled index from `from` in direction `step`, wrapping; -1 when none is enabled. */
export function nextEnabled(enabled: readonly boolean[], from: number, step: 1 | -1): number {
  const n = enabled.length;
  if (!n) return -1;
  for (let i = 1; i <= n; i++) {
    const at = (((from + step * i) % n) + n) % n;
    if (enabled[at]) return at;
  }
  return -1;
}

export function firstEnabled(enabled: readonly boolean[]): number {
  return enabled.indexOf(true);
}

export function lastEnabled(enabled: readonly boolean[]): number {
  return enabled.lastIndexOf(true);
}

/** The next enabled entry after `from` (wrapping) whose label starts with the typed character. */
export function nextByLetter(labels: readonly string[], enabled: readonly boolean[], from: number, char: string): number {
  const wanted = char.toLowerCase();
  const n = labels.length;
  for (let i = 1; i <= n; i++) {
    const at = (((from + i) % n) + n) % n;
    if (enabled[at] && labels[at]!.trim().toLowerCase().startsWith(wanted)) return at;
  }
  return -1;
}

/** Moves a box of the given size so it stays `margin` px inside the window. */
export function keepInside(x: number, y: number, width: number, height: number, margin: number, view = { width: window.innerWidth, height: window.innerHeight }) {
  return {
    x: Math.max(margin, Math.min(x, view.width - width - margin)),
    y: Math.max(margin, Math.min(y, view.height - height - margin)),
  };
}
