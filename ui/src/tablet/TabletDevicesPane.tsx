// The devices pane on a tablet: what a tablet is, its own keys, the computers it is paired with,
// its app lock and its account. The computer's face of the pane answers pairing requests instead.

import { useCallback, useEffect, useState, useSyncExternalStore } from "react";
import { localized } from "../i18n/lang";
import { Button, ConfirmButton, Dot, Select, Switch, toast } from "../kit";
import { platformWord } from "../settings/devicesTexts";
import { pageMode } from "../client";
import { errorText } from "../i18n/errorText";
import { LOCK_DELAYS, methodWord } from "./appLock";
import { hasTabletApp, nativeCall } from "./native";
import { notificationLine, notificationsOn, readNotifyState, type NotifyState } from "./notifications";
import type { ApprovalNotifications } from "./approvalNotifications";
import { ConnectionLog } from "../settings/ConnectionLog";
import type { LogEntry } from "../settings/devicesTexts";
import { SettingRow } from "../settings/SettingRow";
import type { ComputerEntry, DeviceAbout } from "./provider";
import { appLock, client, leaveComputer, provider, tabletLink } from "./tablet";

function delayLabel(ms: number): string {
  if (ms === 0) return localized("立即", "Immediately");
  if (ms === 3600000) return localized("1 小时后", "After 1 hour");
  const n = ms / 60000;
  return localized("{n} 分钟后", "After {n} min", { n });
}

function LockSection() {
  const lock = useSyncExternalStore(appLock.subscribe, appLock.snapshot);
  if (!appLock.available() && !lock.noLock) return null;
  const change = async (next: { on: boolean; after: number }) => {
    if (!(await appLock.change(next))) toast("info", () => localized("没有改：需要验证身份", "Not changed: it needs you to verify"));
  };
  const w = methodWord(lock.status);
  return (
    <div className="group">
      <div className="row-title">{localized("应用锁", "App lock")}</div>
      {lock.noLock ? (
        <div className="row-hint rm-warning" role="alert">
          {lock.status?.platform === "ios"
            ? localized("这台 iPad 没有设密码，应用锁和签名都不能用：在「设置 › 面容 ID 与密码」里设一个。", "This iPad has no passcode, so neither the app lock nor signing works: set one in Settings › Face ID & Passcode.")
            : localized("这台平板没有设锁屏密码，应用锁和签名都不能用：在系统设置里设一个。", "This tablet has no screen lock, so neither the app lock nor signing works: set one in system settings.")}
        </div>
      ) : (
        <>
          <div className="row">
            <div className="row-main">
              <div className="row-title">{localized("离开后要验证身份", "Ask to verify after leaving")}</div>
              <div className="row-hint">
                {localized("打开 Lanternix 和离开一段时间后要{w}；配对电脑、改这里的设置每次都要。", "Opening Lanternix and coming back after a while need {w}; pairing a computer and changing this always do.", { w })}
              </div>
            </div>
            <Switch checked={lock.settings.on} label={localized("离开后要验证身份", "Ask to verify after leaving")} onChange={(on) => void change({ ...lock.settings, on })} />
          </div>
          {lock.settings.on ? (
            <div className="row">
              <div className="row-main">
                <div className="row-title">{localized("自动锁定", "Lock")}</div>
              </div>
              <Select
                label={localized("自动锁定", "Lock")}
                value={String(lock.settings.after)}
                options={LOCK_DELAYS.map((ms) => ({ value: String(ms), label: delayLabel(ms) }))}
                onChange={(value) => void change({ ...lock.settings, after: Number(value) })}
              />
            </div>
          ) : null}
        </>
      )}
    </div>
  );
}

