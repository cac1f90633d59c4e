// The mock's answers for what reaches a person from the team: invitations, new computers of the
// team waiting for their 4-digit code, and the password notice after a key rotation.
// The members pane's answers come from ./members, the workspace sheet's from ./teamSpaces.
// Scenario switches: `invites` (two invitations for you and a new computer whose code is ready;
// its code is 4821), `rekey` (the password notice shortly after start).

import { localized } from "../i18n/lang";
import type { Emit, Handler } from "./handlers";
import { MOCK_ROLES, memberHandlers, membersWorld } from "./members";
import { MEMBERS } from "./seed";
import { fail, wait } from "./util";
import { currentWorkspace, world } from "./world";

const search = new URLSearchParams(typeof location === "undefined" ? "" : location.search);
const MINUTE = 60_000;
const DAY = 24 * 60 * MINUTE;

/** The code the mock's new computer shows on its screen. */
export const MOCK_PAIRING_CODE = "4821";

/** A new computer's pairing record as the cloud holds it: the member it names and its own e-mail. */
interface MockPairing {
  id: string;
  memberId: string;
  memberEmail: string | null;
  deviceLabel: string | null;
  expiresAt: string;
  codeReady: boolean;
}

export function seedInvites(on: boolean, now = Date.now()) {
  if (!on) return [];
  const at = (ms: number) => new Date(now + ms).toISOString();
  return [
    { id: "inv_globex", kind: "member", status: "open", workspaceId: "ws-globex", workspaceName: "Globex", invitedBy: "Maya Patel", roleName: "Developer", expiresAt: at(6 * DAY), pairingCode: null },
    { id: "inv_device", kind: "device", status: "open", workspaceId: "ws-acme", workspaceName: "Acme", invitedBy: MEMBERS[0]!.name, roleName: "Admin", expiresAt: at(20 * MINUTE), pairingCode: "3917" },
    // Answered or withdrawn ones are listed by the service too; the page leaves them out.
    { id: "inv_old", kind: "member", status: "accepted", workspaceId: "ws-initech", workspaceName: "Initech", invitedBy: "Tom Berg", roleName: "QA", expiresAt: at(-DAY), pairingCode: null },
  ];
}

export function seedPairings(on: boolean, now = Date.now()): MockPairing[] {
  if (!on) return [];
  return [{ id: "pair_thinkpad", memberId: "m-chen", memberEmail: MEMBERS[1]!.email, deviceLabel: "ThinkPad X1", expiresAt: new Date(now + 9 * MINUTE).toISOString(), codeReady: true }];
}

const namedMember = (pairing: MockPairing) => membersWorld.members.find((m) => m.id === pairing.memberId);

/** The record names a listed member, and its own e-mail, when it carries one, is theirs. */
function namesItsMember(pairing: MockPairing): boolean {
  const member = namedMember(pairing);
  const shown = pairing.memberEmail?.trim().toLowerCase();
  return member !== undefined && (!shown || shown === member.email.toLowerCase());
}

/** The entry the core lists: whose keys the computer gets comes from the members list, not the record. */
function pairingEntry(pairing: MockPairing) {
  const member = namedMember(pairing);
  const role = MOCK_ROLES.find((r) => r.id === member?.roleId);
  return {
    id: pairing.id,
    memberEmail: member?.email ?? null,
    deviceLabel: pairing.deviceLabel,
    expiresAt: pairing.expiresAt,
    codeReady: pairing.codeReady && namesItsMember(pairing),
    memberRole: role?.name ?? null,
    memberAdmin: role?.builtin === true,
    isMe: member?.isMe === true,
  };
}

export const teamWorld = {
  invites: seedInvites(search.has("invites")),
  pairings: seedPairings(search.has("invites")),
  /** Invitations whose inviter has entered the code this computer showed. */
  inviterAccepted: new Set<string>(),
  rekeyShown: false,
};

function rekeyOnce(emit: Emit): void {
  if (!search.has("rekey") || teamWorld.rekeyShown) return;
  teamWorld.rekeyShown = true;
  setTimeout(
    () =>
      emit("rekey", {
        reason: localized("Chen Jie 离开了 Acme：团队密钥已经换新。", "Chen Jie left Acme, so the team keys were replaced."),
        items: [
          { id: "mysql-main-prod", kind: "connection", name: "mysql-main", envName: "prod", members: ["Chen Jie", "Maya Patel"], transferredFrom: null },
          { id: "pg-analytics-staging", kind: "connection", name: "pg-analytics", envName: "staging", members: [], transferredFrom: "Chen Jie" },
          { id: "bastion-x", kind: "tunnel", name: "bastion-eu", envName: "prod", members: ["Chen Jie"], transferredFrom: null },
        ],
        envNames: ["prod", "staging"],
      }),
    600,
  );
}

async function confirmDevice(params: Record<string, unknown>, emit: Emit) {
  await wait(300);
  const code = String(params.code ?? "");
  if (!/^\d{4}$/.test(code)) fail("bad_request", localized("4 位码是 4 个数字", "The code is four digits"));
  const pairing = teamWorld.pairings.find((p) => p.id === params.pairingId);
  if (!pairing) fail("pairing_void", localized("这次配对已经失效（过期或已取消）：在新电脑上重新发起。", "This pairing is no longer valid (expired or canceled): start again on the new computer."));
  if (!namesItsMember(pairing))
    fail("pairing_member_mismatch", localized("这个配对写的人和团队成员名单上的不是同一个人，所以没有确认", "This pairing names a different person than the team's member list, so it wasn't confirmed"));
  if (code !== MOCK_PAIRING_CODE) fail("pairing_mismatch", localized("4 位码不一致", "The 4-digit codes don't match"));
  teamWorld.pairings = teamWorld.pairings.filter((p) => p.id !== pairing.id);
  emit("invite", { pairingId: pairing.id, state: "joined" });
  return {};
}

/** This computer takes the keys of the pairing its person says the other side accepted. */
async function confirmJoin(params: Record<string, unknown>) {
  await wait(300);
  const pairing = teamWorld.invites.find((i) => i.id === params.pairingId && (i.kind === "device" || i.status === "pairing"));
  if (!pairing) fail("not_found", localized("这个配对已经结束了", "This pairing has ended"));
  if (pairing.kind === "device") {
    teamWorld.invites = teamWorld.invites.filter((i) => i.id !== pairing.id);
    return { joined: true };
  }
  if (!teamWorld.inviterAccepted.has(pairing.id))
    fail(
      "pairing_unconfirmed",
      localized("邀请你的人还没有接受这个码：等对方在 Lanternix 里输入它，再回来确认", "Whoever invited you hasn't accepted this code yet: once they have entered it in Lanternix, confirm here"),
    );
  pairing.status = "accepted";
  return { joined: true };
}

export const teamRequestHandlers: Record<string, Handler> = {
  ...memberHandlers,
  "team.invites": (_params, { emit }) => {
    rekeyOnce(emit);
    return world.account.signedIn ? teamWorld.invites : [];
  },
  "team.devicePairings": () => (world.account.signedIn && currentWorkspace().kind === "team" ? teamWorld.pairings.map(pairingEntry) : []),
  "team.confirmDevice": (params, { emit }) => confirmDevice(params, emit),
  "team.confirmJoin": (params) => confirmJoin(params),
  "team.askConfirmation": () => ({ pairingId: "pair-again" }),
};
