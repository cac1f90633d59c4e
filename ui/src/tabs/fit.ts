// Which tabs fit in the tab bar: a window of tabs grown around the active one.

export function textWidth(text: string): number {
  let width = 0;
  for (const ch of text) width += ch.codePointAt(0)! > 11904 ? 12.5 : 7;
  return width;
}

export interface FitTab {
  envName: string;
  protected: boolean;
  title: string;
}

const TAB_CHROME = 12 + 7 + 30 + 12 + 24 + 4;

export function tabWidth(tab: FitTab, active: boolean): number {
  const base = textWidth(tab.envName) + (tab.protected ? 14 : 0) + TAB_CHROME;
  return active ? base - 30 + Math.min(textWidth(tab.title), 520) : base;
}

/** The [first, last] indices of the tabs drawn for a bar of `barWidth` px. */
export function fitWindow(tabs: FitTab[], activeIndex: number, barWidth: number): [number, number] {
  if (!tabs.length) return [0, -1];
  const room = barWidth - 90;
  const start = activeIndex >= 0 && activeIndex < tabs.length ? activeIndex : 0;
  let first = start;
  let last = start;
  let used = tabWidth(tabs[start]!, start === activeIndex);
  for (;;) {
    let added = false;
    if (last + 1 < tabs.length) {
      const w = tabWidth(tabs[last + 1]!, last + 1 === activeIndex);
      if (used + w <= room) {
        used += w;
        last++;
        added = true;
      }
    }
    if (first - 1 >= 0) {
      const w = tabWidth(tabs[first - 1]!, first - 1 === activeIndex);
      if (used + w <= room) {
        used += w;
        first--;
        added = true;
      }
    }
    if (!added) return [first, last];
  }
}
