// The team's settings as Admins change them: the audit log, how long the cloud keeps it, and the
// row limits of a query and of an export. Every change shows at once and is put back, field text
// included, when the save fails; each control waits for its own save.

import { useEffect, useState } from "react";
import { rpcCall } from "../client";
import { errorText } from "../i18n/errorText";
import { formatNumber } from "../i18n/format";
import { isEnglish, localized } from "../i18n/lang";
import { Select, Switch, TextInput, toast } from "../kit";
import { reloadApp } from "../state/appStore";
import { useTabletControls } from "../tablet/tabletControls";
import { settleLimit } from "./queriesLimit";
import { SettingRow } from "./SettingRow";

export interface TeamSettings {
  audit: boolean;
  retentionDays: number;
  maxRows: number;
  maxExport: number;
}

export const DEFAULT_MAX_ROWS = 10_000;
const RETENTION = [30, 90, 180, 365];
type Key = keyof TeamSettings;
type LimitKey = "maxRows" | "maxExport";

/** Reads the team's settings; `null` until they are known. */
export function useTeamSettings(workspaceId: string | undefined) {
  const [stored, setStored] = useState<TeamSettings | null>(null);
  useEffect(() => {
    let live = true;
    setStored(null);
    rpcCall<TeamSettings>("team.settings").then(
      (s) => live && s && typeof s === "object" && setStored(s),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [workspaceId]);
  return [stored, setStored] as const;
}

function AuditText() {
  const sample = <code>WHERE email = ?</code>;
  return isEnglish() ? (
    <>When on, every statement members run is redacted first (literal values become ?, e.g. {sample}), then encrypted and synced to the team server, with its row count and source (UI / Agent / MCP). Results are never recorded.</>
  ) : (
    <>开启后，成员执行的每条语句会先脱敏（字面量替换成 ?，比如 {sample}），再加密同步到团队服务器，连同影响行数和来源（界面 / Agent / MCP）；不记录查询结果。</>
  );
}

export function TeamSettingsRows({ workspaceId, stored, onStored }: { workspaceId: string; stored: TeamSettings; onStored: (next: TeamSettings) => void }) {
  const [saving, setSaving] = useState<Key | null>(null);
  // On a tablet the team's settings are changed on the computer only: shown, never live.
  const refusal = useTabletControls(workspaceId).refused("team.settings.save");
  const off = (key: Key) => refusal !== null || saving === key;
  const fieldText = (s: TeamSettings): Record<LimitKey, string> => ({ maxRows: formatNumber(s.maxRows), maxExport: formatNumber(s.maxExport) });
  const [texts, setTexts] = useState(() => fieldText(stored));
  useEffect(() => setTexts(fieldText(stored)), [stored.maxRows, stored.maxExport]);

  const save = async <K extends Key>(key: K, value: TeamSettings[K]) => {
    const before = stored;
    onStored({ ...stored, [key]: value });
    setSaving(key);
    try {
      const saved = await rpcCall<TeamSettings>("team.settings.save", { settings: { [key]: value } });
      onStored(saved && typeof saved === "object" ? saved : { ...before, [key]: value });
      if (key === "audit") {
        toast("ok", () => value ? localized("已开启审计日志：成员在「设置 → 这个团队」能看到", "Audit log is on. Members can see this in Settings → This team") : localized("已关闭审计日志：之后不再记录", "Audit log is off. Nothing more will be recorded"));
        await reloadApp().catch(() => undefined);
      } else toast("ok", () => localized("已保存", "Saved"));
    } catch (failure) {
      onStored(before);
      setTexts(fieldText(before));
      toast("error", errorText(failure));
    } finally {
      setSaving(null);
    }
  };
  const settle = (key: LimitKey) => {
    const settled = settleLimit(texts[key], stored[key], Number.MAX_SAFE_INTEGER);
    setTexts((old) => ({ ...old, [key]: formatNumber(settled.rows) }));
    if (settled.changed) void save(key, settled.rows);
  };
  const limitField = (key: LimitKey, label: string) => (
    <TextInput
      className="team-limit"
      value={texts[key]}
      inputMode="numeric"
      aria-label={label}
      disabled={off(key)}
      onChange={(v) => setTexts((old) => ({ ...old, [key]: v.replace(/[^\d,]/g, "") }))}
      onBlur={() => settle(key)}
      onEnter={() => settle(key)}
    />
  );
  const maxRows = localized("单次返回上限", "Max rows per query");
  const maxExport = localized("导出单次上限", "Max rows per export");
  return (
    <>
      {refusal ? <p className="on-computer">{refusal.message}</p> : null}
      <div className="group">
        <SettingRow title={localized("审计日志", "Audit log")} hint={<AuditText />}>
          <Switch label={localized("审计日志", "Audit log")} checked={stored.audit} disabled={off("audit")} onChange={(on) => void save("audit", on)} />
        </SettingRow>
        <SettingRow title={localized("云端保留", "Cloud retention")} hint={localized("到期自动删除。成员在「设置 → 这个团队」能看到审计已开启", "Older records are deleted automatically. Members see that audit is on in Settings → This team")}>
          <Select
            size="sm"
            label={localized("云端保留", "Cloud retention")}
            value={String(stored.retentionDays)}
            disabled={off("retentionDays")}
            options={RETENTION.map((n) => ({ value: String(n), label: localized("{n} 天", "{n} days", { n }) }))}
            onChange={(v) => void save("retentionDays", Number(v))}
          />
        </SettingRow>
        <SettingRow title={maxRows} hint={localized("无论语句怎么写，一次最多返回这么多行；Agent 的 query 也一样。不能关闭", "No query returns more rows than this, however it's written, and that includes the Agent's query tool. Can't be turned off")}>
          {limitField("maxRows", maxRows)}
        </SettingRow>
        <SettingRow title={maxExport} hint={localized("有「导出数据」能力的角色一次最多能导出的行数", 'The most rows a role with "Export data" can export at once')}>
          {limitField("maxExport", maxExport)}
        </SettingRow>
      </div>
    </>
  );
}
