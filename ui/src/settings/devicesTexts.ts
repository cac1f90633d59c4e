// The words of the devices pane: tablets' platforms and notification kinds, times, fingerprints
// and what each connection-log entry says.

import { currentLanguage, localized } from "../i18n/lang";
import { MISSING } from "../i18n/format";

export interface TabletScreen {
  id: string;
  name: string;
  platform?: string | null;
  online?: boolean;
  lastSeen?: string | null;
  pairedAt?: string | null;
  push?: string | null;
  signing?: boolean;
}

export interface PairingRequest {
  id: string;
  name?: string | null;
  platform?: string | null;
  code: string;
  fingerprint?: string | null;
  fingerprintDigits?: string | null;
}

export interface TabletsStatus {
  enabled: boolean;
  connected?: boolean;
  error?: string | null;
  name?: string | null;
  fingerprint?: string | null;
  fingerprintDigits?: string | null;
  screens: TabletScreen[];
  pairings: PairingRequest[];
}

export interface LogEntry {
  id: string;
  kind: string;
  screenName?: string | null;
  connectedAt?: string | null;
  disconnectedAt?: string | null;
  outcome?: string | null;
  info?: { city?: string | null; country?: string | null; ip?: string | null; asOrganization?: string | null; colo?: string | null } | null;
}

/** Reads a status answer or event payload, with empty lists where they are missing. */
export function readStatus(raw: unknown): TabletsStatus {
  const s = (raw ?? {}) as Partial<TabletsStatus>;
  return { ...s, enabled: s.enabled === true, screens: Array.isArray(s.screens) ? s.screens : [], pairings: Array.isArray(s.pairings) ? s.pairings : [] };
}

const PLATFORMS: Record<string, string> = { android: "Android", ios: "iPadOS", mac: "macOS", windows: "Windows", linux: "Linux" };

export const platformWord = (platform: string | null | undefined) => (platform ? (PLATFORMS[platform] ?? platform) : MISSING);

export function pushWord(push: string | null | undefined): string {
  if (push === "fcm") return localized("通知：Google 推送（FCM）", "Notifications: Google push (FCM)");
  if (push === "relay") return localized("通知：Lanternix 后台服务", "Notifications: Lanternix's background service");
  if (push === "apns") return localized("通知：Apple 推送", "Notifications: Apple push");
  return localized("没有通知", "No notifications");
}

const locale = () => (currentLanguage() === "en" ? "en-US" : "zh-CN");

/** Month (short), day, hour and minute in the page's locale. */
export function deviceTime(at: string | null | undefined): string {
  const d = at ? new Date(at) : null;
  if (!d || Number.isNaN(d.getTime())) return MISSING;
  return d.toLocaleString(locale(), { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
}

const clockTime = (at: string) => {
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? MISSING : d.toLocaleTimeString(locale(), { hour: "2-digit", minute: "2-digit" });
};

/** The digits form grouped by 4, falling back to the plain fingerprint. */
export function fingerprintText(digits: string | null | undefined, plain: string | null | undefined): string {
  const d = (digits ?? "").replace(/\s+/g, "");
  if (d) return d.match(/.{1,4}/g)!.join(" ");
  return plain ?? MISSING;
}

/** A 6-digit code as two groups of three. */
export const codeGroups = (code: string) => (/^\d{6}$/.test(code) ? `${code.slice(0, 3)} ${code.slice(3)}` : code);

export const requestName = (r: PairingRequest) => r.name || platformWord(r.platform);

const PAIRING: Record<string, [string, string]> = {
  allowed: ["配对：已允许", "Pairing: allowed"],
  denied: ["配对：已拒绝", "Pairing: denied"],
  expired: ["配对：超时", "Pairing: timed out"],
  cancelled: ["配对：已取消", "Pairing: cancelled"],
  "already paired": ["配对：已拒绝（这台平板已经配对过）", "Pairing: refused (this tablet is already paired)"],
};
const ENDED: Record<string, [string, string]> = {
  revoked: ["已断开（被移除）", "Disconnected (removed)"],
  "bad frame": ["已断开（数据校验失败）", "Disconnected (a frame failed to verify)"],
  "relay lost": ["已断开（中转断了）", "Disconnected (relay lost)"],
  "host stopped": ["已断开（电脑停止）", "Disconnected (computer stopped)"],
};

export function logWhat(e: LogEntry): string {
  if (e.kind === "pairing") return localized(...(PAIRING[e.outcome ?? ""] ?? ["配对中", "Pairing"]));
  // A request the computer turned away; its outcome is the request's method.
  if (e.kind === "refused") return localized(`已拒绝：${e.outcome ?? ""}（只能在电脑上做）`, `Refused: ${e.outcome ?? ""} (only done on the computer)`);
  if (e.disconnectedAt) return localized(...(ENDED[e.outcome ?? ""] ?? ["已断开", "Disconnected"]));
  return localized("连接中", "Connected");
}

export function logWhen(e: LogEntry): string {
  const start = deviceTime(e.connectedAt);
  return e.kind !== "pairing" && e.kind !== "refused" && e.disconnectedAt ? `${start} – ${clockTime(e.disconnectedAt)}` : start;
}

/** Where a connection came from (city and country, else the IP), and its title. */
export function logFrom(e: LogEntry): { text: string; title: string } {
  const i = e.info ?? {};
  const place = [i.city, i.country].filter(Boolean).join(", ");
  return { text: place || i.ip || MISSING, title: [i.ip, i.asOrganization, i.colo].filter(Boolean).join(" · ") };
}

/** What the log depends on: the tablets (ids and names), the number of requests and the relay link. */
export const logKey = (s: TabletsStatus | null) => (s ? JSON.stringify([s.screens.map((t) => [t.id, t.name]), s.pairings.length, s.connected === true]) : "");
