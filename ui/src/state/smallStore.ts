// A value with subscribers, for the small pieces of shared state (menus, toasts, dialogs, signals).

import { useSyncExternalStore } from "react";

export interface SmallStore<T> {
  get(): T;
  set(next: T | ((old: T) => T)): void;
  sub(listener: () => void): () => void;
  use(): T;
}

export function smallStore<T>(initial: T): SmallStore<T> {
  let value = initial;
  const listeners = new Set<() => void>();
  const store: SmallStore<T> = {
    get: () => value,
    set(next) {
      const computed = typeof next === "function" ? (next as (old: T) => T)(value) : next;
      if (Object.is(computed, value)) return;
      value = computed;
      for (const listener of [...listeners]) listener();
    },
    sub(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    use: () => useSyncExternalStore(store.sub, store.get, store.get),
  };
  return store;
}
