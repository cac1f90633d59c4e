// Number, size, duration and time formats shared by every screen. A missing value shows "—"
// unless a helper says otherwise.

import { isEnglish, localized } from "./lang";

export const MISSING = "—";

type Maybe<T> = T | null | undefined;
export type TimeInput = number | string | Date;

function missing(value: unknown): value is null | undefined {
  return value === null || value === undefined || (typeof value === "number" && Number.isNaN(value));
}

/** One decimal with a trailing ".0" dropped. */
function oneDecimal(value: number): string {
  const text = value.toFixed(1);
  return text.endsWith(".0") ? text.slice(0, -2) : text;
}

export function formatNumber(n: Maybe<number>): string {
  if (missing(n)) return MISSING;
  return n.toLocaleString(isEnglish() ? "en-US" : "zh-CN");
}

export function formatCount(n: Maybe<number>): string {
  if (missing(n)) return MISSING;
  return Math.round(n).toLocaleString("en-US");
}

export function formatCompact(n: Maybe<number>): string {
  if (missing(n)) return MISSING;
  const size = Math.abs(n);
  if (isEnglish()) {
    if (size >= 1e9) return `${oneDecimal(n / 1e9)}B`;
    if (size >= 1e6) return `${oneDecimal(n / 1e6)}M`;
    if (size >= 1e5) return `${Math.round(n / 1e3)}k`;
    if (size >= 1e4) return `${oneDecimal(n / 1e3)}k`;
    return formatCount(n);
  }
  if (size >= 1e8) return `${oneDecimal(n / 1e8)} 亿`;
  if (size >= 1e4) {
    const units = n / 1e4;
    return `${Math.abs(units) >= 100 ? Math.round(units) : oneDecimal(units)} 万`;
  }
  return formatCount(n);
}

export function formatShortCount(n: Maybe<number>): string {
  if (missing(n)) return MISSING;
  const size = Math.abs(n);
  if (size >= 1e9) return `${(n / 1e9).toFixed(1)}B`;
  if (size >= 1e6) return `${(n / 1e6).toFixed(1)}M`;
  if (size >= 1e3) return `${(n / 1e3).toFixed(1)}k`;
  return String(n);
}

export function formatBytes(n: Maybe<number>): string {
  if (missing(n)) return MISSING;
  const KiB = 1024;
  const MiB = KiB * 1024;
  const GiB = MiB * 1024;
  if (n < KiB) return `${n} B`;
  if (n < 10 * KiB) return `${(n / KiB).toFixed(1)} KB`;
  if (n < MiB) return `${Math.round(n / KiB)} KB`;
  if (n < GiB) return `${(n / MiB).toFixed(1)} MB`;
  return `${(n / GiB).toFixed(1)} GB`;
}

export function formatMs(ms: Maybe<number>): string {
  return missing(ms) ? "" : `${Math.round(ms)} ms`;
}

export function formatTtl(seconds: Maybe<number>): string {
  if (missing(seconds) || seconds === -1) return MISSING;
  if (seconds === -2) return localized("已过期", "Expired");
  const s = Math.floor(seconds);
  if (s < 60) return `${s}s`;
  if (s < 3600) {
    const rest = s % 60;
    return `${Math.floor(s / 60)}m${rest ? ` ${rest}s` : ""}`;
  }
  if (s < 86400) {
    const rest = Math.floor((s % 3600) / 60);
    return `${Math.floor(s / 3600)}h${rest ? ` ${rest}m` : ""}`;
  }
  const days = Math.floor(s / 86400);
  const hours = Math.floor((s % 86400) / 3600);
  return `${days}d${days < 3 && hours ? ` ${hours}h` : ""}`;
}

