// The mock's general handlers: application state, settings, account, workspaces and the tree,
// and quiet answers for the team, MCP, tools and approval screens.

import { localized } from "../i18n/lang";
import { editingHandlers } from "./editing";
import type { Emit, Handler } from "./handlers";
import { MEMBERS, ROLES } from "./seed";
import { mcpStatus } from "./settings";
import { sharingHandlers } from "./sharing";
import { fail, wait } from "./util";
import { buildTree, currentWorkspace, workspaceSummary, world } from "./world";

function claudeStatus() {
  if (world.scenario.noCli) return { installed: false, path: null, version: null, loggedIn: false };
  return { installed: true, path: "~/.local/bin/claude", version: "2.1.317", loggedIn: !world.scenario.noLogin };
}

function appState() {
  return {
    version: "0.3.3",
    platform: "mac",
    account: world.account,
    workspace: workspaceSummary(currentWorkspace()),
    mcp: mcpStatus(),
    prefs: world.prefs,
    claude: claudeStatus(),
    vault: "keyring",
  };
}

/** Applies a settings patch the way the core does: merged whole, then corrected. */
export function applyPrefsPatch(prefs: Record<string, unknown>, patch: unknown): Record<string, unknown> {
  if (typeof patch !== "object" || patch === null || Array.isArray(patch)) return prefs;
  const next: Record<string, unknown> = { ...prefs, ...(patch as Record<string, unknown>) };
  if (!["system", "light", "dark"].includes(next.theme as string)) next.theme = "system";
  if (!["system", "zh", "en"].includes(next.lang as string)) next.lang = "system";
  const limit = next.autoLimit as { on?: boolean; rows?: number } | undefined;
  const rows = Math.min(100000, Math.max(1, Number(limit?.rows ?? 500)));
  next.autoLimit = { on: limit?.on ?? true, rows };
  if (typeof next.mcpPort !== "number" || next.mcpPort < 1024) next.mcpPort = 7466;
  return next;
}

function wsList() {
  return world.workspaces.map((ws) => ({
    id: ws.id,
    kind: ws.kind,
    scope: ws.kind === "team" ? `team:${ws.id}` : world.account.signedIn ? "personal" : "computer",
    name: ws.name,
    role: ws.kind === "team" ? world.role : "Admin",
    memberCount: ws.memberCount,
    teamId: ws.kind === "team" ? "team-acme" : null,
    teamName: ws.kind === "team" ? ws.name : null,
  }));
}

async function wsSwitch(params: Record<string, unknown>, emit: Emit) {
  await wait(250);
  const id = String(params.id ?? "");
  const ws = world.workspaces.find((w) => w.id === id);
  if (!ws) fail("not_found", localized("找不到这个工作区", "No such workspace"));
  world.currentWs = ws.id;
  const tree = buildTree();
  emit("workspace", workspaceSummary(ws));
  emit("tree", tree);
  return tree;
}

export const generalHandlers: Record<string, Handler> = {
  "app.state": () => appState(),
  "app.locale": () => ({}),
  "prefs.set": (params, { emit }) => {
    const before = world.prefs;
    world.prefs = applyPrefsPatch(world.prefs, params.patch);
    if (before.mcpEnabled !== world.prefs.mcpEnabled || before.mcpPort !== world.prefs.mcpPort) emit("mcp", mcpStatus());
    return world.prefs;
  },
  "app.openUrl": (params) => {
    console.info("mock: open", params.url);
    return {};
  },
  "app.copy": async (params) => {
    await navigator.clipboard?.writeText(String(params.text ?? "")).catch(() => undefined);
    return {};
  },
  "app.saveDialog": (params) => ({ path: `/tmp/${String(params.defaultName || "export")}` }),
  "app.openDialog": () => ({ path: null, text: null }),
  "account.signIn": async (_params, { emit }) => {
    await wait(2200);
    world.account = { signedIn: true, name: MEMBERS[0]!.name, email: MEMBERS[0]!.email, avatar: null, svTeams: true };
    emit("account", world.account);
    return world.account;
  },
  "account.freshen": () => ({ fetched: true, signedIn: world.account.signedIn }),
  "ws.list": async () => {
    await wait(80);
    return wsList();
  },
  "ws.switch": (params, { emit }) => wsSwitch(params, emit),
  "sync.now": () => ({}),
  "tree.get": () => buildTree(),
  "claude.refresh": () => claudeStatus(),
  "team.members": () => (currentWorkspace().kind === "team" ? MEMBERS : []),
  "team.roles": () => ROLES,
  "team.settings": () => ({ audit: currentWorkspace().auditOn, retentionDays: 90, ...world.teamLimits }),
  "team.invites": () => [],
  "team.devicePairings": () => [],
  "team.audit": () => ({ rows: [], total: 0 }),
  ...editingHandlers,
  ...sharingHandlers,
};
