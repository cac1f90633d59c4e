// Menus: the entry list with its keyboard handling, the filtered form with a search field, and
// the one context menu of the page.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { localized } from "../i18n/lang";
import { smallStore } from "../state/smallStore";
import { Icon, type IconName } from "./Icon";
import { firstEnabled, keepInside, lastEnabled, nextByLetter, nextEnabled } from "./menuKeys";
import { webLink } from "./webLink";
import { tooltipsGiveWay } from "./Tooltip";

export type MenuEntry =
  | {
      kind?: "item" | "radio";
      label: string;
      sub?: string;
      icon?: IconName;
      meta?: ReactNode;
      badge?: ReactNode;
      kbd?: string;
      danger?: boolean;
      disabled?: boolean;
      title?: string;
      href?: string;
      checked?: boolean;
      action?: () => void;
    }
  | { kind: "label"; label: string }
  | { kind: "sep" }
  | { kind: "hint"; text: string }
  | { kind: "custom"; content: ReactNode };

export type MenuCloseReason = "escape" | "tab" | "pick" | "outside";

type Actionable = Extract<MenuEntry, { label: string; kind?: "item" | "radio" }>;

export function isActionable(entry: MenuEntry): entry is Actionable {
  return entry.kind === undefined || entry.kind === "item" || entry.kind === "radio";
}

function entryText(entry: MenuEntry): string {
  return isActionable(entry) ? `${entry.label} ${entry.sub ?? ""}` : "";
}

export function filterEntries(entries: MenuEntry[], query: string): MenuEntry[] {
  const q = query.trim().toLowerCase();
  if (!q) return entries;
  return entries.filter((e) => isActionable(e) && entryText(e).toLowerCase().includes(q));
}

export interface MenuProps {
  entries: MenuEntry[];
  onClose: (reason: MenuCloseReason) => void;
  search?: boolean;
  floating?: boolean;
  className?: string;
}

