// The speech model's status as the download dialog reads it, and the words of its progress line.

import { localized } from "../i18n/lang";
import { sizeText } from "./texts";

/** What a build without speech input lacks: the model set's digests, or the speech library. */
export type Lack = "models" | "library";

export interface ModelStatus {
  state: string;
  done: number;
  total: number;
  packed: number;
  message: string;
  /** Set when the state is "unavailable". */
  lacks: Lack | null;
}

/** The download of the built-in model set, for as long as no status has said its packed size. */
export const DEFAULT_PACKED = 1446999970;

let knownPacked = 0;

export function modelStatusOf(value: unknown): ModelStatus {
  const v = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  const num = (x: unknown) => (typeof x === "number" && Number.isFinite(x) ? x : 0);
  const state = typeof v.state === "string" ? v.state : "";
  const lacks: Lack | null = state !== "unavailable" ? null : v.models === false ? "models" : "library";
  if (state === "missing" && num(v.packed) > 0) knownPacked = num(v.packed);
  return { state, done: num(v.done), total: num(v.total), packed: num(v.packed), message: typeof v.message === "string" ? v.message : "", lacks };
}

/** Whether the dialog starts by asking to download (rather than showing progress). */
export const asksToDownload = (status: ModelStatus) => status.state === "missing" || status.state === "error";

/** What the confirmation says the download weighs: the same figure before and after a failed try. */
export const downloadSize = (status: ModelStatus) => sizeText(status.state === "missing" && status.packed > 0 ? status.packed : knownPacked || DEFAULT_PACKED);

export function progressPercent(status: ModelStatus): number {
  if (status.state === "verifying" || status.state === "loading") return 100;
  if (status.state !== "downloading" || status.total <= 0) return 0;
  return Math.min(100, Math.floor((status.done / status.total) * 100));
}

export function progressLine(status: ModelStatus): string {
  switch (status.state) {
    case "downloading":
      return `${progressPercent(status)}% · ${sizeText(status.done, false)}${localized(" / ", " of ")}${sizeText(status.total, false)}`;
    case "verifying":
      return localized("正在核对文件…", "Checking the files…");
    case "loading":
    case "ready":
      return localized("正在准备…", "Getting ready…");
    case "error":
      return status.message;
    default:
      return "";
  }
}

/** The confirmation's text; on a tablet it names the computer that downloads and listens. */
export function downloadText(size: string, computer: string | null): string {
  if (computer === null) {
    return localized(
      "这台电脑需要下载语音模型（{size}），只需一次，Solvance 的应用共用。你说的话在这台电脑上识别，不经过服务器。",
      "This computer needs the speech model, {size}, once — shared by Solvance apps. What you say is written down on this computer, never on a server.",
      { size },
    );
  }
  return localized(
    "{computer} 需要下载语音模型（{size}），只需一次，那台电脑上的 Solvance 应用共用。你说的话在那台电脑上识别，不经过服务器。",
    "{computer} needs the speech model, {size}, once — shared by Solvance apps on that computer. What you say is written down there, never on a server.",
    { size, computer },
  );
}
