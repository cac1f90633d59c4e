// Toasts: short notices at the bottom right, at most four at a time, each gone after its time.
// A toast given as a function of the language says its words again when the language changes.

import { localized, useLanguage } from "../i18n/lang";
import { smallStore } from "../state/smallStore";
import { copyToClipboard } from "./clipboard";
import { Icon, type IconName } from "./Icon";

export type ToastLevel = "ok" | "info" | "warn" | "error";

/** Words of a toast: fixed (a server's own message), or said afresh in the language in force. */
export type ToastText = string | (() => string);

export interface ToastAction {
  label: ToastText;
  run: () => void;
}

export interface Toast {
  id: number;
  level: ToastLevel;
  /** The words as they read now. */
  readonly text: string;
  action?: ToastAction;
}

/** The words of a toast as they read in the language in force. */
export const toastWords = (text: ToastText) => (typeof text === "function" ? text() : text);

export const MAX_TOASTS = 4;
export const TOAST_ACTION_MS = 10_000;
export const TOAST_ERROR_MS = 7_000;
export const TOAST_MS = 3_800;

export const toasts = smallStore<Toast[]>([]);
let nextId = 1;

export function toastLifetime(level: ToastLevel, action?: ToastAction): number {
  if (action) return TOAST_ACTION_MS;
  return level === "error" ? TOAST_ERROR_MS : TOAST_MS;
}

export function dismissToast(id: number): void {
  toasts.set((list) => (list.some((t) => t.id === id) ? list.filter((t) => t.id !== id) : list));
}

export function toast(level: ToastLevel, text: ToastText, action?: ToastAction): number {
  const id = nextId++;
  const entry: Toast = {
    id,
    level,
    get text() {
      return toastWords(text);
    },
    ...(action ? { action } : {}),
  };
  toasts.set((list) => [...list.slice(-(MAX_TOASTS - 1)), entry]);
  setTimeout(() => dismissToast(id), toastLifetime(level, action));
  return id;
}

const copied = () => localized("已复制", "Copied");

export async function copyWithToast(text: string, message?: ToastText): Promise<void> {
  if (await copyToClipboard(text)) toast("ok", message ?? copied);
  else toast("error", () => localized("复制失败", "Copy failed"));
}

const ICONS: Record<ToastLevel, IconName> = { ok: "check", info: "info", warn: "warn", error: "warn" };

export function ToastHost() {
  useLanguage();
  const list = toasts.use();
  if (!list.length) return null;
  return (
    <div className="sui-toasts" role="status" aria-live="polite">
      {list.map((t) => (
        <div key={t.id} className="sui-toast" data-level={t.level}>
          <Icon name={ICONS[t.level]} />
          <span className="sui-toast-text">{t.text}</span>
          {t.action ? (
            <button
              type="button"
              className="sui-toast-action"
              onClick={() => {
                dismissToast(t.id);
                t.action!.run();
              }}
            >
              {toastWords(t.action.label)}
            </button>
          ) : null}
        </div>
      ))}
    </div>
  );
}
