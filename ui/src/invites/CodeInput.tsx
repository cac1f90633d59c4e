// The field for a 4-digit code read out by another person: digits only, at most four (a pasted
// "12-34" becomes 1234), Enter submits.

import { localized } from "../i18n/lang";

/** Keeps the digits of what was typed or pasted, at most four. */
export const codeDigits = (text: string) => text.replace(/\D/g, "").slice(0, 4);

export function CodeInput({ value, onChange, onEnter, invalid }: { value: string; onChange: (code: string) => void; onEnter: () => void; invalid?: boolean }) {
  return (
    <input
      className="code-input"
      aria-label={localized("4 位码", "4-digit code")}
      aria-invalid={invalid || undefined}
      inputMode="numeric"
      autoComplete="one-time-code"
      autoFocus
      placeholder="····"
      value={value}
      onChange={(e) => onChange(codeDigits(e.target.value))}
      onKeyDown={(e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          onEnter();
        }
      }}
    />
  );
}
