// Tooltips the page draws itself from the title of what the pointer rests on. The window's own
// tooltips are drawn by the toolkit outside the page: they run past the window's edge and stay
// painted over a menu that opens under them. These stay inside the window and go on any press,
// key, scroll or menu. While one is pending or shown, its element's title is kept aside (else
// the toolkit would draw its own as well), standing in as its name where nothing else names it,
// and given back the moment the pointer leaves or presses; a menu the press opened keeps it
// aside until the pointer leaves. The titles of the elements around it are kept aside too: the
// toolkit would draw the nearest title left, so a titled mark inside a titled row would get the
// page's tooltip and the window's at once.

import { useEffect, useLayoutEffect, useRef, useState } from "react";

/** How long the pointer rests before a tooltip shows, as the toolkit's own do. */
const TOOLTIP_DELAY_MS = 500;
/** How far a tooltip keeps from the window's edges and from its element. */
const EDGE = 8;
const GAP = 6;

interface Shown {
  text: string;
  anchor: DOMRect;
}

/** Where a tooltip of `size` goes for an element at `anchor`: below it, else above; always inside the window. */
export function tooltipPlace(anchor: { left: number; top: number; bottom: number; width: number }, size: { width: number; height: number }, view: { width: number; height: number }): { left: number; top: number } {
  const centred = anchor.left + anchor.width / 2 - size.width / 2;
  const left = Math.max(EDGE, Math.min(centred, view.width - EDGE - size.width));
  const below = anchor.bottom + GAP;
  const top = below + size.height <= view.height - EDGE ? below : Math.max(EDGE, anchor.top - GAP - size.height);
  return { left, top };
}

/** The element that carries the title the pointer is over, or null. */
function titled(target: EventTarget | null): HTMLElement | null {
  const el = target instanceof Element ? target.closest<HTMLElement>("[title]") : null;
  return el && el.getAttribute("title")?.trim() ? el : null;
}

let giveWay: (() => void) | null = null;

/** Called by a menu as it opens: no tooltip, the page's or the window's, stays over it. */
export function tooltipsGiveWay(): void {
  giveWay?.();
}

export function TooltipHost() {
  const [shown, setShown] = useState<Shown | null>(null);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    // The element whose title is kept aside, and what was lent to it meanwhile: the title as its
    // name when nothing else names it, and the tooltip as its description once shown.
    let held: { el: HTMLElement; title: string; label: boolean; described: boolean; around: { el: HTMLElement; title: string }[] } | null = null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    // An element pressed keeps its own title until the pointer has left it.
    let pressed: HTMLElement | null = null;

    const giveBack = () => {
      clearTimeout(timer);
      if (held) {
        const { el, title, label, described, around } = held;
        for (const outer of [{ el, title }, ...around]) if (outer.el.getAttribute("title") === null) outer.el.setAttribute("title", outer.title);
        if (label) el.removeAttribute("aria-label");
        if (described) el.removeAttribute("aria-describedby");
        held = null;
      }
      setShown(null);
    };
    // Keeps the element's title aside; `show` draws the tooltip once the pointer has rested.
    const hold = (el: HTMLElement, show: boolean) => {
      const title = el.getAttribute("title")!;
      const label = !el.hasAttribute("aria-label") && !el.hasAttribute("aria-labelledby") && !el.textContent?.trim();
      const around: { el: HTMLElement; title: string }[] = [];
      for (let outer = titled(el.parentElement); outer; outer = titled(outer.parentElement)) {
        around.push({ el: outer, title: outer.getAttribute("title")! });
        outer.removeAttribute("title");
      }
      held = { el, title, label, described: false, around };
      el.removeAttribute("title");
      if (label) el.setAttribute("aria-label", title);
      if (!show) return;
      timer = setTimeout(() => {
        if (!held?.el.isConnected) return giveBack();
        if (!held.el.hasAttribute("aria-describedby")) {
          held.el.setAttribute("aria-describedby", "sui-tooltip");
          held.described = true;
        }
        setShown({ text: held.title, anchor: held.el.getBoundingClientRect() });
      }, TOOLTIP_DELAY_MS);
    };
    const onOver = (e: PointerEvent) => {
      if (e.pointerType !== "mouse") return;
      if (held?.el.contains(e.target as Node)) {
        // Still on the element shown, unless the pointer reached a titled element inside it.
        const inner = titled(e.target);
        if (!inner || !held.el.contains(inner)) return;
      }
      giveBack();
      const el = titled(e.target);
      if (el && el !== pressed) hold(el, true);
    };
    const onOut = (e: PointerEvent) => {
      const into = e.relatedTarget as Node | null;
      if (pressed && !(into && pressed.contains(into))) pressed = null;
      if (held && !(into && held.el.contains(into))) giveBack();
    };
    const onPress = (e: Event) => {
      pressed = held?.el ?? titled(e.target);
      giveBack();
    };
    // Caught on the way down where flagged: a scroll of any box reaches the window only so, and a
    // handler that stops an event does not keep it from here.
    const events: [EventTarget, string, EventListener, boolean][] = [
      [document, "pointerover", onOver as EventListener, true],
      [document, "pointerout", onOut as EventListener, true],
      [document, "pointerdown", onPress, true],
      [document, "contextmenu", onPress, true],
      [document, "keydown", giveBack, true],
      [document, "wheel", giveBack, true],
      [window, "scroll", giveBack, true],
      [window, "blur", giveBack, false],
      [window, "resize", giveBack, false],
    ];
    // A menu opened by a press: what was pressed keeps its title aside while the pointer stays
    // on it, so the window draws no tooltip of its own over the menu.
    giveWay = () => {
      giveBack();
      if (pressed?.isConnected && titled(pressed) === pressed) hold(pressed, false);
    };
    for (const [target, name, run, capture] of events) target.addEventListener(name, run, capture);
    return () => {
      giveBack();
      giveWay = null;
      for (const [target, name, run, capture] of events) target.removeEventListener(name, run, capture);
    };
  }, []);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el || !shown) return;
    const { left, top } = tooltipPlace(shown.anchor, { width: el.offsetWidth, height: el.offsetHeight }, { width: window.innerWidth, height: window.innerHeight });
    el.style.left = `${left}px`;
    el.style.top = `${top}px`;
  }, [shown]);

  if (!shown) return null;
  return (
    <div ref={box} id="sui-tooltip" className="sui-tooltip" role="tooltip">
      {shown.text}
    </div>
  );
}
