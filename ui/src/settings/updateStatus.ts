// The page-wide update status: replaced by each "app.update" reply and event; a new available
// version is announced by a toast once, remembered under "lanternix.update.told".

import { onCoreEvent, pageMode, rpcCall } from "../client";
import { errorText } from "../i18n/errorText";
import { localized } from "../i18n/lang";
import { toast } from "../kit";
import { settings } from "../state/navigation";
import { smallStore } from "../state/smallStore";

export interface UpdateStatus {
  supported: boolean;
  state?: "checking" | "current" | "available" | "downloading" | "installing" | "restarting" | "failed" | string | null;
  version?: string | null;
  current?: string | null;
  progress?: { done?: number; total?: number | null } | null;
  error?: string | null;
  notes?: string | null;
  installable?: boolean;
  why?: string | null;
  checkedAt?: string | null;
}

export const TOLD_KEY = "lanternix.update.told";
export const updateStatus = smallStore<UpdateStatus>({ supported: false });

export const BUSY_STATES = ["checking", "downloading", "installing", "restarting"];

export function updateLine(s: UpdateStatus): string {
  if (!s.supported) return localized("Lanternix 随安装它的 App 一起更新。", "Lanternix updates with the app that installed it.");
  const v = s.version ?? "";
  switch (s.state) {
    case "checking":
      return localized("正在查找更新…", "Looking for an update…");
    case "current":
      return localized("Lanternix 已经是最新版。", "Lanternix is up to date.");
    case "available":
      return localized("Lanternix {v} 可以更新了。", "Lanternix {v} is available.", { v });
    case "downloading": {
      const total = s.progress?.total;
      if (total) {
        const n = Math.min(100, Math.round(((s.progress?.done ?? 0) / total) * 100));
        return localized("正在下载 {v}… {n} %", "Downloading {v}… {n} %", { v, n });
      }
      return localized("正在下载 {v}…", "Downloading {v}…", { v });
    }
    case "installing":
      return localized("正在核对签名并安装 {v}…", "Checking its signature and installing {v}…", { v });
    case "restarting":
      return localized("装好了，Lanternix 正在重启…", "Installed. Lanternix restarts…");
    case "failed":
      return s.error || localized("更新没有完成。", "The update didn’t finish.");
    default:
      return localized("还没有检查过。", "Not checked yet.");
  }
}

function told(): string | null {
  try {
    return localStorage.getItem(TOLD_KEY);
  } catch {
    return null;
  }
}

/** Takes a new status; announces an available version not announced before. */
export function takeUpdateStatus(next: unknown): void {
  if (!next || typeof next !== "object") return;
  const s = next as UpdateStatus;
  updateStatus.set(s);
  if (s.supported && s.state === "available" && s.version && s.version !== told()) {
    try {
      localStorage.setItem(TOLD_KEY, s.version);
    } catch {
      // storage may be off: the toast shows again next time
    }
    toast("info", () => localized("Lanternix {v} 可以更新了。", "Lanternix {v} is available.", { v: s.version }), { label: () => localized("更新…", "Update…"), run: () => settings("updates") });
  }
}

export async function checkForUpdate(): Promise<void> {
  try {
    takeUpdateStatus(await rpcCall<UpdateStatus>("app.update", { do: "check" }));
  } catch (error) {
    toast("error", errorText(error));
  }
}

export async function installUpdate(): Promise<void> {
  try {
    await rpcCall("app.update", { do: "install" });
  } catch (error) {
    updateStatus.set((old) => ({ ...old, state: "failed", error: errorText(error) }));
  }
}

let started = false;

/** Subscribes the page to update notices once (not on tablets) and reads the status. */
export function startUpdateNotices(): void {
  if (started || pageMode.isRemote) return;
  started = true;
  onCoreEvent("app.update", takeUpdateStatus);
  onCoreEvent("app.menu", (payload) => {
    if ((payload as { item?: string } | null)?.item === "check-for-updates") {
      settings("updates");
      void checkForUpdate();
    }
  });
  rpcCall<UpdateStatus>("app.update").then(takeUpdateStatus, () => updateStatus.set({ supported: false }));
}
