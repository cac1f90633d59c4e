// One-shot requests between screens, with a counter so the same request can come twice.

import { smallStore } from "../state/smallStore";

export type FocusTarget = "agent" | "editor";

export const focusSignal = smallStore<{ target: FocusTarget | null; seq: number }>({ target: null, seq: 0 });
let takenSeq = 0;

export function raiseFocus(target: FocusTarget): void {
  focusSignal.set((old) => ({ target, seq: old.seq + 1 }));
}

/** True once per raise, for the target the last raise named. */
export function takeFocus(target: FocusTarget): boolean {
  const { target: raised, seq } = focusSignal.get();
  if (raised !== target || seq === takenSeq) return false;
  takenSeq = seq;
  return true;
}

export const mongoRunSignal = smallStore<{ tabId: string | null; seq: number; stmt: string }>({ tabId: null, seq: 0, stmt: "" });
let takenMongoRun = 0;

export function requestMongoRun(tabId: string, stmt: string): void {
  mongoRunSignal.set((old) => ({ tabId, stmt, seq: old.seq + 1 }));
}

/**
 * The statement last requested for the tab, once per request. A request can come before the tab's
 * MongoDB browser exists (a saved pipeline's Run switches the tab to its query mode), so the browser
 * takes it when it first draws as well as when a request arrives.
 */
export function takeMongoRun(tabId: string): string | null {
  const { tabId: asked, seq, stmt } = mongoRunSignal.get();
  if (asked !== tabId || seq === takenMongoRun) return null;
  takenMongoRun = seq;
  return stmt;
}

export const schemaSignal = smallStore<{ connId: string | null; db: string | null; seq: number; schema: boolean }>({
  connId: null,
  db: null,
  seq: 0,
  schema: false,
});

export function announceSchemaChange(connId: string, db: string | null, schema: boolean): void {
  schemaSignal.set((old) => ({ connId, db, schema, seq: old.seq + 1 }));
}
