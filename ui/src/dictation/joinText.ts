// Putting dictated words after the text that was already in the box, and writing a new value into
// a text box without disturbing the caret or the scroll position more than the change needs.

const CJK = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/u;

/** The box's text with the dictated words after it: one space between words, none next to CJK. */
export function joinDictated(before: string, said: string): string {
  const words = said.trim();
  if (!words) return before;
  if (!before.trim()) return words;
  if (before.endsWith("\n")) return before + words;
  const head = before.replace(/ +$/, "");
  const last = [...head].at(-1)!;
  const first = [...words][0];
  return CJK.test(last) || CJK.test(first) ? head + words : `${head} ${words}`;
}

/** The smallest middle part that turns `old` into `next`: [start, end of old, replacement]. */
export function changedMiddle(old: string, next: string): [number, number, string] {
  let start = 0;
  const most = Math.min(old.length, next.length);
  while (start < most && old[start] === next[start]) start++;
  let tail = 0;
  while (tail < most - start && old[old.length - 1 - tail] === next[next.length - 1 - tail]) tail++;
  return [start, old.length - tail, next.slice(start, next.length - tail)];
}

/** Writes `next` into the box by replacing only what changed; a box near its bottom stays there. */
export function writeIntoBox(box: HTMLTextAreaElement, next: string): void {
  if (box.value === next) return;
  const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight <= 4;
  const [start, end, middle] = changedMiddle(box.value, next);
  box.setRangeText(middle, start, end, "preserve");
  if (atBottom) box.scrollTop = box.scrollHeight;
}
