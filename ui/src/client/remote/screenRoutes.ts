// The computer's own routes for a paired screen, asked over one link: the screen's record (its
// name, platform, signing key and push registration), the other paired screens, their removal
// with a signed decision, and the connection log. The computer list and the test tablet share them.

import type { HostLink } from "./link";

type Asking = Pick<HostLink, "json">;

/** The screen as it registers: name and platform, signing key, and its push registration when it has one. */
export interface ScreenRecord {
  name: string;
  platform: string;
  signPub: string;
  push?: unknown;
}

export async function registerScreen(link: Asking, screen: ScreenRecord): Promise<void> {
  await link.json("PUT", "/_remote/screen", screen);
}

/** Hands the computer this screen's push registration; null removes it. */
export async function registerPush(link: Asking, push: unknown): Promise<void> {
  await link.json("PUT", "/_remote/screen", { push });
}

/** The screens paired with the computer, as it lists them. */
export async function pairedScreens(link: Asking): Promise<unknown[]> {
  return listOf(await link.json("GET", "/_remote/screens"), "screens");
}

/** Removes a screen, with the signed decision another screen needs for it. */
export async function removeScreen(link: Asking, screenId: string, decision?: string): Promise<void> {
  await link.json("DELETE", `/_remote/screens/${encodeURIComponent(screenId)}`, decision === undefined ? undefined : { decision });
}

/** The computer's latest connection log entries, newest first. */
export async function connectionLog(link: Asking, limit = 100): Promise<unknown[]> {
  return listOf(await link.json("GET", `/_remote/log?limit=${limit}`), "entries");
}

function listOf(answer: unknown, member: string): unknown[] {
  const list = (answer as Record<string, unknown> | null)?.[member];
  return Array.isArray(list) ? list : [];
}
