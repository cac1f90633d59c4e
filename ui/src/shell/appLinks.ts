// lanternix: links turned into routes, with the same link delivered twice within 5 s taken once.

import { smallStore } from "../state/smallStore";

export type AppLink = { kind: "auth"; url: string } | { kind: "approvals" } | { kind: "approval"; id: string };
export type LinkRoute = { kind: "approvals" } | { kind: "approval"; id: string };

const APPROVAL_ID = /^[A-Za-z0-9_-]{1,64}$/;
export const LINK_REPEAT_MS = 5000;

export function parseAppLink(text: string): AppLink | null {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return null;
  }
  if (url.protocol !== "lanternix:") return null;
  let parts: string[];
  try {
    parts = [url.hostname, ...url.pathname.split("/")].filter((p) => p !== "").map((p) => decodeURIComponent(p));
  } catch {
    return null;
  }
  if (parts[0] === "auth" && parts.length === 1) return { kind: "auth", url: url.href };
  if (parts.length === 1 && parts[0] === "approvals") return { kind: "approvals" };
  if (parts.length === 2 && parts[0] === "approval" && APPROVAL_ID.test(parts[1]!)) return { kind: "approval", id: parts[1]! };
  return null;
}

export const linkRoute = smallStore<{ route: LinkRoute | null; seq: number }>({ route: null, seq: 0 });

const recentLinks = new Map<string, number>();

export function handleAppLink(text: string, onAuth?: (url: string) => void, now: number = Date.now()): boolean {
  const link = parseAppLink(text);
  if (!link) return false;
  for (const [seen, at] of recentLinks) if (now - at > LINK_REPEAT_MS) recentLinks.delete(seen);
  if (recentLinks.has(text)) return true;
  recentLinks.set(text, now);
  if (link.kind === "auth") onAuth?.(link.url);
  else linkRoute.set((old) => ({ route: link, seq: old.seq + 1 }));
  return true;
}

export function takeLinkRoute(): LinkRoute | null {
  const { route } = linkRoute.get();
  if (route) linkRoute.set((old) => ({ ...old, route: null }));
  return route;
}

export function notificationLink(n: { url?: string; kind?: string; id?: string } | null | undefined): string | null {
  if (!n) return null;
  if (n.url) return n.url;
  if (n.kind === "lanternix.approval" && n.id) return `lanternix://approval/${n.id}`;
  return n.kind ? "lanternix://approvals" : null;
}

/** For tests: forget the links seen. */
export function forgetRecentLinks(): void {
  recentLinks.clear();
}
