// Checks of records that come from the core or from storage before a screen draws them: a record
// that lacks what its view reads is dropped, and optional parts are filled in, so that one bad
// record never takes a screen down.

export type Fields = Record<string, unknown>;

export const isRecord = (value: unknown): value is Fields => typeof value === "object" && value !== null && !Array.isArray(value);

export const isText = (value: unknown): value is string => typeof value === "string";

/** The entries of a list that `read` accepts, in order; anything but a list gives none. */
export function readList<T>(value: unknown, read: (entry: unknown) => T | null): T[] {
  if (!Array.isArray(value)) return [];
  const out: T[] = [];
  for (const entry of value) {
    const found = read(entry);
    if (found !== null) out.push(found);
  }
  return out;
}
