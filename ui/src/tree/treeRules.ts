// The connections tree's rules: who may add and edit, which environments are open, search,
// tooltips, and the move and reorder decisions behind the menus and dragging.

import { engineName, isLocalHost, joinNames } from "../i18n/format";
import { isEnglish, localized } from "../i18n/lang";
import type { LiveEntry } from "../runs/sessions";
import type { ConnNode, EnvNode, TunnelNode, WorkspaceSummary } from "../state/types";

export const ENV_OPEN_KEY = "ltn-env-open";

export const isAdminOf = (ws: WorkspaceSummary | null | undefined) => ws?.kind === "personal" || ws?.isAdmin === true;
export const mayAdd = (ws: WorkspaceSummary | null | undefined, env: EnvNode) => ws?.kind === "personal" || env.access !== "none";
export const canEditObject = (ws: WorkspaceSummary | null | undefined, obj: { mine?: unknown }) => ws?.kind === "personal" || obj.mine === true;
export const connAccess = (conn: ConnNode, env: EnvNode) => conn.access ?? env.access;

export function readOpenMap(raw: string | null): Record<string, boolean> {
  try {
    const value: unknown = raw ? JSON.parse(raw) : {};
    return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, boolean>) : {};
  } catch {
    return {};
  }
}

export function envIsOpen(env: EnvNode, envCount: number, remembered: Record<string, boolean>, tabEnvIds: ReadonlySet<string>, searching: boolean): boolean {
  if (searching) return true;
  if (typeof remembered[env.id] === "boolean") return remembered[env.id]!;
  return envCount <= 3 || tabEnvIds.has(env.id) || (env.connections.length === 0 && env.tunnels.length === 0);
}

export interface ShownEnv {
  env: EnvNode;
  connections: ConnNode[];
  tunnels: TunnelNode[];
}

export function searchTree(envs: readonly EnvNode[], query: string): ShownEnv[] {
  const q = query.trim().toLowerCase();
  if (!q) return envs.map((env) => ({ env, connections: env.connections, tunnels: env.tunnels }));
  const hit = (name: string) => name.toLowerCase().includes(q);
  const out: ShownEnv[] = [];
  for (const env of envs) {
    if (hit(env.name)) out.push({ env, connections: env.connections, tunnels: env.tunnels });
    else {
      const connections = env.connections.filter((c) => hit(c.name));
      const tunnels = env.tunnels.filter((t) => hit(t.name));
      if (connections.length || tunnels.length) out.push({ env, connections, tunnels });
    }
  }
  return out;
}

function aiPolicyText(policy: EnvNode["aiPolicy"]): string {
  if (policy === "schema") return localized("仅结构", "Schema only");
  if (policy === "off") return localized("关闭", "Off");
  return localized("结构 + 数据", "Schema + data");
}

export function envTooltip(env: EnvNode): string {
  return (
    env.name +
    (env.protected ? localized(" · 受保护", " · protected") : "") +
    " · " +
    (env.access === "read" ? localized("只读", "read-only") : localized("读写", "read-write")) +
    " · " +
    localized("AI：", "AI: ") +
    aiPolicyText(env.aiPolicy)
  );
}

export function liveText(live: LiveEntry | undefined): string {
  if (!live) return "";
  if (live.state === "open") return localized(" · 已连接", " · connected");
  if (live.state === "connecting") return localized(" · 连接中…", " · connecting…");
  if (live.state === "error") return "\n" + localized("连接失败：{msg}", "Connection failed: {msg}", { msg: live.error?.message ?? "" });
  return "";
}

function tlsMode(conn: ConnNode): string {
  const tls = conn.tls as { mode?: string } | string | null | undefined;
  return typeof tls === "string" ? tls : (tls?.mode ?? "prefer");
}

export function connTooltip(conn: ConnNode, env: EnvNode, live: LiveEntry | undefined): string {
  let text = `${engineName(conn.kind)} · ${conn.host ?? ""}:${conn.port ?? ""}`;
  if (conn.tunnelId) text += localized(" · 经 {name}", " · via {name}", { name: env.tunnels.find((t) => t.id === conn.tunnelId)?.name ?? "SSH" });
  if (tlsMode(conn) === "disable" && !isLocalHost(conn.host) && !conn.tunnelId) text += localized(" · 明文", " · plaintext");
  return text + liveText(live);
}

export const tunnelAddress = (t: TunnelNode) => `${t.user ?? ""}@${t.host ?? ""}:${t.port ?? 22}`;

export function tunnelTooltip(t: TunnelNode, live: LiveEntry | undefined): string {
  return localized("SSH 隧道 · {addr}", "SSH tunnel · {addr}", { addr: tunnelAddress(t) }) + liveText(live);
}

export interface MoveReport {
  moves: { id?: string; name: string }[];
  from?: string;
  fromProtected?: boolean;
  toProtected?: boolean;
}

export interface MoveQuestion {
  title: string;
  body: string;
  danger: boolean;
}

/** Null when the move goes ahead without asking; else what the confirmation says. */
export function moveQuestion(report: MoveReport, envName: string): MoveQuestion | null {
  const names = report.moves.map((m) => m.name).join(isEnglish() ? ", " : "、");
  const several = report.moves.length > 1;
  const leaving = Boolean(report.fromProtected && !report.toProtected);
  if (!several && !leaving) return null;
  const title = several
    ? localized("把 {names} 一起移到 {env}？", "Move {names} to {env} together?", { names, env: envName })
    : localized("把 {names} 移到 {env}？", "Move {names} to {env}?", { names, env: envName });
  const parts: string[] = [];
  if (several) parts.push(localized("SSH 隧道和经由它的连接要在同一个环境里。", "An SSH tunnel and the connections through it stay in one environment."));
  if (leaving)
    parts.push(
      localized("{from} 是受保护环境；移到 {env} 之后，写操作不再需要输入环境名确认。", "{from} is protected. In {env}, writes no longer need its name typed to confirm.", { from: report.from ?? "", env: envName }),
    );
  return { title, body: parts.join(" "), danger: leaving };
}

/** Environment ids after dropping `dragged` before or after `target`. */
export function reorderedIds(ids: readonly string[], dragged: string, target: string, where: "before" | "after"): string[] {
  const rest = ids.filter((id) => id !== dragged);
  const at = rest.indexOf(target);
  if (at < 0) return [...ids];
  rest.splice(where === "before" ? at : at + 1, 0, dragged);
  return rest;
}

export const dropSide = (pointerY: number, rowTop: number, rowHeight: number): "before" | "after" => (pointerY < rowTop + rowHeight / 2 ? "before" : "after");

export function pendingWho(owner: { name?: string } | null | undefined): string {
  return owner?.name || localized("同事", "a teammate");
}

export const namesOf = (list: readonly { name: string }[]) => joinNames(list.map((x) => x.name));
