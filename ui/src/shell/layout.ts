// Layout rules of the shell that depend on the window's size.

export const COMPACT_WIDTH = 1366;
export const DESKTOP_DRAWER_WIDTH = 1240;
export const TABLET_DRAWER_WIDTH = 900;

export type SidebarMode = "rail" | "drawer" | "open";

export function isCompact(tablet: boolean, width: number): boolean {
  return tablet && width < COMPACT_WIDTH;
}

export function sidebarMode(collapsed: boolean, compact: boolean): SidebarMode {
  if (collapsed) return "rail";
  return compact ? "drawer" : "open";
}

export function agentAsDrawer(tablet: boolean, width: number, height: number): boolean {
  if (!tablet) return width < DESKTOP_DRAWER_WIDTH;
  return height > width || width < TABLET_DRAWER_WIDTH;
}
