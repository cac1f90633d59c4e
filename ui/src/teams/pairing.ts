// How the pairing view of one invitation decides between waiting, joined and void from what the
// polls and events tell it: an invitation that is gone while its workspace is listed has joined;
// one missing twice in a row while the workspace is not listed is void.

import type { Invitation } from "../invites/invites";

export type PairingPhase = "waiting" | "joined" | "void";

export interface PairingState {
  invite: Invitation;
  phase: PairingPhase;
  missing: number;
}

const ENDED = new Set(["revoked", "expired", "canceled"]);

export const startPairing = (invite: Invitation): PairingState => ({ invite, phase: ENDED.has(invite.status) ? "void" : "waiting", missing: 0 });

/**
 * Whether a poll that found `listed` must also ask the workspace list. An invitation listed as
 * "pairing" has not joined even when its workspace is listed: this computer takes its keys only
 * once its person says the inviter accepted the code.
 */
export const needsWorkspaceCheck = (state: PairingState, listed: Invitation | undefined) =>
  !listed || listed.status === "accepted" || (state.invite.kind !== "device" && listed.status !== "pairing");

/** The state after one poll: the invitation as listed (or not), and whether its workspace is listed. */
export function afterPoll(state: PairingState, listed: Invitation | undefined, workspaceListed: boolean): PairingState {
  if (state.phase !== "waiting") return state;
  if (workspaceListed) return { ...state, phase: "joined", missing: 0 };
  if (!listed) {
    const missing = state.missing + 1;
    return { ...state, missing, phase: missing >= 2 ? "void" : "waiting" };
  }
  const invite = { ...state.invite, status: listed.status, pairingCode: listed.pairingCode ?? state.invite.pairingCode };
  return { invite, missing: 0, phase: ENDED.has(listed.status) ? "void" : "waiting" };
}

/** The state after an "invite" event for this invitation; accepted ones still wait for the workspace check. */
export function afterEvent(state: PairingState, payload: { status?: string; pairingCode?: string | null }): PairingState {
  if (state.phase !== "waiting") return state;
  const status = payload.status ?? state.invite.status;
  const invite = { ...state.invite, status, pairingCode: payload.pairingCode ?? state.invite.pairingCode };
  return { ...state, invite, phase: ENDED.has(status) ? "void" : "waiting" };
}
