// The default LIMIT field's rule: what a typed value settles to when the field is left.

export const DEFAULT_LIMIT = 500;
export const PERSONAL_CAP = 10_000;

export interface SettledLimit {
  /** The value the field shows afterwards. */
  rows: number;
  /** Whether it differs from the stored value and must be written. */
  changed: boolean;
  /** Whether the typed value was over the cap and was lowered to it. */
  capped: boolean;
}

export function settleLimit(typed: string, stored: number, cap: number): SettledLimit {
  const digits = typed.replace(/\D+/g, "");
  const n = digits ? Math.round(Number(digits)) : 0;
  if (!n) return { rows: stored, changed: false, capped: false };
  const rows = Math.min(n, cap);
  return { rows, changed: rows !== stored, capped: n > cap };
}
