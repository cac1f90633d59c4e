// The mock's team workspaces as the workspace sheet and the team panes change them: new teams
// with their recovery code, an accepted invitation that an Admin confirms a few seconds later,
// taking over with the recovery code, the team's settings, renaming and leaving, removing a
// member (with the passwords to change, or unfinished while the cloud refuses the new team key)
// and the review of roles changed in the cloud.
// Scenario switch: `review` (roles changed in the cloud without an Admin's signature).

import { localized } from "../i18n/lang";
import type { Emit, Handler } from "./handlers";
import { MOCK_ROLES, membersWorld, type MockMember } from "./members";
import type { MockWorkspace } from "./seed";
import { teamWorld } from "./teamRequests";
import { fail, mockId, wait } from "./util";
import { buildTree, currentWorkspace, workspaceSummary, world } from "./world";

const search = new URLSearchParams(typeof location === "undefined" ? "" : location.search);

/** The recovery code the mock's Acme accepts; new and rotated codes follow it. */
export const MOCK_RECOVERY_CODE = "K7QF-2M9D-XW4R-8PNH-3TZC-LV";
/** The code the mock shows after accepting an invitation. */
export const MOCK_INVITE_CODE = "2468";

const CODE_CHARS = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

function newRecoveryCode(): string {
  const chars = Array.from({ length: 22 }, () => CODE_CHARS[Math.floor(Math.random() * CODE_CHARS.length)]).join("");
  return chars.match(/.{1,4}/g)!.join("-");
}

function seedPolicy(on: boolean) {
  if (!on) return { state: "ok", changes: [], digest: null as string | null };
  return {
    state: "review",
    digest: "pol_7c1e",
    changes: [
      { memberId: "m-zhou", name: "Zhou Min", email: "zhou.min@example.com", admin: false, roleBefore: "QA", roleNow: "Developer", envs: [{ envId: "env-prod", envName: "prod", before: "none", now: "read" }], export: true },
      { memberId: "m-maya", name: "Maya Patel", email: "maya@example.com", admin: true, roleBefore: "Developer", roleNow: "Admin", envs: [], export: false },
    ],
  };
}

export const teamSpaceWorld = {
  recoveryCodes: { "ws-acme": MOCK_RECOVERY_CODE } as Record<string, string>,
  settings: { retentionDays: 90 },
  policy: seedPolicy(search.has("review")),
  /** How long the inviting Admin takes to confirm an accepted invitation. */
  confirmAfterMs: 5000,
  /** How many removals the cloud next refuses the new team key of. */
  refusedRotations: 0,
  /** Members gone at the cloud whose removal has not finished: removing them again finishes it. */
  unfinishedRemovals: new Map<string, MockMember>(),
};

function teamOnly(): MockWorkspace {
  const ws = currentWorkspace();
  if (ws.kind !== "team") fail("bad_request", localized("只有团队工作区有这一项", "Only team workspaces have this"));
  return ws;
}

function adminOnly(): MockWorkspace {
  const ws = teamOnly();
  if (!world.isAdmin) fail("forbidden", localized("只有 Admin 能做这一步", "Only Admins can do this"));
  return ws;
}

/** The tree with the unfinished removals the core lists in a team workspace's summary. */
function teamTree() {
  const tree = buildTree();
  if (tree.workspace.kind !== "team") return tree;
  const unfinishedRemovals = [...teamSpaceWorld.unfinishedRemovals.values()].map((m) => ({ memberId: m.id, name: m.name ?? m.email }));
  return { ...tree, workspace: { ...tree.workspace, unfinishedRemovals } };
}

function announce(emit: Emit, ws: MockWorkspace): void {
  emit("workspace", workspaceSummary(ws));
  emit("workspaces", {});
  emit("tree", teamTree());
}

function settingsOf(ws: MockWorkspace) {
  return { audit: ws.auditOn, retentionDays: teamSpaceWorld.settings.retentionDays, ...world.teamLimits };
}

