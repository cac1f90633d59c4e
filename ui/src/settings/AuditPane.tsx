// The team's audit log: the statements members ran (redacted), page by page for a period and the
// chosen filters, each row opening to the full statement, with export to CSV. Admins see
// everyone's records, members their own.

import { Fragment, useCallback, useEffect, useMemo, useState } from "react";
import { onCoreEvent, rpcCall } from "../client";
import { errorText } from "../i18n/errorText";
import { formatNumber } from "../i18n/format";
import { isEnglish, localized, useLanguage } from "../i18n/lang";
import { Alert, Button, EnvTag, Pill, Segmented, Select, TextInput, toast } from "../kit";
import { auditOn, useAppStore } from "../state/appStore";
import type { Member } from "./teamRoles";

export interface AuditRecord {
  id: string;
  at: string;
  memberEmail?: string | null;
  envName?: string | null;
  connName?: string | null;
  statement: string;
  rows?: number | null;
  source?: "ui" | "agent" | "mcp" | string;
  result?: "ok" | "rejected" | "error" | string;
  reason?: string | null;
  kind?: "read" | "write" | "export" | string;
  screen?: { name?: string } | null;
  approvedOn?: { name?: string } | null;
}

export type Period = "today" | "7" | "30" | "all";
export const PAGE = 50;
const SEARCH_DELAY_MS = 300;

/** The filters besides the period; empty strings mean "all". */
export interface AuditChoices {
  member: string;
  envId: string;
  source: string;
  result: string;
  text: string;
}

export const NO_CHOICES: AuditChoices = { member: "", envId: "", source: "", result: "", text: "" };

/** The request filter of the choices and period: only what is set, the search trimmed. */
export function auditFilter(choices: AuditChoices, period: Period, now = new Date()): Record<string, string> {
  const filter: Record<string, string> = {};
  for (const key of ["member", "envId", "source", "result"] as const) if (choices[key]) filter[key] = choices[key];
  const text = choices.text.trim();
  if (text) filter.text = text;
  const from = periodStart(period, now);
  if (from) filter.from = from;
  return filter;
}

export const anyChoice = (choices: AuditChoices) => Object.values({ ...choices, text: choices.text.trim() }).some(Boolean);

/** The start of the period, as the filter's `from`: local midnight for today, else that many days ago; none for all time. */
export function periodStart(period: Period, now = new Date()): string | undefined {
  if (period === "all") return undefined;
  if (period === "today") return new Date(now.getFullYear(), now.getMonth(), now.getDate()).toISOString();
  return new Date(now.getTime() - Number(period) * 24 * 3_600_000).toISOString();
}

const two = (n: number) => String(n).padStart(2, "0");

