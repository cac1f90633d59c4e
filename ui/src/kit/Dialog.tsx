// Modal dialogs: a stack in which only the topmost takes Escape, Tab and scrim clicks; sheets and
// confirmations are built on it.

import { useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import { localized } from "../i18n/lang";
import { Button } from "./controls";
import { focusables, focusInitial, restoreFocus } from "./focus";
import { Icon, type IconName } from "./Icon";
import { kitText } from "./texts";

const stack: string[] = [];

function syncModalState(): void {
  const root = document.documentElement;
  if (stack.length) {
    root.setAttribute("data-modal-open", "");
    document.body.style.overflow = "hidden";
  } else {
    root.removeAttribute("data-modal-open");
    document.body.style.overflow = "";
  }
}

export function isTopDialog(id: string): boolean {
  return stack[stack.length - 1] === id;
}

export function openDialogCount(): number {
  return stack.length;
}

/**
 * Centres an open dialog until the person first presses or types in it (content that arrives
 * after opening still finds the dialog its room); from then on its top edge stays while its
 * content grows or shrinks, so what is under the pointer stays there: a growth past the scrim's
 * padding below is scrolled inside the dialog rather than moving it up. A resized window centres
 * it again. A phone's bottom sheet is left to the stylesheet.
 */
function useSteadyTop(dialog: RefObject<HTMLElement>) {
  useLayoutEffect(() => {
    const el = dialog.current;
    const scrim = el?.parentElement;
    if (!el || !scrim || typeof ResizeObserver === "undefined") return;
    let offset: number | null = null;
    let worked = false;
    const work = () => (worked = true);
    const place = () => {
      if (document.documentElement.getAttribute("data-layout") === "phone") {
        delete el.dataset.placed;
        el.style.marginTop = "";
        el.style.maxHeight = "";
        return;
      }
      const style = getComputedStyle(scrim);
      const room = scrim.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
      if (!worked || offset === null) {
        // Measured without the cap this placement would set.
        el.style.maxHeight = "";
        offset = Math.max(0, (room - el.offsetHeight) / 2);
      }
      el.dataset.placed = "";
      el.style.marginTop = `${offset}px`;
      el.style.maxHeight = `${room - offset}px`;
    };
    const onDialog = new ResizeObserver(place);
    const onScrim = new ResizeObserver(() => {
      offset = null;
      place();
    });
    onScrim.observe(scrim);
    onDialog.observe(el);
    // Whatever way the person started working in it: a press, a key, text put in a field.
    const working = ["pointerdown", "mousedown", "keydown", "input"];
    for (const name of working) el.addEventListener(name, work, true);
    return () => {
      onDialog.disconnect();
      onScrim.disconnect();
      for (const name of working) el.removeEventListener(name, work, true);
    };
  }, [dialog]);
}

export interface DialogProps {
  title?: ReactNode;
  sub?: ReactNode;
  icon?: IconName;
  tone?: "danger";
  size?: "wide" | "settings" | "full";
  narrow?: boolean;
  onClose: () => void;
  /** Whether Escape, the close button and a click on the scrim close it (none of them while busy). */
  dismissable?: boolean;
  /** False keeps a dismissable dialog open on a click outside it, so a slip cannot lose what was typed. */
  scrimCloses?: boolean;
  busy?: boolean;
  focusMode?: "dialog" | "field";
  footer?: ReactNode;
  error?: ReactNode;
  hint?: ReactNode;
  flush?: boolean;
  headExtra?: ReactNode;
  className?: string;
  children?: ReactNode;
}

export function Dialog(props: DialogProps) {
  const { title, sub, icon, tone, size, onClose, dismissable = true, scrimCloses = true, busy, focusMode, footer, error, hint, flush, headExtra, className, children } = props;
  const id = useId();
  const ref = useRef<HTMLDivElement>(null);
  const live = useRef({ onClose, dismissable, busy });
  live.current = { onClose, dismissable, busy };
  const pressOnScrim = useRef(false);
  useSteadyTop(ref);

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    stack.push(id);
    syncModalState();
    const el = ref.current!;
    let observer: MutationObserver | null = null;
    if (!focusInitial(el, focusMode === "dialog")) {
      const focusedAtOpen = document.activeElement;
      observer = new MutationObserver(() => {
        if (document.activeElement !== focusedAtOpen) {
          observer?.disconnect();
          return;
        }
        const field = el.querySelector<HTMLElement>("input:not([disabled]):not([type=hidden]), textarea:not([disabled]), select:not([disabled])");
        if (field) {
          field.focus();
          observer?.disconnect();
        }
      });
      observer.observe(el, { childList: true, subtree: true, attributes: true, attributeFilter: ["disabled"] });
    }
    const onKey = (e: KeyboardEvent) => {
      if (!isTopDialog(id)) return;
      if (e.key === "Escape" && !e.shiftKey && !e.ctrlKey && !e.metaKey && !e.altKey && !e.defaultPrevented) {
        e.preventDefault();
        e.stopPropagation();
        if (live.current.dismissable && !live.current.busy) live.current.onClose();
      } else if (e.key === "Tab") {
        const items = focusables(el);
        if (!items.length) {
          e.preventDefault();
          return;
        }
        const at = items.indexOf(document.activeElement as HTMLElement);
        const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at === items.length - 1 ? 0 : at + 1;
        e.preventDefault();
        items[next]!.focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      observer?.disconnect();
      window.removeEventListener("keydown", onKey);
      const at = stack.indexOf(id);
      if (at >= 0) stack.splice(at, 1);
      syncModalState();
      restoreFocus(before && before !== document.body ? before : null);
    };
    // The dialog's identity is fixed for its life; callbacks are read through the ref.
  }, []);

  const canDismiss = dismissable && !busy;
  return createPortal(
    <div
      className="sui-scrim"
      onMouseDown={(e) => (pressOnScrim.current = e.target === e.currentTarget)}
      onMouseUp={(e) => {
        if (pressOnScrim.current && e.target === e.currentTarget && canDismiss && scrimCloses && isTopDialog(id)) onClose();
        pressOnScrim.current = false;
      }}
    >
      <div
        ref={ref}
        className={className ? `sui-dialog ${className}` : "sui-dialog"}
        role="dialog"
        aria-modal="true"
        aria-labelledby={title !== undefined ? `${id}-title` : undefined}
        aria-describedby={title !== undefined && sub ? `${id}-sub` : undefined}
        tabIndex={-1}
        data-size={size}
        data-narrow={props.narrow ? "" : undefined}
      >
        {title !== undefined ? (
          <div className="sui-dialog-h">
            {icon ? (
              <span className="sui-dialog-tile" data-tone={tone}>
                <Icon name={icon} size={20} />
              </span>
            ) : null}
            <div className="sui-dialog-heading">
              <div className="sui-dialog-title" id={`${id}-title`}>
                {title}
              </div>
              {sub ? (
                <div className="sui-dialog-sub" id={`${id}-sub`}>
                  {sub}
                </div>
              ) : null}
            </div>
            {headExtra}
            {dismissable ? (
              <button type="button" className="sui-iconbtn" data-size="sm" aria-label={kitText("close")} title={kitText("close")} disabled={busy} onClick={onClose}>
                <Icon name="close" size={14} />
              </button>
            ) : null}
          </div>
        ) : null}
        <div className="sui-dialog-b" data-flush={flush ? "" : undefined}>
          {children}
        </div>
        {error ? <div className="sui-dialog-error" role="alert">{error}</div> : null}
        {footer || hint ? (
          <div className="sui-dialog-f">
            {hint ? <div className="sui-dialog-hint">{hint}</div> : null}
            {footer}
          </div>
        ) : null}
      </div>
    </div>,
    document.body,
  );
}

