// Keyboard shortcut labels and matching: Command on Apple platforms, Control elsewhere.

import { isApplePlatform } from "../i18n/lang";

export interface Shortcut {
  key: string;
  shift?: boolean;
  alt?: boolean;
}

export function shortcutLabel({ key, shift, alt }: Shortcut, apple: boolean = isApplePlatform()): string {
  const upper = key.length === 1 ? key.toUpperCase() : key;
  if (apple) return `${alt ? "⌥" : ""}${shift ? "⇧" : ""}⌘${upper}`;
  return `Ctrl+${shift ? "Shift+" : ""}${alt ? "Alt+" : ""}${upper}`;
}

export function matchesShortcut(event: KeyboardEvent, { key, shift }: Shortcut): boolean {
  if (!(event.metaKey || event.ctrlKey) || event.altKey) return false;
  if (event.shiftKey !== Boolean(shift)) return false;
  const wanted = key.toLowerCase();
  if (event.key.toLowerCase() === wanted) return true;
  return event.code === (/^\d$/.test(wanted) ? `Digit${wanted}` : `Key${wanted.toUpperCase()}`);
}
