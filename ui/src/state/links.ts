// Opening web links and copying text through the back end, with browser fallbacks, and the
// account refresh asked for when the user comes back to the window.

import { rpcCall } from "../client";
import { copyToClipboard } from "../kit/clipboard";
import { webLink } from "../kit/webLink";
import { appStore } from "./appStore";

/** The vendor's site domain; links into it mark the user as away on the account pages. */
export const VENDOR_SITE_DOMAIN = "solvance.com";

export async function openLink(url: string): Promise<void> {
  const link = webLink(url);
  if (!link) return;
  noteAwayFor(link);
  try {
    await rpcCall("app.openUrl", { url: link });
  } catch {
    window.open(link, "_blank", "noopener");
  }
}

/** Copies best effort: a failure is silent. */
export async function copyText(text: string): Promise<void> {
  await copyToClipboard(text);
}

function noteAwayFor(url: string): void {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return;
  }
  const host = parsed.hostname.toLowerCase();
  const vendor = host === VENDOR_SITE_DOMAIN || host.endsWith(`.${VENDOR_SITE_DOMAIN}`);
  const loopback = (host === "127.0.0.1" || host === "localhost") && parsed.pathname.startsWith("/account");
  if (vendor || loopback) accountFreshener.away();
}

export type FreshenReason = "return" | "focus" | "open";

const THROTTLE_MS = 2000;

export function makeAccountFreshener(
  signedIn: () => boolean,
  send: () => Promise<unknown>,
  now: () => number = Date.now,
) {
  let lastAsk = -Infinity;
  let awayMark = false;
  const listeners = new Set<(reason: FreshenReason) => void>();
  const ask = (reason: FreshenReason): boolean => {
    if (!signedIn()) return false;
    if (reason !== "return" && now() - lastAsk < THROTTLE_MS) return false;
    lastAsk = now();
    send().catch(() => undefined);
    return true;
  };
  return {
    ask,
    away() {
      awayMark = true;
    },
    back() {
      const reason: FreshenReason = awayMark ? "return" : "focus";
      awayMark = false;
      if (ask(reason)) for (const listener of [...listeners]) listener(reason);
    },
    onBack(listener: (reason: FreshenReason) => void) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

export const accountFreshener = makeAccountFreshener(
  () => appStore.get().app?.account?.signedIn === true,
  () => rpcCall("account.freshen"),
);

/** Watches window focus and visibility for the account refresh; answers the stop function. */
export function watchAccountReturn(): () => void {
  const onFocus = () => accountFreshener.back();
  const onVisible = () => {
    if (document.visibilityState === "visible") accountFreshener.back();
  };
  window.addEventListener("focus", onFocus);
  document.addEventListener("visibilitychange", onVisible);
  return () => {
    window.removeEventListener("focus", onFocus);
    document.removeEventListener("visibilitychange", onVisible);
  };
}
