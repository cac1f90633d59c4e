// The field for a 4-digit code read out by another person: four one-digit boxes that move on as
// digits are typed, take a pasted "12-34" as 1, 2, 3, 4, and submit on Enter.

import { useRef, type ClipboardEvent, type KeyboardEvent } from "react";
import { localized } from "../i18n/lang";

const BOXES = 4;

/** Keeps the digits of what was typed or pasted, at most four. */
export const codeDigits = (text: string) => text.replace(/\D/g, "").slice(0, BOXES);

/** The four boxes of a value, blank where no digit is. */
export const codeBoxes = (value: string): string[] => Array.from({ length: BOXES }, (_, i) => value[i] ?? " ");

/** Whether the value holds all four digits. */
export const isFullCode = (value: string) => /^\d{4}$/.test(value);

/** The value of four boxes: their digits with the trailing blanks removed. */
export const codeValue = (boxes: readonly string[]) => boxes.join("").replace(/\s+$/, "");

/** The boxes after a paste at `at`: the first four digits of the text fill from there, and the box to focus. */
export function pasteInto(boxes: readonly string[], at: number, text: string): { boxes: string[]; focus: number } {
  const digits = codeDigits(text).slice(0, BOXES - at);
  const next = [...boxes];
  [...digits].forEach((d, i) => (next[at + i] = d));
  return { boxes: next, focus: Math.min(at + digits.length, BOXES - 1) };
}

export function CodeInput({ value, onChange, onEnter, invalid }: { value: string; onChange: (code: string) => void; onEnter: () => void; invalid?: boolean }) {
  const refs = useRef<(HTMLInputElement | null)[]>([]);
  const boxes = codeBoxes(value);
  const focus = (i: number) => refs.current[Math.max(0, Math.min(BOXES - 1, i))]?.focus();
  const set = (next: string[]) => onChange(codeValue(next));

  const typed = (i: number, text: string) => {
    const digit = text.replace(/\D/g, "").slice(-1);
    if (!digit) {
      if (text === "") set(boxes.map((b, j) => (j === i ? " " : b)));
      return;
    }
    set(boxes.map((b, j) => (j === i ? digit : b)));
    focus(i + 1);
  };
  const key = (i: number, e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      onEnter();
    } else if (e.key === "Backspace" && boxes[i] === " " && i > 0) {
      e.preventDefault();
      set(boxes.map((b, j) => (j === i - 1 ? " " : b)));
      focus(i - 1);
    } else if (e.key === "ArrowLeft") {
      e.preventDefault();
      focus(i - 1);
    } else if (e.key === "ArrowRight") {
      e.preventDefault();
      focus(i + 1);
    }
  };
  const paste = (i: number, e: ClipboardEvent<HTMLInputElement>) => {
    e.preventDefault();
    const pasted = pasteInto(boxes, i, e.clipboardData.getData("text"));
    set(pasted.boxes);
    focus(pasted.focus);
  };

  return (
    <div className="code-input" role="group" aria-label={localized("4 位码", "4-digit code")} aria-invalid={invalid || undefined}>
      {boxes.map((box, i) => (
        <input
          key={i}
          ref={(el) => (refs.current[i] = el)}
          className="code-box"
          aria-label={localized("第 {n} 位", "Digit {n}", { n: i + 1 })}
          aria-invalid={invalid || undefined}
          inputMode="numeric"
          autoComplete={i === 0 ? "one-time-code" : "off"}
          autoFocus={i === 0}
          value={box.trim()}
          onFocus={(e) => e.target.select()}
          onChange={(e) => typed(i, e.target.value)}
          onKeyDown={(e) => key(i, e)}
          onPaste={(e) => paste(i, e)}
        />
      ))}
    </div>
  );
}