export function Menu({ entries, onClose, search, floating, className }: MenuProps) {
  const [query, setQuery] = useState("");
  const shown = useMemo(() => (search ? filterEntries(entries, query) : entries), [entries, query, search]);
  const enabled = shown.map((e) => isActionable(e) && !e.disabled);
  const checkedAt = shown.findIndex((e) => isActionable(e) && e.kind === "radio" && e.checked && !e.disabled);
  const [active, setActive] = useState(checkedAt >= 0 ? checkedAt : firstEnabled(enabled));
  const list = useRef<HTMLDivElement>(null);
  const searchField = useRef<HTMLInputElement>(null);

  useEffect(() => {
    tooltipsGiveWay();
    if (search) searchField.current?.focus();
    else list.current?.querySelector<HTMLElement>(`[data-index="${active}"]`)?.focus();
    // Only on open: later moves set focus themselves.
  }, []);

  useEffect(() => {
    const el = list.current?.querySelector<HTMLElement>(`[data-index="${active}"]`);
    el?.scrollIntoView?.({ block: "nearest" });
    if (!search) el?.focus();
  }, [active, search]);

  const pick = (entry: MenuEntry) => {
    if (!isActionable(entry) || entry.disabled) return;
    onClose("pick");
    const href = webLink(entry.href);
    if (href) window.open(href, "_blank", "noopener");
    entry.action?.();
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    const composing = e.nativeEvent.isComposing;
    switch (e.key) {
      case "ArrowDown":
        e.preventDefault();
        setActive((at) => nextEnabled(enabled, at, 1));
        return;
      case "ArrowUp":
        e.preventDefault();
        setActive((at) => (at < 0 ? lastEnabled(enabled) : nextEnabled(enabled, at, -1)));
        return;
      case "Home":
        if (search) return;
        e.preventDefault();
        setActive(firstEnabled(enabled));
        return;
      case "End":
        if (search) return;
        e.preventDefault();
        setActive(lastEnabled(enabled));
        return;
      case "Escape":
        e.preventDefault();
        e.stopPropagation();
        onClose("escape");
        return;
      case "Tab":
        e.preventDefault();
        onClose("tab");
        return;
      case "Enter":
        if (composing) return;
        e.preventDefault();
        if (active >= 0) pick(shown[active]!);
        return;
      case " ":
        if (search) return;
        e.preventDefault();
        if (active >= 0) pick(shown[active]!);
        return;
    }
    if (!search && e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
      const labels = shown.map((entry) => (isActionable(entry) ? entry.label : ""));
      const at = nextByLetter(labels, enabled, active, e.key);
      if (at >= 0) setActive(at);
    }
  };

  return (
    <div
      ref={list}
      className={className ? `sui-menu ${className}` : "sui-menu"}
      role="menu"
      data-floating={floating ? "" : undefined}
      onKeyDown={onKeyDown}
      onContextMenu={(e) => e.preventDefault()}
    >
      {search ? (
        <div className="sui-menu-filter">
          <Icon name="search" size={14} />
          <input
            ref={searchField}
            value={query}
            placeholder={localized("搜索…", "Search…")}
            spellCheck={false}
            autoComplete="off"
            onChange={(e) => {
              setQuery(e.target.value);
              const next = search ? filterEntries(entries, e.target.value) : entries;
              setActive(firstEnabled(next.map((x) => isActionable(x) && !x.disabled)));
            }}
          />
        </div>
      ) : null}
      {shown.map((entry, index) => {
        if (entry.kind === "sep") return <div key={index} className="sui-menu-sep" role="separator" />;
        if (entry.kind === "label") return <div key={index} className="sui-menu-label">{entry.label}</div>;
        if (entry.kind === "hint") return <div key={index} className="sui-menu-hint">{entry.text}</div>;
        if (entry.kind === "custom") return <div key={index} className="sui-menu-group">{entry.content}</div>;
        return (
          <button
            key={index}
            type="button"
            role={entry.kind === "radio" ? "menuitemradio" : "menuitem"}
            aria-checked={entry.kind === "radio" ? Boolean(entry.checked) : undefined}
            className="sui-menu-item"
            data-index={index}
            data-active={index === active ? "" : undefined}
            data-danger={entry.danger ? "" : undefined}
            disabled={entry.disabled}
            title={entry.title}
            tabIndex={index === active ? 0 : -1}
            onMouseEnter={() => !entry.disabled && setActive(index)}
            onClick={() => pick(entry)}
          >
            {entry.kind === "radio" ? (
              <span className="sui-tick">{entry.checked ? <Icon name="check" size={14} /> : null}</span>
            ) : entry.icon ? (
              <span className="sui-menu-glyph"><Icon name={entry.icon} size={15} /></span>
            ) : null}
            <span className="sui-menu-text">
              {entry.label}
              {entry.href ? " ↗" : ""}
              {entry.sub ? <span className="sui-menu-sub">{entry.sub}</span> : null}
            </span>
            {entry.meta ?? entry.badge ? <span className="sui-menu-meta">{entry.meta ?? entry.badge}</span> : null}
            {entry.kbd ? <span className="sui-kbd">{entry.kbd}</span> : null}
          </button>
        );
      })}
      {search && query.trim() && !shown.length ? <div className="sui-menu-hint">{localized("没有匹配的", "No matches")}</div> : null}
    </div>
  );
}

type Anchor = HTMLElement | { x: number; y: number };

interface ContextMenuState {
  anchor: Anchor;
  entries: MenuEntry[];
  search: boolean;
  /** The search the opener asked for; without one, long lists get a search field. */
  searchAsked?: boolean;
  align: "left" | "right";
  onClose?: (reason: MenuCloseReason) => void;
  /** What had the focus when the menu opened: a keyboard close gives it back. */
  opener: Element | null;
  seq: number;
  /** Counts the entry lists the open menu was given, so that a new one is drawn afresh. */
  version: number;
}

const contextState = smallStore<ContextMenuState | null>(null);
let contextSeq = 0;

export interface ContextMenuOptions {
  search?: boolean;
  align?: "left" | "right";
  onClose?: (reason: MenuCloseReason) => void;
}

const SEARCH_ABOVE = 12;

const wantsSearch = (entries: MenuEntry[]) => entries.filter(isActionable).length > SEARCH_ABOVE;

/** Opens the page's context menu; answers its number, for updateContextMenu. */
export function contextMenu(anchor: Anchor, entries: MenuEntry[], options: ContextMenuOptions = {}): number {
  contextState.set({
    anchor,
    entries,
    search: options.search ?? wantsSearch(entries),
    searchAsked: options.search,
    align: options.align ?? "left",
    onClose: options.onClose,
    opener: document.activeElement,
    seq: ++contextSeq,
    version: 0,
  });
  return contextSeq;
}

