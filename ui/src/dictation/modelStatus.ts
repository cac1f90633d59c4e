// The speech model's status as the download dialog reads it, and the words of its progress line.

import { localized } from "../i18n/lang";
import { sizeText } from "./texts";

export interface ModelStatus {
  state: string;
  done: number;
  total: number;
  packed: number;
  message: string;
}

/** The download of a model set whose packed size is not known yet. */
export const DEFAULT_PACKED = 1.32e9;

export function modelStatusOf(value: unknown): ModelStatus {
  const v = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  const num = (x: unknown) => (typeof x === "number" && Number.isFinite(x) ? x : 0);
  return { state: typeof v.state === "string" ? v.state : "", done: num(v.done), total: num(v.total), packed: num(v.packed), message: typeof v.message === "string" ? v.message : "" };
}

/** Whether the dialog starts by asking to download (rather than showing progress). */
export const asksToDownload = (status: ModelStatus) => status.state === "missing" || status.state === "error";

/** What the confirmation says the download weighs. */
export const downloadSize = (status: ModelStatus) => sizeText(status.state === "missing" && status.packed > 0 ? status.packed : DEFAULT_PACKED);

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
