// Which screen, side sheet and settings pane are showing.

import { smallStore } from "./smallStore";

export type Screen = { name: "query" } | { name: "ask"; chat?: string | null };
export type Sheet = { kind: string; [key: string]: unknown };

export interface NavigationValue {
  screen: Screen;
  sheet: Sheet | null;
  pane: string | null;
}

export const navigation = smallStore<NavigationValue>({ screen: { name: "query" }, sheet: null, pane: null });

export const go = (screen: Screen) => navigation.set((old) => ({ ...old, screen }));
export const open = (sheet: Sheet) => navigation.set((old) => ({ ...old, sheet }));
export const close = () => navigation.set((old) => ({ ...old, sheet: null }));
export const settings = (pane: string) => navigation.set((old) => ({ ...old, pane }));
export const closeSettings = () => navigation.set((old) => ({ ...old, pane: null }));
