// The mock's answers for sharing one's own team connections: the share information the sheet
// opens with, and saving a share, which rotates the keys when someone loses access and names the
// members who still wait for a verified computer. Members and roles come from ./members.

import { localized } from "../i18n/lang";
import type { Emit, Handler } from "./handlers";
import { membersWorld, MOCK_ROLES, type MockMember } from "./members";
import type { Access, MockConn, MockShare } from "./seed";
import { fail, wait } from "./util";
import { buildTree, currentWorkspace, findMockConn } from "./world";

type Granted = "read" | "write";

interface MockDevice {
  id: string;
  label: string | null;
  safetyCode: string;
  verified: boolean;
}

/** The registered computers of the mock's colleagues; Zhou Min has none yet. */
const DEVICES: Record<string, MockDevice[]> = {
  "m-chen": [{ id: "dev-chen-mbp", label: "MacBook Pro", safetyCode: "3182 0477 5190", verified: true }],
  "m-maya": [
    { id: "dev-maya-x1", label: "ThinkPad X1", safetyCode: "7741 0935 2268", verified: true },
    { id: "dev-maya-new", label: null, safetyCode: "0564 8812 3307", verified: false },
  ],
};

export const MY_SAFETY_CODE = "6041 1839 2057";

const RANK: Record<Access, number> = { none: 0, read: 1, write: 2 };

function ceilingOf(member: MockMember, envId: string): Access {
  const role = MOCK_ROLES.find((r) => r.id === member.roleId);
  if (!role) return "none";
  if (role.builtin) return "write";
  const level = role.access[envId];
  return level === "read" || level === "write" ? level : "none";
}

/** A member's level under a share: the higher of everyone's and their own, within the role. */
function levelUnder(share: MockShare, member: MockMember, envId: string): Access {
  const all: Access = share.all ?? "none";
  const own: Access = share.members[member.id] ?? "none";
  const asked = RANK[own] > RANK[all] ? own : all;
  const ceiling = ceilingOf(member, envId);
  return RANK[asked] <= RANK[ceiling] ? asked : ceiling;
}

function others(): MockMember[] {
  return membersWorld.members.filter((m) => m.status === "active" && !m.isMe);
}

function ownConnection(id: unknown): { envId: string; envName: string; envProtected: boolean; conn: MockConn } {
  if (currentWorkspace().kind !== "team") fail("bad_request", localized("个人工作区的连接不能共享：先建一个团队", "Connections of the Personal workspace aren't shared: create a team first"));
  const found = typeof id === "string" ? findMockConn(id) : null;
  if (!found) fail("not_found", localized("没有这个连接", "Connection not found"));
  if (!found.conn.mine) fail("forbidden", localized("只有它的主人能修改或共享它", "Only its owner can change or share it"));
  return { envId: found.env.id, envName: found.env.name, envProtected: found.env.protected, conn: found.conn };
}

const tunnelOf = (conn: MockConn) => (conn.tunnelId ? currentWorkspace().envs.flatMap((e) => e.tunnels).find((t) => t.id === conn.tunnelId) : undefined);

const shareOf = (conn: MockConn): MockShare => conn.share ?? { all: null, members: {} };

/** Reads the request's levels the way the core does, refusing levels and members it would. */
function requestedShare(params: Record<string, unknown>): MockShare {
  const all = typeof params.all === "string" ? params.all : "none";
  if (!["", "none", "read", "write"].includes(all)) fail("bad_request", localized("共享给所有人只能是只读或读写", "Sharing with everyone is read-only or read-write"));
  const members: Record<string, Granted> = {};
  const picked = typeof params.members === "object" && params.members !== null ? (params.members as Record<string, unknown>) : {};
  for (const [id, level] of Object.entries(picked)) {
    if (typeof level !== "string" || level === "none") continue;
    if (level !== "read" && level !== "write") fail("bad_request", localized("共享只能是只读或读写", "A share is read-only or read-write"));
    if (!others().some((m) => m.id === id)) fail("bad_request", localized("只能共享给团队里的成员", "You can only share with members of the team"));
    members[id] = level;
  }
  return { all: all === "read" || all === "write" ? all : null, members };
}

async function shareInfo(params: Record<string, unknown>) {
  await wait(150);
  const { envId, envName, envProtected, conn } = ownConnection(params.id);
  const share = shareOf(conn);
  const tunnel = tunnelOf(conn);
  return {
    id: conn.id,
    name: conn.name,
    envName,
    envProtected,
    tunnel: tunnel ? { id: tunnel.id, name: tunnel.name } : null,
    all: share.all,
    members: others().map((m) => ({
      memberId: m.id,
      email: m.email,
      name: m.name,
      role: MOCK_ROLES.find((r) => r.id === m.roleId)?.name ?? null,
      access: share.members[m.id] ?? null,
      ceiling: ceilingOf(m, envId),
      effective: levelUnder(share, m, envId),
      devices: DEVICES[m.id] ?? [],
    })),
    trusted: true,
    myCode: MY_SAFETY_CODE,
    softReadOnly: conn.softReadOnly,
  };
}

async function share(params: Record<string, unknown>, emit: Emit) {
  const { envId, envName, conn } = ownConnection(params.id);
  const next = requestedShare(params);
  await wait(300);
  const before = shareOf(conn);
  const lowered = others().filter((m) => RANK[levelUnder(next, m, envId)] < RANK[levelUnder(before, m, envId)]);
  const names = lowered.map((m) => m.name ?? m.email);
  const tunnel = tunnelOf(conn);
  const changePasswords = lowered.length
    ? [
        { kind: "connection", name: conn.name, envName, members: names, write: lowered.some((m) => levelUnder(before, m, envId) === "write") },
        ...(tunnel ? [{ kind: "tunnel", name: tunnel.name, envName, members: names, write: false }] : []),
      ]
    : [];
  conn.share = next;
  const waiting = others()
    .filter((m) => levelUnder(next, m, envId) !== "none" && !(DEVICES[m.id] ?? []).some((d) => d.verified))
    .map((m) => ({ memberId: m.id, email: m.email }));
  const tree = buildTree();
  emit("tree", tree);
  return { rotated: changePasswords.length > 0, changePasswords, waiting, connection: tree.envs.flatMap((e) => e.connections).find((c) => c.id === conn.id) ?? null };
}

export const sharingHandlers: Record<string, Handler> = {
  "conn.shareInfo": (params) => shareInfo(params),
  "conn.share": (params, { emit }) => share(params, emit),
};
