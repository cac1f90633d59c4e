// A team's members and roles as the settings panes take them, and what a role reaches.

export type Access = "none" | "read" | "write";

export interface Member {
  id: string;
  email: string;
  name?: string | null;
  roleId: string;
  status: "active" | "invited" | "pairing";
  isMe?: boolean;
  devices?: number;
  /** Devices whose keys this computer confirmed before it bound keys to members, with nothing to bind them by. */
  devicesToConfirm?: number;
  lastSeenAt?: string | null;
  expiresAt?: string | null;
  pairingCode?: string | null;
}

export interface Role {
  id: string;
  name: string;
  builtin?: boolean;
  export?: boolean;
  access?: Record<string, Access>;
}

const RANK: Record<Access, number> = { none: 0, read: 1, write: 2 };

export const roleAccessOf = (role: Role | undefined, envId: string): Access => (role?.builtin ? "write" : (role?.access?.[envId] ?? "none"));

/** Whether some environment is reachable less under `next` than under `before`. */
export const narrows = (before: Role | undefined, next: Role | undefined, envIds: string[]) => envIds.some((id) => RANK[roleAccessOf(next, id)] < RANK[roleAccessOf(before, id)]);