function NotificationsSection({ notifications }: { notifications: ApprovalNotifications }) {
  const platform = pageMode.shellPlatform ?? "web";
  const [on, setOn] = useState(notificationsOn);
  const [state, setState] = useState<NotifyState | null>(null);
  const reload = useCallback(() => void readNotifyState(platform).then(setState), [platform]);
  useEffect(reload, [reload]);
  const toggle = async (next: boolean) => {
    try {
      await notifications.switchTo(next);
      setOn(next);
    } catch (failure) {
      toast("error", errorText(failure));
    }
    reload();
  };
  const settingsButton = (screen: string, label: string) => (
    <Button size="sm" variant="secondary" onClick={() => void nativeCall("open_settings", { screen }).catch((e) => toast("error", errorText(e)))}>
      {label}
    </Button>
  );
  return (
    <div className="group">
      <div className="row-title">{localized("通知", "Notifications")}</div>
      <div className="row">
        <div className="row-main">
          <div className="row-title">{localized("有写入等待审批时通知我", "Tell me when a write waits for approval")}</div>
          {state ? <div className="row-hint">{notificationLine(state)}</div> : null}
        </div>
        <Switch checked={on} label={localized("有写入等待审批时通知我", "Tell me when a write waits for approval")} onChange={(next) => void toggle(next)} />
      </div>
      {platform === "ios" && state?.permission === "denied" ? (
        <div className="row">
          <div className="row-main">
            <div className="row-hint">{localized("在「设置 › Lanternix › 通知」里打开。", "Turn them on in Settings › Lanternix › Notifications.")}</div>
          </div>
          {settingsButton("notifications", localized("通知设置", "Notification settings"))}
        </div>
      ) : null}
      {platform !== "ios" && state?.listener?.supported ? (
        <div className="row">
          <div className="row-main">
            <div className="row-hint">{localized("有些平板会杀掉后台应用：把 Lanternix 设为不限制电池。", "Some tablets stop apps in the background: let Lanternix run without battery restrictions.")}</div>
          </div>
          {settingsButton("battery", localized("电池设置", "Battery settings"))}
        </div>
      ) : null}
    </div>
  );
}

function PairedComputers() {
  const [computers, setComputers] = useState<ComputerEntry[] | null>(null);
  const link = useSyncExternalStore(tabletLink.subscribe, tabletLink.snapshot);
  const reload = useCallback(() => {
    provider.hosts().then(
      (hosts) => setComputers(hosts.filter((h) => h.paired)),
      () => setComputers([]),
    );
  }, []);
  useEffect(reload, [reload]);
  return (
    <div className="group">
      <div className="row-title">{localized("配对过的电脑", "Paired computers")}</div>
      {computers && computers.length === 0 ? <div className="row-hint">{localized("还没有。", "None yet.")}</div> : null}
      {(computers ?? []).map((c) => (
        <div className="row" key={c.id} data-host-id={c.id}>
          <Dot tone={c.online ? "on" : undefined} />
          <div className="row-main">
            <div className="row-title">
              {c.name}
              {link.host?.id === c.id && link.phase !== "unpaired" ? localized("（正在使用）", " (in use)") : null}
            </div>
            <div className="row-hint">
              {[platformWord(c.platform), c.online ? localized("在线", "online") : localized("不在线", "offline"), c.fingerprint ? localized("指纹 {f}", "fingerprint {f}", { f: c.fingerprint }) : null]
                .filter(Boolean)
                .join(" · ")}
            </div>
          </div>
          <ConfirmButton label={localized("忘记", "Forget")} confirmLabel={localized("确认忘记", "Confirm forget")} onConfirm={() => void tabletLink.forget(c).then(reload)} />
        </div>
      ))}
      <div className="row">
        <div className="row-main">
          <div className="row-hint">{localized("换一台电脑或配对新的：回到配对页。", "To switch computers or pair another one, go back to the pairing screen.")}</div>
        </div>
        <Button size="sm" variant="secondary" onClick={() => void leaveComputer()}>{localized("配对页", "Pairing screen")}</Button>
      </div>
    </div>
  );
}

