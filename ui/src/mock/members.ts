// The mock's team members and roles as the members pane reads them: active members, one who
// accepted and waits for the code check (code 5307), an invitation, and role changes, invites,
// revoked invites and code checks answered the way the core does.

import { localized } from "../i18n/lang";
import type { Handler } from "./handlers";
import { fail, mockId, wait } from "./util";
import { currentWorkspace } from "./world";

const HOUR = 3_600_000;

export interface MockMember {
  id: string;
  userId: string | null;
  email: string;
  name: string | null;
  roleId: string;
  status: "active" | "invited" | "pairing";
  isMe: boolean;
  devices: number;
  devicesToConfirm?: number;
  lastSeenAt: string | null;
  expiresAt: string | null;
  pairingCode: string | null;
}

export const MOCK_MEMBER_CODE = "5307";

export const MOCK_ROLES: { id: string; name: string; builtin: boolean; export: boolean; access: Record<string, string> }[] = [
  { id: "role-admin", name: "Admin", builtin: true, export: true, access: {} },
  { id: "role-dev", name: "Developer", builtin: false, export: true, access: { "env-test": "write", "env-staging": "write", "env-prod": "read", "env-billing": "none" } },
  { id: "role-qa", name: "QA", builtin: false, export: false, access: { "env-test": "write", "env-staging": "read" } },
  { id: "role-ro", name: "Read-only", builtin: false, export: false, access: { "env-test": "read", "env-staging": "read", "env-prod": "read" } },
];

export function seedMembers(now = Date.now()): MockMember[] {
  const at = (ms: number) => new Date(now + ms).toISOString();
  const member = (id: string, name: string | null, email: string, roleId: string, extra: Partial<MockMember> = {}): MockMember => ({
    id,
    userId: `u-${id}`,
    email,
    name,
    roleId,
    status: "active",
    isMe: false,
    devices: 1,
    lastSeenAt: at(-3 * HOUR),
    expiresAt: null,
    pairingCode: null,
    ...extra,
  });
  return [
    member("m-lin", "Lin Wei", "lin.wei@example.com", "role-admin", { isMe: true, devices: 2, lastSeenAt: at(0) }),
    member("m-chen", "Chen Jie", "chen.jie@example.com", "role-dev"),
    member("m-maya", "Maya Patel", "maya@example.com", "role-dev", { lastSeenAt: at(-26 * HOUR) }),
    member("m-zhou", "Zhou Min", "zhou.min@example.com", "role-qa"),
    member("m-ana", "Ana Ruiz", "ana@example.com", "role-qa", { status: "pairing", devices: 0, lastSeenAt: null, expiresAt: at(20 * HOUR), pairingCode: MOCK_MEMBER_CODE }),
    member("m-tom", null, "tom@example.com", "role-ro", { userId: null, status: "invited", devices: 0, lastSeenAt: null, expiresAt: at(23 * HOUR) }),
  ];
}

/** 120 audit records, newest first, one every eight hours back from now. */
export function seedAudit(now = Date.now()) {
  const people = ["lin.wei@example.com", "chen.jie@example.com", "maya@example.com", "zhou.min@example.com"];
  const shapes = [
    { envName: "test", connName: "mysql-main", statement: "SELECT id, total FROM orders WHERE status = ?  LIMIT 500", rows: 500, kind: "read", result: "ok" },
    { envName: "prod", connName: "mysql-main", statement: "UPDATE orders SET status = ? WHERE id = ?", rows: 1, kind: "write", result: "ok" },
    { envName: "staging", connName: "pg-analytics", statement: "SELECT day, count(*) FROM events\n  GROUP BY day", rows: 30, kind: "export", result: "ok" },
    { envName: "prod", connName: "pg-analytics", statement: "DELETE FROM sessions WHERE seen < ?", rows: null, kind: "write", result: "rejected", reason: "The user denied this write in Lanternix" },
    { envName: "test", connName: "redis-cache", statement: "GET session:?", rows: 1, kind: "read", result: "error", reason: "connection refused" },
  ];
  const sources = ["ui", "agent", "mcp"];
  return Array.from({ length: 120 }, (_, i) => ({
    id: `aud_${i}`,
    at: new Date(now - i * 8 * HOUR - 60_000).toISOString(),
    memberEmail: people[i % people.length]!,
    source: sources[i % sources.length]!,
    screen: i % 17 === 5 ? { name: "iPad Pro" } : null,
    approvedOn: i % 13 === 1 ? { name: "iPad Pro" } : null,
    reason: null,
    ...shapes[i % shapes.length]!,
  }));
}

export const membersWorld = { members: seedMembers(), audit: seedAudit() };

interface AuditFilter {
  from?: string;
  before?: string;
  limit?: number;
  member?: string;
  envId?: string;
  source?: string;
  result?: string;
  text?: string;
}

function matches(r: ReturnType<typeof seedAudit>[number], f: AuditFilter): boolean {
  const envName = f.envId ? currentWorkspace().envs.find((e) => e.id === f.envId)?.name : undefined;
  const text = f.text?.toLowerCase();
  return (
    (!f.from || r.at >= f.from) &&
    (!f.before || r.at < f.before) &&
    (!f.member || r.memberEmail === f.member) &&
    (!f.envId || r.envName === envName) &&
    (!f.source || r.source === f.source) &&
    (!f.result || r.result === f.result) &&
    (!text || [r.statement, r.connName, r.memberEmail].some((v) => v.toLowerCase().includes(text)))
  );
}

