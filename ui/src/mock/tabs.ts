// The mock's saved tabs: kept in local storage per page language and workspace; the team
// workspace starts with four example tabs.

import { currentLanguage, localized } from "../i18n/lang";
import { wait } from "./util";
import { currentWorkspace, findMockConn } from "./world";

const PREFIX = "lanx-mock-tabs";

function storageKey(): string {
  return `${PREFIX}:${currentLanguage()}:${currentWorkspace().id}`;
}

function seedTab(id: string, connId: string, db: string | null, object: string | null, title: string, editor: string, view: "browse" | "cli" = "browse") {
  const found = findMockConn(connId);
  if (!found) return null;
  return { id, envId: found.env.id, connId, db, object, title, titleAuto: false, mode: "query", view, editor };
}

function seedTabs() {
  if (currentWorkspace().id !== "ws-acme") return { tabs: [], activeId: null };
  const tabs = [
    seedTab("tseed1", "mysql-main-test", "shop", null, localized("近 7 天已支付订单", "Paid orders, last 7 days"), "SELECT id, customer_id, total, created_at FROM orders WHERE status = 'paid' ORDER BY created_at DESC"),
    seedTab("tseed2", "redis-cache-test", "0", null, localized("没有 TTL 的会话", "Sessions without TTL"), "SCAN 0 MATCH session:* COUNT 100", "cli"),
    seedTab("tseed3", "mongo-events-test", "events", "signups", localized("11 月注册", "November signups"), 'db.signups.find({ at: { $gte: ISODate("2025-11-01") } })'),
    seedTab("tseed4", "es-logs-test", null, "logs-*", localized("结账错误", "Checkout errors"), 'GET /logs-*/_search {"query":{"query_string":{"query":"service:checkout AND level:error"}}}', "cli"),
  ].filter((t) => t !== null);
  return { tabs, activeId: tabs[0]?.id ?? null };
}

export function loadMockTabs() {
  const raw = localStorage.getItem(storageKey());
  if (raw) {
    try {
      return JSON.parse(raw) as unknown;
    } catch {
      // unreadable: start again from the seed
    }
  }
  const seeded = seedTabs();
  localStorage.setItem(storageKey(), JSON.stringify(seeded));
  return seeded;
}

export function saveMockTabs(params: Record<string, unknown>) {
  localStorage.setItem(storageKey(), JSON.stringify({ tabs: params.tabs ?? null, activeId: params.activeId ?? null }));
  return {};
}

const TITLE_RULES: [RegExp, string, string][] = [
  [/\border(s)?\b.*\b(day|date|created_at)\b/i, "每日订单", "Daily orders"],
  [/^\s*(insert|update|delete)\b.*?\b(?:into|from|update)?\s*(\w+)/i, "写入 {t}", "Writes to {t}"],
  [/\b(ttl|expire)\b/i, "键过期", "Key expiry"],
  [/\bsession/i, "会话查询", "Session lookup"],
  [/\b(error|exception|level:error)\b/i, "服务错误日志", "Service errors"],
  [/\b(group by|count\(|sum\(|avg\(|aggregate)/i, "汇总统计", "Aggregation"],
  [/\.find\(|\bdb\.\w+/i, "文档查询", "Document query"],
  [/\bcount\b/i, "表计数", "Table count"],
];

export async function mockTabTitle(params: Record<string, unknown>) {
  await wait(500);
  const stmt = String(params.stmt ?? "");
  for (const [pattern, zh, en] of TITLE_RULES) {
    const m = pattern.exec(stmt);
    if (m) return { title: localized(zh, en, { t: m[2] ?? "" }) };
  }
  const table = /\bfrom\s+(\w+)/i.exec(stmt)?.[1];
  return { title: table ? localized("查询 {t}", "Query {t}", { t: table }) : "" };
}
