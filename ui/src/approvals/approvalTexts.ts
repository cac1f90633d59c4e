// Writes waiting for approval as the page keeps them: the queue (oldest first, pending only, no id
// twice), who asked, when each expires, and the texts of the dialog and the list.

import { isRecord, isText, readList } from "../client/shape";
import type { SignRecord } from "../client/signing";
import { countNoun } from "../i18n/format";
import { isEnglish, localized } from "../i18n/lang";

export const APPROVAL_LIFETIME_MS = 10 * 60_000;
export const WARN_LEFT_MS = 60_000;

export interface Approval {
  id: string;
  state?: string;
  source?: string;
  tokenName?: string;
  token?: { id?: string | null; name?: string } | null;
  workspace?: { name?: string } | null;
  envName: string;
  protected?: boolean;
  connName?: string;
  db?: string | null;
  statement: string;
  estimate?: number | null;
  createdAt?: string;
  at?: string;
  expiresAt?: string | null;
  environment?: { id?: string | null; name?: string; protected?: boolean } | null;
  /** What a tablet signs to answer it, from the computer. */
  sign?: SignRecord | null;
}

const pending = (a: Approval) => (a.state ?? "pending") === "pending";

/** An approval as the dialog reads it; null for a record without an id, a statement or an environment. */
export function readApproval(value: unknown): Approval | null {
  if (!isRecord(value) || !isText(value.id) || !isText(value.statement)) return null;
  const environment = isRecord(value.environment) ? value.environment : null;
  const envName = isText(value.envName) ? value.envName : isText(environment?.name) ? environment.name : null;
  if (envName === null) return null;
  return { ...(value as unknown as Approval), envName, state: isText(value.state) ? value.state : undefined };
}

/** The queue with the incoming approvals added: oldest first, only pending ones, no id twice. */
export function mergeApprovals(queue: readonly Approval[], incoming: readonly unknown[]): Approval[] {
  const byId = new Map(queue.map((a) => [a.id, a]));
  for (const a of readList(incoming, readApproval)) byId.set(a.id, a);
  return [...byId.values()].filter(pending).sort((a, b) => createdMs(a) - createdMs(b));
}

function createdMs(a: Approval): number {
  const t = Date.parse(a.createdAt ?? a.at ?? "");
  return Number.isFinite(t) ? t : 0;
}

export function expiresMs(a: Approval): number {
  const t = Date.parse(a.expiresAt ?? "");
  return Number.isFinite(t) ? t : createdMs(a) + APPROVAL_LIFETIME_MS;
}

/** m:ss of the time left, never below zero. */
export function clock(leftMs: number): string {
  const s = Math.max(0, Math.ceil(leftMs / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export function requesterName(a: Approval): string {
  if (a.source === "agent") return localized("内置 Agent", "The built-in Agent");
  const name = (a.tokenName ?? "").split(/[（(]/)[0]!.trim();
  return name || localized("外部 Agent", "An external Agent");
}

/** The dialog's title as the words before and after the environment, which the dialog draws with its lock. */
export function approvalTitle(a: Approval): { before: string; after: string } {
  const who = requesterName(a);
  const ws = a.workspace?.name;
  if (isEnglish()) return { before: `${who} wants to write to `, after: ws ? ` in ${ws}` : "" };
  return { before: `${who} 请求写入 ${ws ? `${ws} 的 ` : ""}`, after: "" };
}

export function approvalSub(a: Approval, others: number): string {
  const tokenId = a.token?.id ?? "";
  const name = a.tokenName ?? a.token?.name ?? "";
  const who = tokenId.startsWith("grant:")
    ? localized("「{n}」经 Solvance 网站授权", '"{n}", authorized through the Solvance website', { n: name })
    : localized("token「{n}」", 'Token "{n}"', { n: name });
  const path = [a.workspace?.name, a.envName, a.connName, a.db].filter((x): x is string => Boolean(x)).join(" › ");
  const more = others > 0 ? localized(" · 后面还有 {n} 个请求", " · {n} more waiting", { n: others }) : "";
  return `${who} · ${path}${more}`;
}

export function estimateText(a: Approval): string | null {
  if (typeof a.estimate !== "number") return null;
  const n = a.estimate;
  if ((a.connName ?? "").toLowerCase().includes("redis"))
    return localized("预计影响 {n} 个 key（已用相同条件核对）", "Expected to affect {c} (checked with the same conditions)", { n, c: countNoun(n, "key") });
  return localized("预计影响 {n} 行（已用相同条件核对）", "Expected to affect {c} (checked with the same conditions)", { n, c: countNoun(n, "row") });
}

/** Whether "Allow once" may be pressed: a protected environment needs its exact name typed. */
export function allowReady(a: Approval, typed: string): boolean {
  return !a.protected || typed.trim() === a.envName;
}

export function shortStatement(text: string): string {
  return text.length > 120 ? `${text.slice(0, 120)}…` : text;
}
