// Values hung on a tab by the screens (run state, selections, browser state), keyed by tab id and
// name, with listeners per key; closing a tab drops all of its values.

import { useCallback, useSyncExternalStore } from "react";

const SEP = "\u0001";
const values = new Map<string, unknown>();
const listeners = new Map<string, Set<() => void>>();

const keyOf = (tabId: string, name: string) => `${tabId}${SEP}${name}`;

function notify(key: string): void {
  for (const listener of [...(listeners.get(key) ?? [])]) listener();
}

export function tabValue<T>(tabId: string, name: string): T | undefined {
  return values.get(keyOf(tabId, name)) as T | undefined;
}

export function setTabValue<T>(tabId: string, name: string, next: T | ((old: T | undefined) => T)): void {
  const key = keyOf(tabId, name);
  const old = values.get(key) as T | undefined;
  const value = typeof next === "function" ? (next as (old: T | undefined) => T)(old) : next;
  if (Object.is(value, old) && values.has(key)) return;
  values.set(key, value);
  notify(key);
}

export function dropTabValues(tabId: string): void {
  const prefix = `${tabId}${SEP}`;
  for (const key of [...values.keys()]) {
    if (!key.startsWith(prefix)) continue;
    values.delete(key);
    notify(key);
  }
}

function subscribe(key: string, listener: () => void): () => void {
  let set = listeners.get(key);
  if (!set) listeners.set(key, (set = new Set()));
  set.add(listener);
  return () => {
    set.delete(listener);
    if (!set.size) listeners.delete(key);
  };
}

export function useTabValue<T>(tabId: string, name: string, initial: T | (() => T)): [T, (next: T | ((old: T) => T)) => void] {
  const key = keyOf(tabId, name);
  if (!values.has(key)) values.set(key, typeof initial === "function" ? (initial as () => T)() : initial);
  const value = useSyncExternalStore(
    useCallback((l: () => void) => subscribe(key, l), [key]),
    () => values.get(key) as T,
  );
  const set = useCallback(
    (next: T | ((old: T) => T)) => setTabValue<T>(tabId, name, next as T | ((old: T | undefined) => T)),
    [tabId, name],
  );
  return [value, set];
}

export interface TabStatus {
  /**
   * The texts, or how to write them: a function is asked again whenever the line is drawn, so a
   * change of language shows at once and not only after the next run.
   */
  items: readonly string[] | (() => string[]);
  account?: string | null;
}

export function statusTexts(status: TabStatus | null | undefined): readonly string[] {
  const items = status?.items ?? [];
  return typeof items === "function" ? items() : items;
}

export function setStatus(tabId: string, value: TabStatus): void {
  setTabValue(tabId, "status", value);
}
