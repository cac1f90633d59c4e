// Approval notifications on a tablet: whether the person wants them, and what the tablet app
// can deliver (Apple or Google push, or the app's own background listener), in the words the
// tablets pane shows.

import { localized } from "../i18n/lang";
import { nativeCall } from "./native";

export const NOTIFY_KEY = "lanternix.remote.notify";

export function notificationsOn(storage: Pick<Storage, "getItem"> = localStorage): boolean {
  return storage.getItem(NOTIFY_KEY) !== "off";
}

/** What the tablet app says about notifications; every part may be missing. */
export interface NotifyState {
  platform: string;
  permission: string | null;
  push: { available?: boolean; token?: string | null; platform?: string; reason?: string | null } | null;
  listener: { supported?: boolean; running?: boolean; hosts?: unknown[]; notificationsEnabled?: boolean } | null;
}

export async function readNotifyState(platform: string): Promise<NotifyState> {
  const quiet = <T>(call: Promise<T>) => call.catch(() => null);
  const [permission, push, listener] = await Promise.all([
    quiet(nativeCall<{ state?: string }>("notify_permission", { request: false })),
    quiet(nativeCall<NotifyState["push"]>("push_token")),
    quiet(nativeCall<NotifyState["listener"]>("notify_status")),
  ]);
  return { platform, permission: permission?.state ?? null, push, listener };
}

const countWord = (n: number) => localized(`${n} 台`, n === 1 ? "1 computer" : `${n} computers`);

/** The line under the notification switch. */
export function notificationLine(state: NotifyState): string {
  const token = state.push?.token ?? null;
  if (state.platform === "ios") {
    if (state.permission === "denied") return localized("系统设置里关掉了 Lanternix 的通知", "Notifications are off for Lanternix in Settings");
    if (state.permission === "prompt") return localized("打开时 iPad 会问一次能不能发通知", "The iPad asks once whether Lanternix may send notifications");
    if (token) return localized("经 Apple 推送（APNs）：Lanternix 不开着也能收到", "Through Apple push (APNs), also while Lanternix is closed");
    if (state.push?.reason === "no_aps_environment") return localized("这个版本没有推送权限：只有 Lanternix 打开时才有", "This build has no push capability: only while Lanternix is open");
    return localized("还没拿到 Apple 推送的令牌：只有 Lanternix 打开时才有", "No Apple push token yet: only while Lanternix is open");
  }
  const listener = state.listener;
  let line: string;
  if (token) line = localized("经 Google 推送（FCM）", "Through Google push (FCM)");
  else if (listener?.supported && listener.running)
    line = localized("Lanternix 的后台服务在听 {n}（不需要 Google 服务）", "Lanternix's background service listens to {n} (no Google services needed)", { n: countWord(listener.hosts?.length ?? 0) });
  else if (listener?.supported) line = localized("后台服务没有运行", "The background service is not running");
  else line = localized("这台设备上只有 Lanternix 打开时才有", "Only while Lanternix is open on this device");
  if (listener?.notificationsEnabled === false) line += localized("；系统设置里关掉了通知", "; notifications are off in system settings");
  return line;
}

/** What approval the screen shows: "all" for the list, an id, or null; the tablet app keeps quiet about it. */
export function showingApprovals(shown: "all" | string | null): void {
  const args =
    shown === null
      ? { foreground: false }
      : { foreground: true, suppress: "showing", showing: [shown === "all" ? { kind: "lanternix.approval" } : { kind: "lanternix.approval", id: shown }] };
  nativeCall("notify_foreground", args).catch(() => undefined);
}