/** The connected computer's last 50 log entries, through the link to it. */
function ComputerLog() {
  const link = useSyncExternalStore(tabletLink.subscribe, tabletLink.snapshot);
  const [entries, setEntries] = useState<LogEntry[] | null>(null);
  const hostId = link.phase === "open" ? (link.host?.id ?? null) : null;
  useEffect(() => {
    if (!hostId || !client) return;
    let live = true;
    setEntries(null);
    client.connectionLog(hostId, 50).then(
      (got) => live && setEntries(got as LogEntry[]),
      (failure) => live && (setEntries([]), toast("error", errorText(failure))),
    );
    return () => {
      live = false;
    };
  }, [hostId]);
  if (!hostId || !client) return null;
  return (
    <div className="group">
      <div className="row-title">{localized("{h} 的连接记录", "{h}'s connection log", { h: link.host?.name ?? "" })}</div>
      <ConnectionLog entries={entries} />
    </div>
  );
}

/** Where the signing key lives, in the words of the pane. */
export function keyPlace(level: string, platform: string | null): string {
  switch (level) {
    case "strongbox":
      return localized("安全芯片（StrongBox）", "In the security chip (StrongBox)");
    case "tee":
      return localized("系统的安全区（TEE）", "In the system's secure area (TEE)");
    case "secure-enclave":
      return localized("安全隔区（Secure Enclave，不可导出）", "In the Secure Enclave (not exportable)");
    case "software":
      return platform === "ios"
        ? localized("钥匙串（软件：模拟器没有安全隔区）", "In the keychain (software: a simulator has no Secure Enclave)")
        : localized("Android 密钥库（软件）", "In the Android Keystore (software)");
    default:
      return localized("应用里（WebCrypto，不可导出）", "In the app (WebCrypto, not exportable)");
  }
}

function DeviceKeys() {
  const [about, setAbout] = useState<DeviceAbout | null>(null);
  const lock = useSyncExternalStore(appLock.subscribe, appLock.snapshot);
  useEffect(() => {
    void provider.about?.().then(setAbout, () => setAbout(null));
  }, []);
  return (
    <div className="group">
      <div className="row-title">{localized("设备密钥", "Device keys")}</div>
      {about ? (
        <>
          <SettingRow
            title={about.name}
            hint={localized("指纹 {f}：电脑上的配对请求显示同样的数字", "Fingerprint {f}: the pairing request on the computer shows the same digits", { f: about.fingerprint })}
          />
          <SettingRow
            title={localized("密钥存放", "Where the keys are")}
            hint={
              keyPlace(about.levels.signing, pageMode.shellPlatform) +
              (about.userAuth ? localized("；批准写入时要验证{w}才能签名", "; approving a write needs {w} to sign", { w: methodWord(lock.status) }) : "")
            }
          />
        </>
      ) : (
        <div className="row-hint">{localized("这个版本没有设备密钥（开发桥）", "No device keys in this build (dev bridge)")}</div>
      )}
    </div>
  );
}

export function TabletDevicesPane() {
  return (
    <div className="mg-pane devices-pane">
      <p className="row-hint">
        {localized(
          "平板只是遥控器：配对过的电脑上的 Lanternix 做所有的事，平板上没有数据库连接、密码和 Agent。",
          "This tablet is a remote: Lanternix on a paired computer does everything; there are no database connections, passwords or Agent on the tablet.",
        )}
      </p>
      <DeviceKeys />
      <PairedComputers />
      {client && hasTabletApp() ? <NotificationsSection notifications={client.notifications} /> : null}
      <LockSection />
      <ComputerLog />
      {provider.signOut ? (
        <div className="group">
          <div className="row-title">{localized("Solvance 账号", "Solvance account")}</div>
          <div className="row">
            <div className="row-main">
              <div className="row-hint">{localized("退出后这台平板找不到电脑，配对还在。", "Signed out, this tablet can’t find your computers; the pairings stay.")}</div>
            </div>
            <Button size="sm" variant="secondary" onClick={() => void provider.signOut!().then(leaveComputer)}>
              {localized("退出", "Sign out")}
            </Button>
          </div>
        </div>
      ) : null}
    </div>
  );
}
