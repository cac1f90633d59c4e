// Page-wide state of the Ask screen: the prefill other screens leave, the draft chat id, the
// last shown chat and the refresh signal of the session list.

import { smallStore } from "../state/smallStore";

export const askPrefill = smallStore<string | null>(null);

export function newAskChatId(workspaceId: string, now = Date.now()): string {
  let tail = "";
  for (let i = 0; i < 6; i++) tail += Math.floor(Math.random() * 36).toString(36);
  return `ask:${workspaceId}:${now.toString(36)}${tail}`;
}

let draftId: string | null = null;

/** The draft chat id of a workspace: reused while it belongs to it, made new otherwise. */
export function draftChatId(workspaceId: string): string {
  if (!draftId || !draftId.startsWith(`ask:${workspaceId}:`)) draftId = newAskChatId(workspaceId);
  return draftId;
}

export function clearDraftChat(): void {
  draftId = null;
}

/** The key a route shows: its chat when it belongs to the workspace, else the draft. */
export function shownChat(routeChat: string | null | undefined, workspaceId: string): { key: string; draft: boolean } {
  if (routeChat && routeChat.startsWith(`ask:${workspaceId}:`)) return { key: routeChat, draft: false };
  return { key: draftChatId(workspaceId), draft: true };
}

export const lastShownChat = smallStore<string | null>(null);

const refreshers = new Set<() => void>();
export function onAskRefresh(listener: () => void): () => void {
  refreshers.add(listener);
  return () => refreshers.delete(listener);
}
export function refreshAskList(): void {
  for (const l of [...refreshers]) l();
}