export function formatTtlLong(seconds: Maybe<number>): string {
  if (missing(seconds) || seconds === -1) return localized("永不过期", "No expiry");
  if (seconds === -2) return localized("已过期", "Expired");
  const s = Math.floor(seconds);
  const days = Math.floor(s / 86400);
  const hours = Math.floor((s % 86400) / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const secs = s % 60;
  const parts: string[] = [];
  if (days) parts.push(isEnglish() ? `${days} ${days === 1 ? "day" : "days"}` : `${days} 天`);
  if (hours) parts.push(localized("{n} 小时", "{n} hr", { n: hours }));
  if (minutes && !days) parts.push(localized("{n} 分", "{n} min", { n: minutes }));
  if (secs && !days && !hours) parts.push(localized("{n} 秒", "{n} sec", { n: secs }));
  return parts.length ? parts.join(" ") : localized("0 秒", "0 sec");
}

export function toMillis(time: Maybe<TimeInput>): number | null {
  if (time === null || time === undefined || time === "") return null;
  const ms = time instanceof Date ? time.getTime() : typeof time === "number" ? time : Date.parse(time);
  return Number.isFinite(ms) ? ms : null;
}

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

function plural(n: number, word: string): string {
  return `${n} ${n === 1 ? word : `${word}s`}`;
}

export function formatAgo(time: Maybe<TimeInput>, now: number = Date.now()): string {
  const at = toMillis(time);
  if (at === null) return "";
  const diff = now - at;
  if (diff < MINUTE) return localized("刚刚", "just now");
  if (diff < HOUR) return localized("{n} 分钟前", "{n} min ago", { n: Math.floor(diff / MINUTE) });
  if (diff < DAY) return localized("{n} 小时前", "{n} hr ago", { n: Math.floor(diff / HOUR) });
  const days = Math.floor(diff / DAY);
  return isEnglish() ? `${plural(days, "day")} ago` : `${days} 天前`;
}

function startOfDay(ms: number): number {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

function shortDate(ms: number): string {
  return new Date(ms).toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric" });
}

export function formatLastSeen(time: Maybe<TimeInput>, now: number = Date.now()): string {
  const at = toMillis(time);
  if (at === null) return localized("从未", "never");
  const diff = now - at;
  if (diff < MINUTE) return localized("刚刚", "just now");
  if (diff < HOUR) return localized("{n} 分钟前", "{n} min ago", { n: Math.floor(diff / MINUTE) });
  const today = startOfDay(now);
  if (at >= today) {
    const hours = Math.floor(diff / HOUR);
    if (hours < 3) return isEnglish() ? `${plural(hours, "hour")} ago` : `${hours} 小时前`;
    return localized("今天", "today");
  }
  if (at >= startOfDay(today - 1)) return localized("昨天", "yesterday");
  const days = Math.ceil((today - at) / DAY);
  if (days < 30) return localized("{n} 天前", "{n} days ago", { n: days });
  return isEnglish() ? `on ${shortDate(at)}` : new Date(at).toLocaleDateString("zh-CN");
}

export type ExpiryForm = "expires" | "left" | "ends";

export function formatExpiry(time: Maybe<TimeInput>, form: ExpiryForm = "expires", now: number = Date.now()): string {
  const at = toMillis(time);
  if (at === null)
    return form === "expires" ? localized("不过期", "never expires") : localized("不到期", "no end date");
  const left = at - now;
  if (left <= 0) return form === "expires" ? localized("已过期", "expired") : localized("已到期", "ended");
  let span: string;
  if (left < HOUR) {
    const n = Math.max(1, Math.round(left / MINUTE));
    span = isEnglish() ? plural(n, "minute") : `${n} 分钟`;
  } else if (left < DAY) {
    const n = Math.round(left / HOUR);
    span = isEnglish() ? plural(n, "hour") : `${n} 小时`;
  } else {
    const n = Math.round(left / DAY);
    span = isEnglish() ? plural(n, "day") : `${n} 天`;
  }
  if (form === "left") return localized("剩 {span}", "{span} left", { span });
  if (form === "ends") return localized("{span}后到期", "ends in {span}", { span });
  return localized("{span}后过期", "expires in {span}", { span });
}

export function formatDate(time: Maybe<TimeInput>): string {
  const at = toMillis(time);
  if (at === null) return MISSING;
  if (isEnglish()) return shortDate(at);
  const d = new Date(at);
  return `${d.getFullYear()} 年 ${d.getMonth() + 1} 月 ${d.getDate()} 日`;
}

export function countNoun(n: number, noun: string, pluralNoun?: string): string {
  return `${formatNumber(n)} ${n === 1 ? noun : (pluralNoun ?? `${noun}s`)}`;
}

export function joinNames(list: readonly string[]): string {
  if (!isEnglish()) return list.join("、");
  if (list.length <= 1) return list.join("");
  return `${list.slice(0, -1).join(", ")} and ${list[list.length - 1]}`;
}

export function rangeLabel(offset: number, count: number, total: Maybe<number>): string {
  const first = count === 0 ? 0 : offset + 1;
  return `${first}–${offset + count} / ${missing(total) ? "?" : total}`;
}

export function isLocalHost(host: Maybe<string>): boolean {
  const h = (host ?? "").trim().toLowerCase();
  return (
    h === "localhost" ||
    h === "::1" ||
    h.startsWith("127.") ||
    h === "0.0.0.0" ||
    h.endsWith(".localhost") ||
    h === "host.docker.internal"
  );
}

export type EngineKind = "mysql" | "postgres" | "redis" | "mongo" | "elastic";

const ENGINES: Record<EngineKind, { badge: string; name: string }> = {
  mysql: { badge: "MY", name: "MySQL" },
  postgres: { badge: "PG", name: "PostgreSQL" },
  redis: { badge: "RD", name: "Redis" },
  mongo: { badge: "MG", name: "MongoDB" },
  elastic: { badge: "ES", name: "Elasticsearch" },
};

export function engineBadge(kind: string): string {
  return ENGINES[kind as EngineKind]?.badge ?? kind.slice(0, 2).toUpperCase();
}

export function engineName(kind: string): string {
  return ENGINES[kind as EngineKind]?.name ?? kind;
}