function auditPage(params: Record<string, unknown>) {
  const filter = (params.filter ?? {}) as AuditFilter;
  const limit = Math.max(1, Math.min(500, Number(filter.limit) || 50));
  const matching = membersWorld.audit.filter((r) => matches(r, filter));
  return { matching, records: matching.slice(0, limit), more: matching.length > limit };
}

function find(id: unknown): MockMember {
  const member = membersWorld.members.find((m) => m.id === id);
  if (!member) fail("not_found", localized("找不到这个成员", "No such member"));
  return member;
}

function teamOnly(): void {
  if (currentWorkspace().kind !== "team") fail("bad_request", localized("只有团队工作区有成员", "Only team workspaces have members"));
}

export const memberHandlers: Record<string, Handler> = {
  "team.members": async () => {
    await wait(60);
    return currentWorkspace().kind === "team" ? membersWorld.members : [];
  },
  "team.roles": () => MOCK_ROLES,
  "team.roles.save": async (params) => {
    teamOnly();
    await wait(150);
    const role = (params.role ?? {}) as { id?: string; name?: string; export?: boolean; access?: Record<string, string> };
    const name = String(role.name ?? "").trim();
    if (!name) fail("bad_request", localized("角色要有名字", "A role needs a name"));
    const existing = MOCK_ROLES.find((r) => r.id === role.id);
    if (existing?.builtin) fail("forbidden", localized("内置角色不能改", "The built-in role can't be changed"));
    if (MOCK_ROLES.some((r) => r.name === name && r.id !== role.id)) fail("conflict", localized("已经有叫 {n} 的角色了", "There is a role called {n} already", { n: name }));
    const saved = { id: existing?.id ?? mockId("role"), name, builtin: false, export: role.export === true, access: { ...(role.access ?? {}) } };
    if (existing) Object.assign(existing, saved);
    else MOCK_ROLES.push(saved);
    return saved;
  },
  "team.roles.delete": async (params) => {
    await wait(150);
    const role = MOCK_ROLES.find((r) => r.id === params.id);
    if (!role) fail("not_found", localized("没有这个角色", "No such role"));
    if (role.builtin) fail("forbidden", localized("内置角色不能删", "The built-in role can't be deleted"));
    if (membersWorld.members.some((m) => m.roleId === role.id)) fail("conflict", localized("还有成员是 {n}：先给他们换个角色", "Some members are {n}: give them another role first", { n: role.name }));
    MOCK_ROLES.splice(MOCK_ROLES.indexOf(role), 1);
    return {};
  },
  "team.audit": async (params) => {
    await wait(120);
    const { records, more } = auditPage(params);
    return { records, more };
  },
  "team.audit.export": async (params) => {
    await wait(300);
    const { matching } = auditPage({ filter: { ...((params.filter ?? {}) as object), limit: 500 } });
    return { rows: matching.length, path: String(params.path ?? "") };
  },
  "team.setRole": async (params) => {
    teamOnly();
    await wait(200);
    const member = find(params.memberId);
    if (member.isMe) fail("forbidden", localized("不能改自己的角色", "You can't change your own role"));
    if (!MOCK_ROLES.some((r) => r.id === params.roleId)) fail("bad_request", localized("没有这个角色", "No such role"));
    member.roleId = String(params.roleId);
    return {};
  },
  "team.invite": async (params) => {
    teamOnly();
    await wait(250);
    const email = String(params.email ?? "");
    if (!/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email)) fail("bad_request", localized("邮箱格式不对", "That doesn't look like an email address"));
    if (membersWorld.members.some((m) => m.email === email)) fail("conflict", localized("{e} 已经在团队里或已被邀请", "{e} is already in the team or invited", { e: email }));
    const invited: MockMember = { id: mockId("m"), userId: null, email, name: null, roleId: String(params.roleId), status: "invited", isMe: false, devices: 0, lastSeenAt: null, expiresAt: new Date(Date.now() + 24 * HOUR).toISOString(), pairingCode: null };
    membersWorld.members = [...membersWorld.members, invited];
    return invited;
  },
  "team.cancelInvite": async (params) => {
    await wait(150);
    const member = find(params.memberId);
    if (member.status === "active") fail("bad_request", localized("这位已经是成员了", "They are a member already"));
    membersWorld.members = membersWorld.members.filter((m) => m.id !== member.id);
    return {};
  },
  "team.confirmPairing": async (params) => {
    await wait(300);
    const member = find(params.memberId);
    if (member.status !== "pairing") fail("pairing_void", localized("这次配对已经失效", "This pairing is no longer valid"));
    if (String(params.code ?? "") !== member.pairingCode) fail("pairing_mismatch", localized("4 位码不一致", "The 4-digit codes don't match"));
    Object.assign(member, { status: "active", devices: 1, lastSeenAt: new Date().toISOString(), expiresAt: null, pairingCode: null });
    return member;
  },
};
