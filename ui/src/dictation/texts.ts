// The words of dictation: its problem texts, the microphone refusals by platform, the model
// sizes as the download dialog writes them, and the words a touch screen needs instead of a
// mouse's.

import { localized } from "../i18n/lang";

export const PRODUCT = "Lanternix";

const PROBLEMS = {
  nothingHeard: ["没有听到声音。靠近麦克风再试一次。", "Nothing was heard. Try again a little closer to the microphone."],
  nothingRecorded: ["没有录到声音。再试一次。", "Nothing was recorded. Try again."],
  unavailable: ["语音输入暂时不可用，请直接打字。", "Voice input is not available right now. Type your message instead."],
  micMissing: ["没有找到麦克风。", "No microphone was found."],
  micBusy: ["麦克风正被别的应用占用。", "The microphone is in use by another app."],
  micFailed: ["麦克风打不开。", "The microphone could not be started."],
} as const;

export type ProblemKey = keyof typeof PROBLEMS | "micDenied";

export type Platform = "android" | "ipad" | "mac" | "windows" | "linux" | "other";

const DENIED: Record<Platform, [string, string]> = {
  mac: ["{p} 没有麦克风权限。请在「系统设置 › 隐私与安全性 › 麦克风」里允许，然后再试。", "{p} may not use the microphone. Allow it in System Settings › Privacy & Security › Microphone, then try again."],
  windows: ["{p} 没有麦克风权限。请在「设置 › 隐私和安全性 › 麦克风」里允许，然后再试。", "{p} may not use the microphone. Allow it in Settings › Privacy & security › Microphone, then try again."],
  ipad: ["{p} 没有麦克风权限。请在「设置 › {p} › 麦克风」里允许，然后再试。", "{p} may not use the microphone. Allow it in Settings › {p} › Microphone, then try again."],
  android: ["{p} 没有麦克风权限。请在「设置 › 应用 › {p} › 权限」里允许，然后再试。", "{p} may not use the microphone. Allow it in Settings › Apps › {p} › Permissions, then try again."],
  linux: ["{p} 没有麦克风权限。请在系统设置里允许，然后再试。", "{p} may not use the microphone. Allow it in your system's settings, then try again."],
  other: ["{p} 没有麦克风权限。请在系统设置里允许，然后再试。", "{p} may not use the microphone. Allow it in your system's settings, then try again."],
};

/** The one sentence of a build without speech input, on the microphone and in the dictation pane. */
export function notInThisBuildText(lacks: "models" | "library"): string {
  return lacks === "models"
    ? localized("这个版本的 Lanternix 没有附带语音模型，所以不能语音输入。", "Voice input is not available in this build of Lanternix: it comes without the speech model.")
    : localized("这个版本的 Lanternix 缺少语音识别库，所以不能语音输入。", "Voice input is not available in this build of Lanternix: its speech library is missing.");
}

/** Said once the speech model is ready: a mic on a touch screen is tapped, elsewhere clicked. */
export function modelReadyText(touch: boolean): string {
  return touch
    ? localized("语音模型准备好了，点麦克风开始说话。", "The speech model is ready. Tap the mic to dictate.")
    : localized("语音模型准备好了，点一下麦克风开始说话。", "The speech model is ready. Click the mic to dictate.");
}

/** Touch mode: a tablet, or a screen whose main pointer is a finger. */
export function touchMode(tablet: boolean, coarsePointer: boolean): boolean {
  return tablet || coarsePointer;
}

/** The platform a user agent names, for the text that says where the microphone is allowed. */
export function platformOf(userAgent: string, touchPoints: number): Platform {
  if (/Android/.test(userAgent)) return "android";
  if (/iPad|iPhone/.test(userAgent) || (/Macintosh/.test(userAgent) && touchPoints > 1)) return "ipad";
  if (/Macintosh|Mac OS X/.test(userAgent)) return "mac";
  if (/Windows/.test(userAgent)) return "windows";
  if (/Linux/.test(userAgent)) return "linux";
  return "other";
}

function pagePlatform(): Platform {
  if (typeof navigator === "undefined") return "other";
  return platformOf(navigator.userAgent ?? "", navigator.maxTouchPoints ?? 0);
}

export function problemText(key: ProblemKey, platform: Platform = pagePlatform()): string {
  const [zh, en] = key === "micDenied" ? DENIED[platform] : PROBLEMS[key];
  return localized(zh, en, { p: PRODUCT });
}

/** The microphone's refusal of a capture, by the error's name. */
export function micProblem(error: unknown): ProblemKey {
  const name = typeof error === "object" && error !== null ? String((error as { name?: unknown }).name) : "";
  if (name === "NotAllowedError" || name === "SecurityError") return "micDenied";
  if (name === "NotFoundError" || name === "OverconstrainedError") return "micMissing";
  if (name === "NotReadableError" || name === "AbortError") return "micBusy";
  return "micFailed";
}

/** A byte count as the model dialog writes it: "about 1.4 GB", or "1.4 GB" in the progress line. */
export function sizeText(bytes: number, about = true): string {
  let number: string;
  let unit: string;
  if (bytes >= 1e9) {
    const gb = bytes / 1e9;
    number = gb < 10 ? gb.toFixed(1) : String(Math.round(gb));
    unit = "GB";
  } else {
    number = String(Math.max(1, Math.round(bytes / 1e6)));
    unit = "MB";
  }
  const size = `${number} ${unit}`;
  return about ? `${localized("约 ", "about ")}${size}` : size;
}

/** Elapsed recording time as m:ss. */
export function elapsedText(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}