async function createTeam(params: Record<string, unknown>, emit: Emit) {
  await wait(400);
  if (!world.account.signedIn) fail("signed_out", localized("先登录 Solvance 账号", "Sign in to Solvance first"));
  const name = String(params.name ?? "").trim();
  if (!name) fail("bad_request", localized("给团队起个名字", "Give the team a name"));
  if (world.workspaces.some((w) => w.kind === "team" && w.name === name)) fail("conflict", localized("已经有叫 {n} 的团队了", "There is a team called {n} already", { n: name }));
  const personal = world.workspaces.find((w) => w.kind === "personal");
  const envs = params.fromPersonal === true && personal ? structuredClone(personal.envs) : [];
  const ws: MockWorkspace = { id: mockId("ws"), name, kind: "team", memberCount: 1, auditOn: false, envs };
  world.workspaces.push(ws);
  world.currentWs = ws.id;
  world.role = "Admin";
  world.isAdmin = true;
  const recoveryCode = newRecoveryCode();
  teamSpaceWorld.recoveryCodes[ws.id] = recoveryCode;
  announce(emit, ws);
  return { workspace: workspaceSummary(ws), recoveryCode };
}

function acceptInvite(params: Record<string, unknown>, emit: Emit) {
  const invite = teamWorld.invites.find((i) => i.id === params.inviteId);
  if (!invite || invite.status !== "open") fail("not_found", localized("这个邀请已失效", "This invite is no longer valid"));
  if (invite.kind === "device") fail("bad_request", localized("这台电脑的邀请要在另一台电脑上确认", "This computer's invite is confirmed on your other computer"));
  Object.assign(invite, { status: "pairing", pairingCode: MOCK_INVITE_CODE });
  emit("invite", { id: invite.id, status: invite.status, pairingCode: invite.pairingCode });
  setTimeout(() => inviterAccepts(invite.id, emit), teamSpaceWorld.confirmAfterMs);
  return invite;
}

/**
 * The inviting Admin entered the code: the team lists its workspace for this account, while the
 * invitation waits for this person's word before this computer takes its keys.
 */
export function inviterAccepts(inviteId: string, emit: Emit) {
  const invite = teamWorld.invites.find((i) => i.id === inviteId);
  if (!invite || invite.status !== "pairing" || teamWorld.inviterAccepted.has(inviteId)) return;
  teamWorld.inviterAccepted.add(inviteId);
  if (invite.workspaceId && !world.workspaces.some((w) => w.id === invite.workspaceId))
    world.workspaces.push({ id: invite.workspaceId, name: invite.workspaceName ?? "", kind: "team", memberCount: 3, auditOn: true, envs: [] });
  emit("workspaces", {});
}

async function useRecoveryCode(params: Record<string, unknown>, emit: Emit) {
  await wait(400);
  const ws = world.workspaces.find((w) => w.id === params.workspaceId && w.kind === "team");
  if (!ws) fail("not_found", localized("找不到这个工作区", "No such workspace"));
  if (String(params.code ?? "") !== teamSpaceWorld.recoveryCodes[ws.id]) fail("bad_code", localized("恢复码不对", "That recovery code isn't right"));
  world.currentWs = ws.id;
  world.isAdmin = true;
  world.role = "Admin";
  announce(emit, ws);
  return workspaceSummary(ws);
}

function rotate() {
  const ws = adminOnly();
  const recoveryCode = newRecoveryCode();
  teamSpaceWorld.recoveryCodes[ws.id] = recoveryCode;
  return { recoveryCode };
}

async function saveSettings(params: Record<string, unknown>) {
  const ws = adminOnly();
  await wait(250);
  const change = (params.settings ?? {}) as { audit?: boolean; retentionDays?: number; maxRows?: number; maxExport?: number };
  for (const key of ["maxRows", "maxExport"] as const) {
    const n = change[key];
    if (n === undefined) continue;
    if (!Number.isInteger(n) || n < 1 || n > 1_000_000) fail("bad_request", localized("行数上限要在 1 到 1,000,000 之间", "Row limits go from 1 to 1,000,000"));
    world.teamLimits[key] = n;
  }
  if (change.retentionDays !== undefined) {
    if (![30, 90, 180, 365].includes(change.retentionDays)) fail("bad_request", localized("保留天数只能是 30、90、180 或 365", "Retention is 30, 90, 180 or 365 days"));
    teamSpaceWorld.settings.retentionDays = change.retentionDays;
  }
  if (typeof change.audit === "boolean") ws.auditOn = change.audit;
  return settingsOf(ws);
}

