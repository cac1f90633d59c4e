// A select: a button that opens a list box placed below it, or above when there is more room.

import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { Icon } from "./Icon";
import { firstEnabled, lastEnabled, nextByLetter, nextEnabled } from "./menuKeys";
import { tooltipsGiveWay } from "./Tooltip";

export interface SelectOption<T extends string> {
  value: T;
  label: string;
  sub?: string;
  group?: string;
  disabled?: boolean;
}

export interface SelectProps<T extends string> {
  value: T | null;
  options: SelectOption<T>[];
  onChange: (value: T) => void;
  placeholder?: string;
  size?: "md" | "sm";
  block?: boolean;
  disabled?: boolean;
  label?: string;
  render?: (option: SelectOption<T>) => ReactNode;
}

const ROW = 34;

/** Where the list box goes for a button at `button`, in a window of `view`. */
export function placeListBox(button: { left: number; top: number; bottom: number; width: number }, count: number, view = { width: window.innerWidth, height: window.innerHeight }) {
  const expected = Math.min(count * ROW + 12, 320);
  const below = view.height - button.bottom;
  const above = button.top;
  const up = below < Math.min(expected, 200) && above > below;
  const width = Math.max(button.width, 200);
  const left = Math.max(8, Math.min(button.left, view.width - width - 8));
  const room = (up ? above : below) - 8;
  return { left, width: Math.max(button.width, width), up, maxHeight: Math.min(expected, room), top: up ? undefined : button.bottom + 4, bottom: up ? view.height - button.top + 4 : undefined };
}

export function Select<T extends string>({ value, options, onChange, placeholder, size, block, disabled, label, render }: SelectProps<T>) {
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(-1);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<ReturnType<typeof placeListBox> | null>(null);
  const enabled = options.map((o) => !o.disabled);
  const selectedIndex = options.findIndex((o) => o.value === value);
  const selected = selectedIndex >= 0 ? options[selectedIndex] : undefined;

  const openList = () => {
    if (disabled) return;
    setActive(selectedIndex >= 0 ? selectedIndex : firstEnabled(enabled));
    setOpen(true);
  };
  const closeList = () => {
    setOpen(false);
    button.current?.focus();
  };
  const choose = (index: number) => {
    const option = options[index];
    if (!option || option.disabled) return;
    closeList();
    if (option.value !== value) onChange(option.value);
  };

  useLayoutEffect(() => {
    if (open && button.current) setPlace(placeListBox(button.current.getBoundingClientRect(), options.length));
  }, [open, options.length]);

  useEffect(() => {
    if (!open) return;
    tooltipsGiveWay();
    list.current?.focus();
    const outside = (e: PointerEvent) => {
      const target = e.target as Node;
      if (!list.current?.contains(target) && !button.current?.contains(target)) setOpen(false);
    };
    window.addEventListener("pointerdown", outside, true);
    return () => window.removeEventListener("pointerdown", outside, true);
  }, [open]);

  useEffect(() => {
    list.current?.querySelector(`[data-index="${active}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [active]);

  const onListKey = (e: React.KeyboardEvent) => {
    switch (e.key) {
      case "ArrowDown":
        e.preventDefault();
        setActive((at) => nextEnabled(enabled, at, 1));
        return;
      case "ArrowUp":
        e.preventDefault();
        setActive((at) => nextEnabled(enabled, at, -1));
        return;
      case "Home":
        e.preventDefault();
        setActive(firstEnabled(enabled));
        return;
      case "End":
        e.preventDefault();
        setActive(lastEnabled(enabled));
        return;
      case "Enter":
      case " ":
        e.preventDefault();
        choose(active);
        return;
      case "Escape":
      case "Tab":
        e.preventDefault();
        e.stopPropagation();
        closeList();
        return;
    }
    if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
      const at = nextByLetter(options.map((o) => o.label), enabled, active, e.key);
      if (at >= 0) setActive(at);
    }
  };

  let lastGroup: string | undefined;
  return (
    <>
      <button
        ref={button}
        type="button"
        className="sui-select"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-label={label}
        data-size={size === "sm" ? "sm" : undefined}
        data-block={block ? "" : undefined}
        disabled={disabled}
        onClick={() => (open ? setOpen(false) : openList())}
        onKeyDown={(e) => {
          if (!open && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
            e.preventDefault();
            openList();
          }
        }}
      >
        <span className="sui-select-value" data-placeholder={selected ? undefined : ""}>
          {selected ? (render ? render(selected) : selected.label) : (placeholder ?? "")}
        </span>
        <Icon name="chevDown" size={14} />
      </button>
      {open
        ? createPortal(
            <div
              ref={list}
              className="sui-menu sui-listbox"
              role="listbox"
              tabIndex={-1}
              data-floating=""
              onKeyDown={onListKey}
              style={{ position: "fixed", left: place?.left, top: place?.top, bottom: place?.bottom, minWidth: place?.width, maxHeight: place?.maxHeight, visibility: place ? "visible" : "hidden", overflowY: "auto" }}
            >
              {options.map((o, index) => {
                const heading = o.group && o.group !== lastGroup ? o.group : null;
                lastGroup = o.group;
                return (
                  <div key={o.value}>
                    {heading ? <div className="sui-menu-label">{heading}</div> : null}
                    <div
                      role="option"
                      aria-selected={o.value === value}
                      aria-disabled={o.disabled || undefined}
                      className="sui-menu-item"
                      data-index={index}
                      data-active={index === active ? "" : undefined}
                      onMouseEnter={() => !o.disabled && setActive(index)}
                      onClick={() => choose(index)}
                    >
                      <span className="sui-tick">{o.value === value ? "✓" : ""}</span>
                      <span className="sui-menu-text">
                        {render ? render(o) : o.label}
                        {o.sub ? <span className="sui-menu-sub">{o.sub}</span> : null}
                      </span>
                    </div>
                  </div>
                );
              })}
            </div>,
            document.body,
          )
        : null}
    </>
  );
}
