// Focus rules of dialogs: where focus goes when one opens, and how it returns when one closes
// without the closing key's release pressing whatever receives focus next.

const TEXT_FIELD = 'input:not([type="hidden"]):not([type="checkbox"]):not([type="radio"]):not([disabled])';
const ANY_FIELD = "input:not([disabled]), textarea:not([disabled]), select:not([disabled])";
const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), textarea:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';

function visible(el: HTMLElement): boolean {
  return !el.hidden && el.getAttribute("aria-hidden") !== "true";
}

function first(root: HTMLElement, selector: string): HTMLElement | null {
  for (const el of root.querySelectorAll<HTMLElement>(selector)) if (visible(el)) return el;
  return null;
}

/** The field a newly opened dialog focuses, or null when it has no field yet. */
export function fieldToFocus(root: HTMLElement): HTMLElement | null {
  return (
    first(root, "[autofocus], [data-autofocus]") ?? first(root, TEXT_FIELD) ?? first(root, ANY_FIELD) ?? null
  );
}

export function focusInitial(root: HTMLElement, dialogMode: boolean): boolean {
  if (dialogMode) {
    root.focus();
    return true;
  }
  const field = fieldToFocus(root);
  const target =
    field ?? first(root, "[data-primary]:not([disabled])") ?? first(root, FOCUSABLE) ?? root;
  target.focus();
  return field !== null;
}

export function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(visible);
}

// The activation key that is held down right now, and when it last repeated.
let heldKey: string | null = null;
let lastRepeat = 0;

if (typeof window !== "undefined") {
  window.addEventListener(
    "keydown",
    (e) => {
      if (e.key !== "Enter" && e.key !== " ") return;
      heldKey = e.key;
      if (e.repeat) lastRepeat = Date.now();
    },
    true,
  );
  window.addEventListener(
    "keyup",
    (e) => {
      if (e.key === heldKey) heldKey = null;
    },
    true,
  );
  window.addEventListener("blur", () => (heldKey = null));
}

const RELEASE_WAIT_MS = 3000;
const REPEAT_FRESH_MS = 600;

/** Returns focus to an element, after the release of a held Enter or Space when there is one. */
export function restoreFocus(el: HTMLElement | null): void {
  if (!el) return;
  if (!heldKey) {
    el.focus();
    return;
  }
  const key = heldKey;
  let deadline = Date.now() + RELEASE_WAIT_MS;
  let timer: ReturnType<typeof setTimeout>;
  const finish = () => {
    clearTimeout(timer);
    window.removeEventListener("keyup", onUp, true);
    window.removeEventListener("blur", finish);
    el.focus();
  };
  const onUp = (e: KeyboardEvent) => {
    if (e.key === key) setTimeout(finish, 0);
  };
  const check = () => {
    if (Date.now() - lastRepeat < REPEAT_FRESH_MS) deadline = Math.max(deadline, Date.now() + REPEAT_FRESH_MS);
    if (Date.now() >= deadline) finish();
    else timer = setTimeout(check, 100);
  };
  window.addEventListener("keyup", onUp, true);
  window.addEventListener("blur", finish);
  timer = setTimeout(check, 100);
}
