// Team invitations and new computers waiting to join: the lists the banner, the code dialog and
// the workspace switcher share, how they are kept fresh, and the ids put off for this session.

import { onCoreEvent, pageMode, rpcCall } from "../client";
import { localized } from "../i18n/lang";
import { appStore } from "../state/appStore";
import { smallStore } from "../state/smallStore";

export interface Invitation {
  id: string;
  kind?: string | null;
  status: string;
  workspaceId?: string | null;
  workspaceName?: string | null;
  invitedBy?: string | null;
  roleName?: string | null;
  expiresAt?: string | number | null;
  pairingCode?: string | null;
}

/** A new computer waiting for its code; the member fields are whose keys it would get, as this computer holds them. */
export interface DevicePairing {
  id: string;
  memberEmail?: string | null;
  deviceLabel?: string | null;
  expiresAt?: string | number | null;
  codeReady?: boolean;
  memberRole?: string | null;
  /** The member is an Admin: the team's master key goes with the keys. */
  memberAdmin?: boolean;
  isMe?: boolean;
}

export const invitations = smallStore<Invitation[]>([]);
export const pairings = smallStore<DevicePairing[]>([]);

const DISMISSED_KEY = "lanternix.invites.dismissed";

function readDismissed(): string[] {
  try {
    const list: unknown = JSON.parse(sessionStorage.getItem(DISMISSED_KEY) ?? "[]");
    return Array.isArray(list) ? list.filter((id): id is string => typeof id === "string") : [];
  } catch {
    return [];
  }
}

export const dismissed = smallStore<string[]>(readDismissed());

export function dismiss(id: string): void {
  dismissed.set((old) => {
    if (old.includes(id)) return old;
    const next = [...old, id];
    try {
      sessionStorage.setItem(DISMISSED_KEY, JSON.stringify(next));
    } catch {
      // Storage refused (private mode): the id stays put off until the page reloads.
    }
    return next;
  });
}

/** Invitations the person can act on: open or waiting for the code check. */
export const actionable = (list: readonly Invitation[]) => list.filter((i) => i && typeof i.id === "string" && (i.status === "open" || i.status === "pairing"));

export function loadInvitations(): Promise<void> {
  if (!appStore.get().app?.account?.signedIn) {
    invitations.set([]);
    return Promise.resolve();
  }
  return rpcCall<Invitation[]>("team.invites").then(
    (list) => invitations.set(actionable(Array.isArray(list) ? list : [])),
    () => invitations.set([]),
  );
}

/** Pairings are asked for only in a team workspace, signed in, on the computer. */
function pairingsWanted(): boolean {
  const { app, tree } = appStore.get();
  return !pageMode.isRemote && app?.account?.signedIn === true && tree?.workspace?.kind === "team";
}

export function loadPairings(): Promise<void> {
  if (!pairingsWanted()) {
    pairings.set([]);
    return Promise.resolve();
  }
  return rpcCall<DevicePairing[]>("team.devicePairings").then(
    (list) => pairings.set(Array.isArray(list) ? list.filter((p) => p && typeof p.id === "string") : []),
    () => pairings.set([]),
  );
}

/** Keeps both lists fresh for as long as the page lives; answers the stop. */
export function startInviteWatch(): () => void {
  void loadInvitations();
  void loadPairings();
  const timers = [setInterval(() => void loadInvitations(), 60_000), setInterval(() => void loadPairings(), 10_000)];
  const offs = [
    ...["workspace", "account", "invite"].map((name) => onCoreEvent(name, () => void loadInvitations())),
    ...["workspace", "invite"].map((name) => onCoreEvent(name, () => void loadPairings())),
  ];
  let signedIn = appStore.get().app?.account?.signedIn === true;
  let workspaceId = appStore.get().tree?.workspace?.id;
  offs.push(
    appStore.sub(() => {
      const now = appStore.get();
      const nowSignedIn = now.app?.account?.signedIn === true;
      const nowWorkspace = now.tree?.workspace?.id;
      if (nowSignedIn !== signedIn) void loadInvitations();
      if (nowSignedIn !== signedIn || nowWorkspace !== workspaceId) void loadPairings();
      signedIn = nowSignedIn;
      workspaceId = nowWorkspace;
    }),
  );
  return () => {
    timers.forEach(clearInterval);
    offs.forEach((off) => off());
  };
}

/** Who a pairing comes from; `fallback` when neither an e-mail nor a label is known. */
export function pairingWho(p: DevicePairing, fallback: string): string {
  const email = p.memberEmail?.trim() || "";
  const label = p.deviceLabel?.trim() || "";
  if (email) return label ? localized("{e} 的 {l}", "{l} ({e})", { e: email, l: label }) : email;
  return label ? localized("你的 {l}", "Your {l}", { l: label }) : fallback;
}

/** Whose keys confirming gives the new computer: the member this computer binds it to, and plainly when that is an Admin. */
export function pairingKeysText(p: DevicePairing): string {
  const keys = p.isMe
    ? localized("你自己账号的密钥", "the keys of your own account")
    : localized("{e} 的密钥", "the keys of {e}", { e: p.memberEmail?.trim() || localized("这位成员", "this member") });
  if (p.memberAdmin)
    return localized("确认后：{k}会以 Admin 身份交给新电脑，团队的主密钥也会一起给它。", "Confirming gives the new computer {k} as an Admin: it will also receive the team's master key.", { k: keys });
  const role = p.memberRole?.trim() || "";
  return role
    ? localized("确认后：{k}会交给新电脑（角色：{r}）。", "Confirming gives the new computer {k} ({r}).", { k: keys, r: role })
    : localized("确认后：{k}会交给新电脑。", "Confirming gives the new computer {k}.", { k: keys });
}