async function removeMember(params: Record<string, unknown>, emit: Emit) {
  const ws = adminOnly();
  await wait(400);
  const id = String(params.memberId);
  const unfinished = teamSpaceWorld.unfinishedRemovals.get(id);
  const member = unfinished ?? membersWorld.members.find((m) => m.id === id);
  if (!member) fail("not_found", localized("找不到这个成员", "No such member"));
  if (member.isMe) fail("forbidden", localized("不能移除自己：用「离开」", "You can't remove yourself: use Leave"));
  if (!unfinished) {
    membersWorld.members = membersWorld.members.filter((m) => m !== member);
    ws.memberCount = Math.max(1, ws.memberCount - 1);
  }
  if (teamSpaceWorld.refusedRotations > 0) {
    teamSpaceWorld.refusedRotations -= 1;
    teamSpaceWorld.unfinishedRemovals.set(id, member);
    emit("workspace", workspaceSummary(ws));
    fail("removal_unfinished", localized("移除还没有完成：云端拒绝了新的团队密钥，请再试一次", "The removal hasn't finished because the cloud refused the new team key: try again"));
  }
  teamSpaceWorld.unfinishedRemovals.delete(id);
  emit("workspace", workspaceSummary(ws));
  const who = member.name ?? member.email;
  const reached = member.roleId === "role-admin" || member.roleId === "role-dev";
  const admin = MOCK_ROLES.find((r) => r.id === member.roleId)?.builtin === true;
  return {
    changePasswordsIn: reached
      ? [
          { envName: "prod", connName: "mysql-main", transferredFrom: null },
          { envName: "staging", connName: "pg-analytics", transferredFrom: who },
        ]
      : [],
    transferred: reached ? 1 : 0,
    deleted: reached ? 2 : 0,
    newRecoveryCode: admin ? rotate().recoveryCode : null,
  };
}

async function leave(emit: Emit) {
  const ws = teamOnly();
  await wait(300);
  if (world.isAdmin && membersWorld.members.filter((m) => m.roleId === "role-admin" && m.status === "active").length < 2)
    fail("last_admin", localized("你是唯一的 Admin：先让别人也成为 Admin", "You're the only Admin: make someone else an Admin first"));
  world.workspaces = world.workspaces.filter((w) => w !== ws);
  world.currentWs = "personal";
  announce(emit, currentWorkspace());
  return {};
}

export const teamSpaceHandlers: Record<string, Handler> = {
  "tree.get": () => teamTree(),
  "ws.createTeam": (params, { emit }) => createTeam(params, emit),
  "sv.teams": async () => {
    await wait(200);
    const acme = world.workspaces.find((w) => w.id === "ws-acme");
    return {
      available: true,
      teams: [
        { id: "sv-acme", name: "Acme", role: "owner", canManage: true, workspaceId: acme ? acme.id : null },
        { id: "sv-globex", name: "Globex Labs", role: "admin", canManage: true, workspaceId: null },
        { id: "sv-initech", name: "Initech", role: "member", canManage: false, workspaceId: null },
      ],
    };
  },
  "team.acceptInvite": async (params, { emit }) => {
    await wait(300);
    return acceptInvite(params, emit);
  },
  "team.recovery.use": (params, { emit }) => useRecoveryCode(params, emit),
  "team.recovery.rotate": async () => {
    await wait(300);
    return rotate();
  },
  "team.settings": () => settingsOf(teamOnly()),
  "team.settings.save": (params) => saveSettings(params),
  "ws.rename": async (params, { emit }) => {
    const ws = adminOnly();
    await wait(200);
    const name = String(params.name ?? "").trim();
    if (!name) fail("bad_request", localized("名字不能是空的", "The name can't be empty"));
    ws.name = name;
    announce(emit, ws);
    return {};
  },
  "team.leave": (_params, { emit }) => leave(emit),
  "team.remove": (params, { emit }) => removeMember(params, emit),
  "team.policy": () => (world.isAdmin && currentWorkspace().kind === "team" ? teamSpaceWorld.policy : { state: "ok", changes: [], digest: null }),
  "team.policyConfirm": async (params) => {
    adminOnly();
    await wait(250);
    if (params.digest !== teamSpaceWorld.policy.digest) fail("conflict", localized("角色又变了：重新核对", "The roles changed again: review them once more"));
    teamSpaceWorld.policy = seedPolicy(false);
    return teamSpaceWorld.policy;
  },
};
