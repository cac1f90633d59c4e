// The devices pane on the computer: remote access for tablets, this computer's fingerprint,
// pairing requests, the paired tablets and the connection log. On a tablet the pane shows the
// tablet's own face instead.

import { useCallback, useEffect, useState } from "react";
import { onCoreEvent, pageMode, rpcCall } from "../client";
import { errorText } from "../i18n/errorText";
import { localized, useLanguage } from "../i18n/lang";
import { Button, ConfirmButton, Dot, Spinner, Switch, toast } from "../kit";
import { useAppStore } from "../state/appStore";
import { settings } from "../state/navigation";
import { SettingRow } from "./SettingRow";
import { TabletDevicesPane } from "../tablet/TabletDevicesPane";
import { ConnectionLog } from "./ConnectionLog";
import {
  codeGroups,
  deviceTime,
  fingerprintText,
  logKey,
  platformWord,
  pushWord,
  readStatus,
  requestName,
  type LogEntry,
  type TabletsStatus,
} from "./devicesTexts";

function ComputerFace() {
  const signedIn = useAppStore().app?.account?.signedIn === true;
  const [status, setStatus] = useState<TabletsStatus | null>(null);
  const [log, setLog] = useState<LogEntry[] | null>(null);
  const [acting, setActing] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    rpcCall("tablets.status", {}).then(
      (s) => live && setStatus(readStatus(s)),
      (failure) => live && toast("error", errorText(failure)),
    );
    const off = onCoreEvent("tablets", (payload) => setStatus(readStatus(payload)));
    return () => {
      live = false;
      off();
    };
  }, []);

  const key = logKey(status);
  const loadLog = useCallback(() => {
    let live = true;
    rpcCall<LogEntry[]>("tablets.log", { limit: 100 }).then(
      (entries) => live && setLog(Array.isArray(entries) ? entries : []),
      (failure) => live && (setLog((old) => old ?? []), toast("error", errorText(failure))),
    );
    return () => {
      live = false;
    };
  }, []);
  useEffect(() => (key ? loadLog() : undefined), [key, loadLog]);

  /** One action at a time; its answer replaces the status. */
  const act = async (id: string, method: string, params: Record<string, unknown>, done?: () => void) => {
    if (acting) return;
    setActing(id);
    try {
      setStatus(readStatus(await rpcCall(method, params)));
      done?.();
    } catch (failure) {
      toast("error", errorText(failure));
    } finally {
      setActing(null);
    }
  };

  if (!status) return <Spinner loading />;
  const line = !signedIn
    ? localized("需要先登录 Solvance 账号：平板用同一个账号找到这台电脑。", "Sign in to your Solvance account first: tablets find this computer through the same account.")
    : !status.enabled
      ? localized(
          "远程访问默认关闭。打开后，这台电脑会一直连着 Lanternix 的中转，让配对过的平板连进来。",
          "Remote access is off by default. When on, this computer keeps a connection to Lanternix's relay so paired tablets can reach it.",
        )
      : status.connected
        ? localized("已连到中转，配对过的平板可以连进来。", "Connected to the relay: paired tablets can reach this computer.")
        : status.error
          ? localized("还没连上中转：{e}", "Not connected to the relay yet: {e}", { e: status.error })
          : localized("正在连接中转…", "Connecting to the relay…");
  return (
    <div className="mg-pane devices-pane">
      <p className="row-hint">
        {localized(
          "用 Lanternix 平板版遥控这台电脑上的 Lanternix：每一步都在这里运行，密码和数据库连接都不离开这台电脑，平板只经端到端加密的中转看到屏幕上的内容。",
          "Drive Lanternix on this computer from the Lanternix tablet app. Everything runs here, passwords and database connections never leave this computer, and the tablet only sees what is on screen, through an end-to-end encrypted relay.",
        )}
      </p>
      <div className="group">
        <div className="row-title">{localized("远程访问", "Remote access")}</div>
        <SettingRow title={localized("允许配对的平板连到这台电脑", "Let paired tablets reach this computer")} hint={line}>
          <Switch
            checked={status.enabled}
            disabled={acting !== null || (!signedIn && !status.enabled)}
            label={localized("允许配对的平板连到这台电脑", "Let paired tablets reach this computer")}
            onChange={(on) => void act("enable", "tablets.enable", { on })}
          />
        </SettingRow>
        {!signedIn ? (
          <div className="row">
            <Button size="sm" variant="secondary" onClick={() => settings("account")}>
              {localized("登录", "Sign in")}
            </Button>
          </div>
        ) : null}
        {status.fingerprint || status.fingerprintDigits ? (
          <div className="row-hint">
            {localized("这台电脑：{n}", "This computer: {n}", { n: status.name ?? "" })}
            <br />
            {localized("指纹 {f}：平板配对前看到的是这串数字（中转不知道电脑的名字）。", "Fingerprint {f}: the tablet shows these digits before pairing (the relay knows no names).", {
              f: fingerprintText(status.fingerprintDigits, status.fingerprint),
            })}
          </div>
        ) : null}
      </div>
      {status.pairings.length ? (
        <div className="group">
          <div className="row-title">{localized("请求配对", "Asking to pair")}</div>
          {status.pairings.map((r) => (
            <div className="row" key={r.id} data-request={r.id}>
              <div className="row-main">
                <div className="row-title">{localized("{n} 请求配对", "{n} wants to pair", { n: requestName(r) })}</div>
                <div className="row-hint">{localized("平板的指纹 {f}", "The tablet's fingerprint {f}", { f: fingerprintText(r.fingerprintDigits, r.fingerprint) })}</div>
              </div>
              <code className="devices-code">{codeGroups(r.code)}</code>
              <Button size="sm" variant="secondary" disabled={acting !== null} busy={acting === `deny:${r.id}`} onClick={() => void act(`deny:${r.id}`, "tablets.deny", { id: r.id })}>
                {localized("拒绝", "Deny")}
              </Button>
              <Button size="sm" disabled={acting !== null} busy={acting === `allow:${r.id}`} onClick={() => void act(`allow:${r.id}`, "tablets.allow", { id: r.id })}>
                {localized("允许", "Allow")}
              </Button>
            </div>
          ))}
        </div>
      ) : null}
      <div className="group">
        <div className="row-title">{localized("配对过的平板", "Paired tablets")}</div>
        {status.screens.length === 0 ? (
          <div className="row-hint">
            {localized(
              "还没有。在平板上装 Lanternix，用同一个 Solvance 账号登录，选这台电脑，两边核对 6 位配对码。",
              "None yet. Install Lanternix on your tablet, sign in with the same Solvance account, pick this computer and compare the 6-digit code on both screens.",
            )}
          </div>
        ) : (
          status.screens.map((t) => (
            <div className="row" key={t.id} data-screen={t.id}>
              <Dot tone={t.online ? "on" : undefined} />
              <div className="row-main">
                <div className="row-title">{t.name}</div>
                <div className="row-hint">
                  {[
                    platformWord(t.platform),
                    t.online ? localized("正在连接", "connected now") : localized("上次连接 {w}", "last connected {w}", { w: deviceTime(t.lastSeen) }),
                    localized("配对于 {w}", "paired {w}", { w: deviceTime(t.pairedAt) }),
                  ].join(" · ")}
                </div>
                <div className="row-hint">
                  {pushWord(t.push)} · {t.signing ? localized("可以签名审批", "can sign approvals") : localized("还没登记签名密钥", "no signing key yet")}
                </div>
              </div>
              <ConfirmButton
                label={localized("移除", "Remove")}
                confirmLabel={localized("确认移除", "Confirm remove")}
                busy={acting === `revoke:${t.id}`}
                onConfirm={() =>
                  void act(`revoke:${t.id}`, "tablets.revoke", { id: t.id }, () => toast("ok", () => localized("{n} 已移除：它的密钥马上失效", "{n} was removed: its key stops working now", { n: t.name })))
                }
              />
            </div>
          ))
        )}
      </div>
      <div className="group">
        <div className="mg-head">
          <span className="row-title">{localized("连接记录", "Connection log")}</span>
          <Button size="sm" variant="secondary" onClick={() => void loadLog()}>
            {localized("刷新", "Refresh")}
          </Button>
        </div>
        <ConnectionLog entries={log} />
      </div>
      <p className="row-hint">
        {localized(
          "每台平板有自己的设备密钥；配对靠两边一样的 6 位码，中转换不了密钥也看不到内容。移除平板后它的密钥立刻失效，其他平板会收到通知。",
          "Each tablet has its own device key; pairing relies on the same 6-digit code on both screens, so the relay can neither swap keys nor read anything. A removed tablet’s key stops working at once, and the other tablets are told.",
        )}
      </p>
    </div>
  );
}

export function DevicesPane() {
  useLanguage();
  return pageMode.isRemote ? <TabletDevicesPane /> : <ComputerFace />;
}
