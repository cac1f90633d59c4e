// The document's marks for the styles: `data-layout` (phone, tablet or desktop, again on every
// resize), and on a tablet the class "tablet", `data-touch`, "kbd" once a hardware keyboard shows
// itself with a Command or Control chord, and in the iOS app the room the on-screen keyboard
// leaves and a long press that opens the context menu, which the iOS web view does not do.

export const PHONE_WIDTH = 600;

export type Layout = "phone" | "tablet" | "desktop";

export function layoutFor(remote: boolean, width: number): Layout {
  if (!remote) return "desktop";
  return width < PHONE_WIDTH ? "phone" : "tablet";
}

/** True for a Command or Control chord with another key: only a hardware keyboard sends those. */
export function isKeyboardChord(event: Pick<KeyboardEvent, "key" | "metaKey" | "ctrlKey">): boolean {
  return (event.metaKey || event.ctrlKey) && !["Meta", "Control"].includes(event.key);
}

/** Marks the document and keeps `data-layout` up to date with the window. */
export function markDocument(remote: boolean, ios: boolean, win: Window = window): void {
  const root = win.document.documentElement;
  const relayout = () => root.setAttribute("data-layout", layoutFor(remote, win.innerWidth));
  relayout();
  win.addEventListener("resize", relayout);
  win.addEventListener("orientationchange", relayout);
  if (!remote) return;
  root.classList.add("tablet");
  root.setAttribute("data-touch", "");
  const onKey = (event: KeyboardEvent) => {
    if (!isKeyboardChord(event)) return;
    root.classList.add("kbd");
    win.removeEventListener("keydown", onKey, true);
  };
  win.addEventListener("keydown", onKey, true);
  if (ios) {
    followIosKeyboard(win);
    longPressMenus(win);
  }
}

export const LONG_PRESS_MS = 450;
export const LONG_PRESS_SLOP_PX = 10;
const EDITABLE = "input, textarea, select, [contenteditable=''], [contenteditable='true'], .cm-editor";

/** One finger held still for 450 ms, not on something one types in, opens the context menu there. */
export function longPressMenus(win: Window): void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let start: { x: number; y: number } | null = null;
  const cancel = () => {
    if (timer) clearTimeout(timer);
    timer = null;
    start = null;
  };
  win.addEventListener("touchstart", (event: TouchEvent) => {
    cancel();
    const target = event.target as Element | null;
    if (event.touches.length !== 1 || !target || target.closest?.(EDITABLE)) return;
    const touch = event.touches[0];
    start = { x: touch.clientX, y: touch.clientY };
    const at = start;
    timer = setTimeout(() => {
      timer = null;
      target.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: at.x, clientY: at.y }));
      win.getSelection()?.removeAllRanges();
    }, LONG_PRESS_MS);
  }, { passive: true });
  win.addEventListener("touchmove", (event: TouchEvent) => {
    const touch = event.touches[0];
    if (start && touch && Math.hypot(touch.clientX - start.x, touch.clientY - start.y) > LONG_PRESS_SLOP_PX) cancel();
  }, { passive: true });
  win.addEventListener("touchend", cancel);
  win.addEventListener("touchcancel", cancel);
}

/** In the iOS app the window does not shrink for the on-screen keyboard; the page follows the visible part. */
function followIosKeyboard(win: Window): void {
  const root = win.document.documentElement;
  root.classList.add("ios");
  let viewport = win.document.querySelector<HTMLMetaElement>('meta[name="viewport"]');
  if (!viewport) {
    viewport = win.document.createElement("meta");
    viewport.name = "viewport";
    win.document.head.appendChild(viewport);
  }
  viewport.content = "width=device-width, initial-scale=1, maximum-scale=1, viewport-fit=cover";
  const visual = win.visualViewport;
  if (!visual) return;
  const follow = () => {
    const up = visual.height < win.innerHeight - 1;
    root.classList.toggle("kb-up", up);
    if (up) {
      root.style.setProperty("--lanx-vh", `${Math.round(visual.height)}px`);
      win.scrollTo(0, 0);
    } else root.style.removeProperty("--lanx-vh");
  };
  visual.addEventListener("resize", follow);
  follow();
}