/**
 * Gives the open context menu `seq` new entries, for a menu whose list arrives after it opened;
 * false when that menu is no longer open.
 */
export function updateContextMenu(seq: number, entries: MenuEntry[]): boolean {
  const state = contextState.get();
  if (state?.seq !== seq) return false;
  contextState.set({ ...state, entries, search: state.searchAsked ?? wantsSearch(entries), version: state.version + 1 });
  return true;
}

export function closeContextMenu(reason: MenuCloseReason = "outside"): void {
  const state = contextState.get();
  if (!state) return;
  contextState.set(null);
  if ((reason === "escape" || reason === "tab") && state.opener instanceof HTMLElement && state.opener.isConnected) state.opener.focus();
  state.onClose?.(reason);
}

/** Where a context menu of this size goes for its anchor, kept inside the window. */
export function placeContextMenu(anchor: { left: number; right: number; bottom: number; top: number } | { x: number; y: number }, size: { width: number; height: number }, align: "left" | "right", view = { width: window.innerWidth, height: window.innerHeight }) {
  const MARGIN = 6;
  let x: number;
  let y: number;
  if ("x" in anchor) {
    x = anchor.x;
    y = anchor.y;
    if (y + size.height > view.height - MARGIN) y = anchor.y - size.height - 8;
  } else {
    x = align === "right" ? anchor.right - size.width : anchor.left;
    y = anchor.bottom + 4;
    if (y + size.height > view.height - MARGIN) y = anchor.top - size.height - 4;
  }
  return keepInside(x, y, size.width, size.height, MARGIN, view);
}

export function ContextMenuHost() {
  const state = contextState.use();
  const box = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ x: number; y: number } | null>(null);

  useLayoutEffect(() => {
    setPos(null);
    if (!state || !box.current) return;
    const rect = box.current.getBoundingClientRect();
    const anchor = state.anchor instanceof HTMLElement ? state.anchor.getBoundingClientRect() : state.anchor;
    setPos(placeContextMenu(anchor, { width: rect.width, height: rect.height }, state.align));
    box.current.querySelector<HTMLElement>('[aria-checked="true"]')?.scrollIntoView?.({ block: "center" });
  }, [state]);

  // The menu is hidden until placed, and a hidden element cannot take the focus when the menu
  // asks for it: it is given here once the menu shows, so that its keys (Escape among them) work.
  useEffect(() => {
    if (!pos || !box.current || box.current.contains(document.activeElement)) return;
    box.current.querySelector<HTMLElement>(".sui-menu-filter input, [data-active]")?.focus();
  }, [pos]);

  useEffect(() => {
    if (!state) return;
    const outside = (e: Event) => {
      if (box.current && e.target instanceof Node && box.current.contains(e.target)) return;
      closeContextMenu("outside");
    };
    const away = () => closeContextMenu("outside");
    // Listening starts one tick later so the opening click does not close the menu.
    const timer = setTimeout(() => {
      window.addEventListener("mousedown", outside, true);
      window.addEventListener("contextmenu", outside, true);
    }, 0);
    window.addEventListener("blur", away);
    window.addEventListener("resize", away);
    return () => {
      clearTimeout(timer);
      window.removeEventListener("mousedown", outside, true);
      window.removeEventListener("contextmenu", outside, true);
      window.removeEventListener("blur", away);
      window.removeEventListener("resize", away);
    };
  }, [state]);

  if (!state) return null;
  const minWidth = state.anchor instanceof HTMLElement ? state.anchor.getBoundingClientRect().width : undefined;
  return createPortal(
    <div
      ref={box}
      className="sui-context"
      style={{ position: "fixed", left: pos?.x ?? 0, top: pos?.y ?? 0, visibility: pos ? "visible" : "hidden", minWidth, maxHeight: "calc(100vh - 16px)", zIndex: 1050 }}
    >
      <Menu key={`${state.seq}.${state.version}`} entries={state.entries} search={state.search} floating onClose={(reason) => closeContextMenu(reason)} />
    </div>,
    document.body,
  );
}
