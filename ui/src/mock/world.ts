// The simulated world kept in memory for the page's life: who the user is, the current
// workspace, settings, live connection states, history and pending write confirmations.

import { readScenario, type Scenario } from "./scenario";
import { MEMBERS, roleAccess, seedWorkspaces, type Access, type MockConn, type MockEnv, type MockWorkspace } from "./seed";

export interface HistoryEntry {
  id: string;
  at: string;
  connId: string;
  db: string | null;
  statement: string;
  source: "ui";
  ok: boolean;
  rows: number | null;
  elapsedMs: number;
  error: string | null;
}

/** The error of a live state, as the core sends it: its error record. */
export interface LiveError {
  code: string;
  message: string;
  data?: unknown;
}

export interface World {
  scenario: Scenario;
  workspaces: MockWorkspace[];
  currentWs: string;
  role: string;
  isAdmin: boolean;
  canExport: boolean;
  prefs: Record<string, unknown>;
  account: { signedIn: boolean; name?: string; email?: string; avatar?: null; svTeams?: boolean };
  live: Record<string, { state: string; error: LiveError | null }>;
  tunnels: Record<string, { state: string; error: LiveError | null }>;
  history: HistoryEntry[];
  confirms: Map<string, { connId: string; statement: string }>;
  cancels: Set<string>;
  teamLimits: { maxRows: number; maxExport: number };
}

function initialPrefs(scenario: Scenario): Record<string, unknown> {
  return {
    theme: scenario.theme ?? "system",
    lang: "system",
    accent: scenario.hue ?? "azure",
    autoLimit: { on: true, rows: 500 },
    agentOpen: true,
    sidebarCollapsed: false,
    model: { kind: "claude", name: "opus" },
    fastModel: "haiku",
    claudePath: null,
    mcpPort: 7466,
    mcpEnabled: true,
    confirmWritesInTest: true,
    agentShell: true,
    toolsPrompted: true,
  };
}

export function createWorld(search: string): World {
  const scenario = readScenario(search);
  const workspaces = seedWorkspaces(scenario);
  const signedIn = !scenario.signedOut;
  const role = scenario.readonly || scenario.member ? "Read-only" : "Admin";
  return {
    scenario,
    workspaces,
    currentWs: scenario.personal || workspaces.length === 1 ? "personal" : "ws-acme",
    role,
    isAdmin: !scenario.readonly && !scenario.member,
    canExport: !scenario.readonly,
    prefs: initialPrefs(scenario),
    account: signedIn ? { signedIn: true, name: MEMBERS[0]!.name, email: MEMBERS[0]!.email, avatar: null, svTeams: true } : { signedIn: false },
    live: {},
    tunnels: {},
    history: [],
    confirms: new Map(),
    cancels: new Set(),
    teamLimits: { maxRows: 10000, maxExport: 100000 },
  };
}

export const world: World = createWorld(typeof location === "undefined" ? "" : location.search);

export function currentWorkspace(w: World = world): MockWorkspace {
  return w.workspaces.find((ws) => ws.id === w.currentWs) ?? w.workspaces[0]!;
}

export function envAccess(env: MockEnv, w: World = world): Access {
  if (currentWorkspace(w).kind === "personal") return "write";
  // A member shown as read-only keeps the access of the environments.
  if (w.scenario.member) return roleAccess("Admin", env.id);
  return roleAccess(w.role, env.id);
}

export function workspaceSummary(ws: MockWorkspace, w: World = world) {
  const team = ws.kind === "team";
  return {
    id: ws.id,
    name: ws.name,
    kind: ws.kind,
    scope: team ? `team:${ws.id}` : "personal",
    role: team ? w.role : "Admin",
    isAdmin: team ? w.isAdmin : true,
    memberCount: ws.memberCount,
    auditOn: ws.auditOn,
    canExport: team ? w.canExport : true,
    teamId: team ? "team-acme" : null,
    teamName: team ? ws.name : null,
  };
}

/** A connection as the tree reports it: how I shared my own, or what was shared with me. */
function connNode(c: MockConn, access: Access, team: boolean) {
  const { share, ...node } = c;
  if (!team) return { ...node, access, share: null, sharedWithMe: null };
  if (c.mine) return { ...node, access, share: { all: share?.all ?? null, people: Object.keys(share?.members ?? {}).length }, sharedWithMe: null };
  return { ...node, access, share: null, sharedWithMe: "write" };
}

export function buildTree(w: World = world) {
  const ws = currentWorkspace(w);
  const envs = [...ws.envs]
    .sort((a, b) => a.order - b.order)
    .map((env) => ({ env, access: envAccess(env, w) }))
    .filter(({ access }) => access !== "none")
    .map(({ env, access }) => ({
      id: env.id,
      name: env.name,
      protected: env.protected,
      requireTls: env.requireTls,
      access,
      aiPolicy: env.aiPolicy,
      connections: env.connections.map((c) => connNode(c, access, ws.kind === "team")),
      tunnels: env.tunnels,
      pipelines: [],
      pending: [],
    }));
  return { workspace: workspaceSummary(ws, w), envs };
}

/** The most rows one statement answers: the team's limit, or a personal workspace's own. */
export function rowCap(w: World = world): number {
  return currentWorkspace(w).kind === "personal" ? 100000 : w.teamLimits.maxRows;
}

export function findMockConn(connId: string, w: World = world): { env: MockEnv; conn: MockConn } | null {
  for (const env of currentWorkspace(w).envs) {
    const conn = env.connections.find((c) => c.id === connId);
    if (conn) return { env, conn };
  }
  return null;
}