/** Today HH:MM:SS, this year MM-DD HH:MM, else YYYY-MM-DD. */
export function auditTime(at: string, now = new Date()): string {
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return at;
  if (d.toDateString() === now.toDateString()) return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
  if (d.getFullYear() === now.getFullYear()) return `${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

const SOURCE: Record<string, [string, string]> = { ui: ["界面", "UI"], agent: ["Agent", "Agent"], mcp: ["MCP", "MCP"] };
const RESULT: Record<string, [string, string]> = { ok: ["成功", "Succeeded"], rejected: ["已拒绝", "Rejected"], error: ["出错", "Error"] };
const KIND: Record<string, [string, string]> = { write: ["写", "Write"], export: ["导出", "Export"], read: ["读", "Read"] };

/** What the detail row of a record says besides the statement. */
export function auditDetails(r: AuditRecord, admin: boolean): string[] {
  const at = new Date(r.at);
  return [
    Number.isNaN(at.getTime()) ? r.at : at.toLocaleString(localized("zh-CN", "en")),
    admin ? (r.memberEmail ?? "") : "",
    localized(...(KIND[r.kind ?? ""] ?? KIND.read!)),
    r.screen?.name ? localized("在平板 {n} 上执行", "Run on the tablet {n}", { n: r.screen.name }) : "",
    r.approvedOn?.name ? localized("在平板 {n} 上批准（设备签名）", "Approved on the tablet {n} (signed)", { n: r.approvedOn.name }) : "",
    r.reason ? (r.result === "rejected" ? localized("拒绝原因：{r}", "Reason: {r}", { r: r.reason }) : localized("错误：{r}", "Error: {r}", { r: r.reason })) : "",
  ].filter(Boolean);
}

function emptyText(period: Period): string {
  if (period === "today") return localized("今天没有记录", "No records today");
  if (period === "7") return localized("最近 7 天没有记录", "No records in the last 7 days");
  if (period === "30") return localized("最近 30 天没有记录", "No records in the last 30 days");
  return localized("全部没有记录", "No records yet");
}

export function AuditPane() {
  useLanguage();
  const { tree } = useAppStore();
  const ws = tree?.workspace;
  const admin = ws?.isAdmin === true;
  const on = auditOn();
  const [period, setPeriod] = useState<Period>("7");
  const [choices, setChoices] = useState<AuditChoices>(NO_CHOICES);
  const [searchText, setSearchText] = useState("");
  const [members, setMembers] = useState<Member[]>([]);
  const [opened, setOpened] = useState<string | null>(null);
  const [records, setRecords] = useState<AuditRecord[] | null>(null);
  const [more, setMore] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<"more" | "export" | null>(null);
  const filter = useCallback(() => auditFilter(choices, period), [choices, period]);
  // The search applies a moment after the last keystroke, so typing does not ask for every letter.
  useEffect(() => {
    const timer = setTimeout(() => setChoices((old) => (old.text === searchText.trim() ? old : { ...old, text: searchText.trim() })), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [searchText]);
  useEffect(() => {
    if (admin) rpcCall<Member[]>("team.members").then((list) => setMembers(Array.isArray(list) ? list : []), () => undefined);
  }, [admin, ws?.id]);
  const nameOf = useMemo(() => new Map(members.map((m) => [m.email, m.name?.trim() || m.email])), [members]);
  const choose = (key: keyof AuditChoices) => (value: string) => setChoices((old) => ({ ...old, [key]: value }));

  const loadFirst = useCallback(() => {
    let live = true;
    setRecords(null);
    rpcCall<{ records?: AuditRecord[]; more?: boolean }>("team.audit", { filter: { ...filter(), limit: PAGE } }).then(
      (page) => {
        if (!live) return;
        setRecords(page?.records ?? []);
        setMore(page?.more === true);
        setError(null);
      },
      (failure) => live && (setRecords([]), setError(errorText(failure))),
    );
    return () => {
      live = false;
    };
  }, [filter]);
  useEffect(loadFirst, [loadFirst, ws?.id]);
  useEffect(() => onCoreEvent("workspace", () => void loadFirst()), [loadFirst]);

  if (!ws) return null;
  if (!admin && !on)
    return (
      <div className="mg-pane">
        <div className="row-title">{localized("本团队没有开启审计", "Audit is off for this team")}</div>
        <p className="row-hint">
          {localized(
            "Admin 开启后，你执行的每条语句（语句、行数、来源、结果）会先脱敏，再加密同步到团队服务器；不记录查询结果。",
            "If an Admin turns it on, every statement you run (its text, row count, source and result) is redacted, then encrypted and synced to the team server. Query results are never recorded.",
          )}
        </p>
      </div>
    );

  const loadMore = async () => {
    const last = records?.[records.length - 1];
    if (!last) return;
    setBusy("more");
    try {
      const page = await rpcCall<{ records?: AuditRecord[]; more?: boolean }>("team.audit", { filter: { ...filter(), limit: PAGE, before: last.at } });
      setRecords((old) => [...(old ?? []), ...(page?.records ?? [])]);
      setMore(page?.more === true);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(null);
    }
  };

  const exportCsv = async () => {
    const now = new Date();
    const day = `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
    setBusy("export");
    try {
      const chosen = await rpcCall<{ path?: string | null }>("app.saveDialog", { defaultName: `lanternix-audit-${ws.name}-${day}.csv`, filters: [{ name: "CSV", extensions: ["csv"] }] });
      if (!chosen?.path) return;
      const done = await rpcCall<{ rows?: number; path?: string }>("team.audit.export", { filter: filter(), path: chosen.path });
      const n = done?.rows ?? 0;
      const path = done?.path ?? chosen.path;
      toast("ok", () => (isEnglish() ? `Exported ${n === 1 ? "1 audit record" : `${formatNumber(n)} audit records`} to ${path}` : `已导出 ${formatNumber(n)} 条审计记录到 ${path}`));
    } catch (failure) {
      toast("error", errorText(failure));
    } finally {
      setBusy(null);
    }
  };

  const periods: { value: Period; label: string }[] = [
    { value: "today", label: localized("今天", "Today") },
    { value: "7", label: localized("最近 7 天", "Last 7 days") },
    { value: "30", label: localized("最近 30 天", "Last 30 days") },
    { value: "all", label: localized("全部", "All time") },
  ];
  const periodLabel = periods.find((p) => p.value === period)!.label;
  const filtered = anyChoice(choices);
  const columns = admin ? 9 : 8;
  const all = (zh: string, en: string) => ({ value: "", label: localized(zh, en) });
  return (
    <div className="mg-pane audit-pane">
      <div className="mg-head">
        <span className="row-hint">
          {admin
            ? localized("开启后，成员执行的每条语句会先脱敏，再加密同步到团队服务器。只有 Admin 能看到全部成员的记录。", "When on, every statement members run is redacted, then encrypted and synced to the team server. Only Admins can see everyone's records.")
            : localized("你只能看到自己执行过的语句；Admin 能看到全部成员的记录。", "You can only see the statements you ran yourself; Admins can see everyone's.")}
        </span>
        {admin ? (
          <Button size="sm" variant="secondary" busy={busy === "export"} onClick={() => void exportCsv()}>
            {localized("导出审计（CSV）", "Export audit (CSV)")}
          </Button>
        ) : null}
      </div>
      <div className="mg-head">
        <span className="row-title">
          {localized("记录", "Records")} · {periodLabel}
          {admin ? "" : localized(" · 只有你自己的", " · Yours only")}
        </span>
        <Segmented value={period} options={periods} onChange={setPeriod} label={localized("时间段", "Period")} />
      </div>
      <div className="audit-filters">
        {admin ? (
          <Select
            size="sm"
            label={localized("成员", "Member")}
            value={choices.member}
            onChange={choose("member")}
            options={[all("全部成员", "All members"), ...members.filter((m) => m.status !== "invited").map((m) => ({ value: m.email, label: m.name?.trim() || m.email }))]}
          />
        ) : null}
        <Select size="sm" label={localized("环境", "Environment")} value={choices.envId} onChange={choose("envId")} options={[all("全部环境", "All environments"), ...(tree?.envs ?? []).map((e) => ({ value: e.id, label: e.name }))]} />
        <Select size="sm" label={localized("来源", "Source")} value={choices.source} onChange={choose("source")} options={[all("全部来源", "All sources"), ...Object.entries(SOURCE).map(([value, words]) => ({ value, label: localized(...words) }))]} />
        <Select size="sm" label={localized("结果", "Result")} value={choices.result} onChange={choose("result")} options={[all("全部结果", "All results"), ...Object.entries(RESULT).map(([value, words]) => ({ value, label: localized(...words) }))]} />
        <TextInput className="audit-search" value={searchText} onChange={setSearchText} placeholder={localized("搜语句、连接或成员", "Search statements, members…")} aria-label={localized("搜索", "Search")} />
        {filtered ? (
          <Button
            size="sm"
            variant="ghost"
            onClick={() => {
              setSearchText("");
              setChoices(NO_CHOICES);
            }}
          >
            {localized("清除筛选", "Clear filters")}
          </Button>
        ) : null}
      </div>
      {error ? <Alert tone="negative">{error}</Alert> : null}
      {records === null ? (
        <div className="row-hint">{localized("载入中…", "Loading…")}</div>
      ) : records.length === 0 ? (
        <div className="row-hint">
          {filtered ? localized("没有符合条件的记录", "No matching records") : emptyText(period)}
          {on ? "" : localized("（审计已关闭，关闭期间不记录）", " (audit is off, and nothing is recorded while it's off)")}
        </div>
      ) : (
        <div className="audit-table-wrap">
          <table className="audit-table">
            <thead>
              <tr>
                <th>{localized("时间", "Time")}</th>
                {admin ? <th>{localized("成员", "Member")}</th> : null}
                <th>{localized("环境", "Environment")}</th>
                <th>{localized("连接", "Connection")}</th>
                <th>{localized("语句", "Statement")}</th>
                <th>{localized("行数", "Rows")}</th>
                <th>{localized("来源", "Source")}</th>
                <th>{localized("屏幕", "Screen")}</th>
                <th>{localized("结果", "Result")}</th>
              </tr>
            </thead>
            <tbody>
              {records.map((r) => (
                <Fragment key={r.id}>
                <tr className="audit-row" title={localized("点开看完整语句", "Click to see the full statement")} aria-expanded={opened === r.id} onClick={() => setOpened((old) => (old === r.id ? null : r.id))}>
                  <td className="audit-time">{auditTime(r.at)}</td>
                  {admin ? <td>{r.memberEmail ? (nameOf.get(r.memberEmail) ?? r.memberEmail) : ""}</td> : null}
                  <td>{r.envName ? <EnvTag name={r.envName} protected={tree?.envs.some((e) => e.name === r.envName && e.protected)} /> : null}</td>
                  <td>{r.connName ?? ""}</td>
                  <td className="audit-stmt">
                    {r.kind === "export" ? <Pill>{localized("导出", "Export")}</Pill> : null} <code>{r.statement.replace(/\s+/g, " ").trim()}</code>
                  </td>
                  <td>{r.rows == null ? "" : formatNumber(r.rows)}</td>
                  <td>{SOURCE[r.source ?? ""] ? localized(...SOURCE[r.source!]!) : (r.source ?? "")}</td>
                  <td>
                    {r.screen?.name ? (
                      <span title={localized("在平板上执行", "Run on a tablet")}>
                        <Pill>{r.screen.name}</Pill>
                      </span>
                    ) : r.approvedOn?.name ? (
                      <span title={localized("在平板上批准（设备签名）", "Approved on a tablet (signed)")}>
                        <Pill>{localized("批准：{n}", "Approved: {n}", { n: r.approvedOn.name })}</Pill>
                      </span>
                    ) : (
                      localized("电脑", "Computer")
                    )}
                  </td>
                  <td>
                    {r.result === "ok" ? (
                      localized("成功", "Succeeded")
                    ) : (
                      <span title={r.reason ?? undefined}>
                        <Pill tone={r.result === "rejected" ? "warning" : "negative"}>{r.result === "rejected" ? localized("已拒绝", "Rejected") : localized("出错", "Error")}</Pill>
                      </span>
                    )}
                  </td>
                </tr>
                {opened === r.id ? (
                  <tr className="audit-detail">
                    <td colSpan={columns}>
                      <div className="row-hint">{auditDetails(r, admin).join(" · ")}</div>
                      <pre className="audit-full">{r.statement}</pre>
                    </td>
                  </tr>
                ) : null}
                </Fragment>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {records?.length ? (
        <div className="mg-head">
          <span className="row-hint">{localized("已显示 {n} 条", "Showing {n}", { n: records.length })}</span>
          {more ? (
            <Button size="sm" variant="secondary" busy={busy === "more"} onClick={() => void loadMore()}>
              {localized("再载入 {n} 条", "Load {n} more", { n: PAGE })}
            </Button>
          ) : null}
        </div>
      ) : null}
      <p className="row-hint">
        {localized(
          "语句先脱敏（字面量替换成 ?）再加密上传，在你的设备上解密后显示，服务器上只有密文；行数、来源、结果是明文，便于筛选。被拒绝的尝试（权限不够、只读保护、审批被拒）也会记录。",
          "Statements are redacted (literal values become ?) and encrypted before upload, and decrypted on your device for display; the server only holds ciphertext. Row counts, sources and results are kept in plain text so they can be filtered. Rejected attempts (missing permission, read-only protection, declined approvals) are recorded too.",
        )}
      </p>
    </div>
  );
}
