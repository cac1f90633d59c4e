// The workspace switcher: the current space's mark and name on a button whose menu lists every
// space; Mod+Shift+O opens it and digits 1 to 9 pick a space while it is open.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { pageMode } from "../client";
import { Icon } from "./Icon";
import { Menu, type MenuEntry } from "./Menu";
import { matchesShortcut, shortcutLabel } from "./shortcuts";
import { kitText } from "./texts";

export interface SpaceItem {
  id: string;
  name: string;
  kind: "personal" | "computer" | "team";
  sub?: string;
  title?: string;
  meta?: ReactNode;
  role?: string;
}

export interface WorkspaceSwitcherProps {
  spaces: SpaceItem[];
  currentId: string;
  onSwitch: (id: string) => void;
  compact?: boolean;
  showHint?: boolean;
  shortcut?: boolean;
  signedIn: boolean;
  signingIn?: boolean;
  canSignIn?: boolean;
  onSignIn?: () => void;
  onCancelSignIn?: () => void;
  extra?: MenuEntry[];
  manageTeams?: { action?: () => void; href?: string };
}

export const SWITCH_SHORTCUT = { key: "o", shift: true } as const;

function Mark({ space, compact }: { space: SpaceItem; compact?: boolean }) {
  const size = compact ? 26 : 22;
  if (space.kind !== "team")
    return (
      <span className="sui-mark" data-kind={space.kind} style={{ width: size, height: size }}>
        <Icon name={space.kind === "personal" ? "you" : "computer"} size={14} />
      </span>
    );
  return (
    <span className="sui-mark" style={{ width: size, height: size }}>
      {space.name.trim().charAt(0).toUpperCase() || "?"}
    </span>
  );
}

export function WorkspaceSwitcher(props: WorkspaceSwitcherProps) {
  const { spaces, currentId, onSwitch, compact, showHint, shortcut = true, signedIn } = props;
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const current = spaces.find((s) => s.id === currentId) ?? spaces[0];
  const keyLabel = shortcutLabel(SWITCH_SHORTCUT);

  useEffect(() => {
    if (!shortcut) return;
    const onKey = (e: KeyboardEvent) => {
      if (matchesShortcut(e, SWITCH_SHORTCUT)) {
        e.preventDefault();
        setOpen(true);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [shortcut]);

  useEffect(() => {
    if (!open) return;
    const outside = (e: PointerEvent) => {
      if (!box.current?.contains(e.target as Node)) setOpen(false);
    };
    const digits = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey || !/^[1-9]$/.test(e.key)) return;
      const space = spaces[Number(e.key) - 1];
      if (!space) return;
      e.preventDefault();
      setOpen(false);
      if (space.id !== currentId) onSwitch(space.id);
    };
    window.addEventListener("pointerdown", outside, true);
    window.addEventListener("keydown", digits, true);
    return () => {
      window.removeEventListener("pointerdown", outside, true);
      window.removeEventListener("keydown", digits, true);
    };
  }, [open, spaces, currentId, onSwitch]);

  const entries: MenuEntry[] = [
    { kind: "label", label: `${kitText("workIn")} · ${pageMode.isRemote ? kitText("thisTablet") : kitText("thisWindow")}` },
    ...spaces.map<MenuEntry>((s) => ({
      kind: "radio",
      label: s.name,
      sub: s.sub,
      title: s.title,
      meta: s.meta ?? s.role,
      checked: s.id === currentId,
      action: () => {
        if (s.id !== currentId) onSwitch(s.id);
      },
    })),
  ];
  if (!signedIn) {
    if (pageMode.isRemote && !props.canSignIn) entries.push({ kind: "hint", text: kitText("signInOnComputer") });
    else if (props.signingIn) {
      entries.push({ kind: "hint", text: kitText("signingIn") });
      if (props.onCancelSignIn) entries.push({ label: kitText("cancel"), action: props.onCancelSignIn });
    } else {
      entries.push({ kind: "hint", text: kitText("signedOutHint") });
      if (props.onSignIn) entries.push({ label: kitText("signIn"), icon: "you", action: props.onSignIn });
    }
  }
  entries.push({ kind: "sep" }, ...(props.extra ?? []));
  if (props.manageTeams) entries.push({ label: kitText("manageTeams"), icon: "team", href: props.manageTeams.href, action: props.manageTeams.action });

  return (
    <div ref={box} className="sui-switcher" data-compact={compact ? "" : undefined}>
      <button
        ref={button}
        type="button"
        className="sui-switcher-btn"
        aria-haspopup="menu"
        aria-expanded={open}
        title={shortcut ? kitText("switchShortcut", { key: keyLabel }) : undefined}
        onClick={() => setOpen((o) => !o)}
        onKeyDown={(e) => {
          if (!open && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
            e.preventDefault();
            setOpen(true);
          }
        }}
      >
        {current ? <Mark space={current} compact={compact} /> : null}
        {compact ? null : <span className="sui-switcher-name">{current?.name ?? ""}</span>}
        {compact ? null : showHint && shortcut ? <span className="sui-kbd">{keyLabel}</span> : <Icon name="chevDown" size={14} />}
      </button>
      {open ? (
        <div className="sui-switcher-menu">
          <Menu
            entries={entries}
            floating
            onClose={(reason) => {
              setOpen(false);
              if (reason !== "pick") button.current?.focus();
            }}
          />
        </div>
      ) : null}
    </div>
  );
}