export interface ConfirmationProps extends Omit<DialogProps, "footer"> {
  confirmLabel?: string;
  onConfirm: () => void;
  danger?: boolean;
  hideCancel?: boolean;
  cancelLabel?: string;
  alternative?: { label: string; run: () => void };
  confirmDisabled?: boolean;
}

export function ConfirmationDialog({ confirmLabel, onConfirm, danger, hideCancel, cancelLabel, alternative, confirmDisabled, busy, ...rest }: ConfirmationProps) {
  return (
    <Dialog
      {...rest}
      busy={busy}
      tone={danger ? "danger" : rest.tone}
      footer={
        <div className="sui-dialog-actions">
          {alternative ? (
            <Button variant="ghost" onClick={alternative.run} disabled={busy}>
              {alternative.label}
            </Button>
          ) : null}
          {hideCancel ? null : (
            <Button variant="secondary" onClick={rest.onClose} disabled={busy}>
              {cancelLabel ?? kitText("cancel")}
            </Button>
          )}
          <Button variant={danger ? "danger" : "primary"} primary onClick={onConfirm} busy={busy} busyLabel={kitText("working")} disabled={confirmDisabled}>
            {confirmLabel ?? kitText("confirm")}
          </Button>
        </div>
      }
    />
  );
}

export interface SheetTab {
  id: string;
  label: ReactNode;
}

export interface SheetProps extends DialogProps {
  tabs?: SheetTab[];
  tab?: string;
  onTab?: (id: string) => void;
}

/** A wide dialog (narrow on request) with optional tabs under the title. */
export function Sheet({ tabs, tab, onTab, children, narrow, ...rest }: SheetProps) {
  return (
    <Dialog {...rest} size={narrow ? undefined : (rest.size ?? "wide")} narrow={narrow} className={rest.className ? `sui-sheet ${rest.className}` : "sui-sheet"}>
      {tabs?.length ? (
        <div className="sui-tabs" role="tablist">
          {tabs.map((t) => (
            <button key={t.id} type="button" role="tab" aria-selected={t.id === tab} onClick={() => onTab?.(t.id)}>
              {t.label}
            </button>
          ))}
        </div>
      ) : null}
      {children}
    </Dialog>
  );
}

/** Hook for dialogs that run one action at a time and show its failure in the footer. */
export function useDialogAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = async (action: () => Promise<void>, describe: (e: unknown) => string) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (e) {
      setError(describe(e));
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, run, setError };
}

export const okText = () => localized("确定", "OK");
