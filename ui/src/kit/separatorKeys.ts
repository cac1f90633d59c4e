// Moving a separator from the keyboard, as assistive technology expects of role "separator":
// the arrow keys along its axis move it a step, Home and End to its ends.

export const SEPARATOR_STEP = 16;

/**
 * How far a key moves the separator's edge in pixels (right or down is positive), or null for a
 * key that does not move it. A vertical separator moves sideways, a horizontal one up and down.
 */
export function separatorMove(key: string, orientation: "vertical" | "horizontal"): number | null {
  if (key === "Home") return -Infinity;
  if (key === "End") return Infinity;
  const [back, forth] = orientation === "vertical" ? ["ArrowLeft", "ArrowRight"] : ["ArrowUp", "ArrowDown"];
  if (key === back) return -SEPARATOR_STEP;
  if (key === forth) return SEPARATOR_STEP;
  return null;
}
