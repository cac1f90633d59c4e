// Queries: the automatic LIMIT with its default capped by the team's max rows, and whether writes
// in unprotected environments ask first (a guard of the computer: a tablet shows it but cannot
// turn it off).

import { useEffect, useState } from "react";
import { pageMode, rpcCall } from "../client";
import { errorText } from "../i18n/errorText";
import { formatNumber } from "../i18n/format";
import { localized, useLanguage } from "../i18n/lang";
import { Switch, TextInput, toast } from "../kit";
import { setPrefs, useAppStore } from "../state/appStore";
import { DEFAULT_LIMIT, PERSONAL_CAP, settleLimit } from "./queriesLimit";
import { SettingRow } from "./SettingRow";

function save(patch: Record<string, unknown>): void {
  setPrefs(patch).catch((error) => toast("error", errorText(error)));
}

/** The team's max rows per query (team workspaces), else the personal cap. */
function useRowCap(team: boolean, workspaceId: string | undefined): number {
  const [cap, setCap] = useState(PERSONAL_CAP);
  useEffect(() => {
    if (!team) {
      setCap(PERSONAL_CAP);
      return;
    }
    let live = true;
    rpcCall<{ maxRows?: number }>("team.settings").then(
      (s) => live && typeof s?.maxRows === "number" && s.maxRows > 0 && setCap(s.maxRows),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [team, workspaceId]);
  return cap;
}

export function QueriesPane() {
  useLanguage();
  const { app, tree } = useAppStore();
  const prefs = app?.prefs;
  const ws = tree?.workspace;
  const team = ws?.kind === "team";
  const cap = useRowCap(team, ws?.id);
  const stored = prefs?.autoLimit?.rows ?? DEFAULT_LIMIT;
  const [text, setText] = useState(String(stored));
  useEffect(() => setText(String(stored)), [stored]);
  if (!prefs) return null;
  const on = prefs.autoLimit?.on !== false;

  const settle = () => {
    const settled = settleLimit(text, stored, cap);
    setText(String(settled.rows));
    if (settled.changed) save({ autoLimit: { on, rows: settled.rows } });
    if (settled.capped) toast("info", () => localized("超过单次返回上限，已改为 {n}", "That's over the max rows per query, so it's set to {n}", { n: formatNumber(settled.rows) }));
  };

  return (
    <div className="mg-pane">
      <div className="group">
        <SettingRow title={localized("自动加 LIMIT", "Auto-add LIMIT")} hint={localized("SELECT 不带 LIMIT 时自动补上，防止手滑读全表", "Adds a LIMIT to any SELECT without one, so a slip never reads a whole table")}>
          <Switch checked={on} label={localized("自动加 LIMIT", "Auto-add LIMIT")} onChange={(v) => save({ autoLimit: { on: v, rows: stored } })} />
        </SettingRow>
        <SettingRow title={localized("默认 LIMIT", "Default LIMIT")} hint={team
                ? localized("不超过 {ws} 的单次返回上限（{n} 行）", "Never more than {ws}'s max rows per query ({n})", { ws: ws!.name, n: formatNumber(cap) })
                : localized("不超过单次返回上限（{n} 行）", "Never more than the max rows per query ({n})", { n: formatNumber(cap) })}>
          <div className="limit-field">
            <TextInput
              value={text}
              inputMode="numeric"
              aria-label={localized("默认 LIMIT", "Default LIMIT")}
              disabled={!on}
              style={{ width: 90 }}
              onChange={(v) => setText(v.replace(/\D+/g, ""))}
              onBlur={settle}
              onEnter={settle}
            />
            <span className="row-hint">{localized("行", "rows")}</span>
          </div>
        </SettingRow>
        <SettingRow title={localized("写入前确认", "Confirm before writing")} hint={localized(
                "非受保护环境的写操作也先弹一次确认（显示语句和预估影响行数）。受保护环境始终要输入环境名，不受这个开关影响",
                "Ask before writes in unprotected environments too (shows the statement and the estimated rows affected). Protected environments always ask you to type the environment name, whatever this is set to",
              )}>
          <Switch checked={prefs.confirmWritesInTest !== false} disabled={pageMode.isRemote} label={localized("写入前确认", "Confirm before writing")} onChange={(v) => save({ confirmWritesInTest: v })} />
        </SettingRow>
        {pageMode.isRemote ? <p className="row-hint">{localized("写入前确认守护着电脑，只能在电脑上改。", "Confirming before writes guards the computer, so it's only changed there.")}</p> : null}
      </div>
      <p className="row-hint">{localized("你的设置：目前存在这台电脑上（以后在你的电脑之间同步）。", "Yours: kept on this computer for now (synced between your computers later).")}</p>
    </div>
  );
}
