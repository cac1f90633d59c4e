// What went wrong with the tablet's link, in the few codes the tablet screens tell apart, and the
// words each screen shows for them. The relay and the link have many more codes; a screen only
// needs to know whether to ask for a sign-in, say the computer is away, warn of an impostor or
// say the network failed.

import { localized } from "../i18n/lang";

export type RemoteFailureCode =
  | "signed_out"
  | "offline"
  | "denied"
  | "mismatch"
  | "timeout"
  | "network"
  | "not_paired"
  | "cancelled"
  | "revoked"
  | "unavailable";

export interface RemoteFailure {
  code: RemoteFailureCode;
  message: string;
}

const SCREEN_CODES: Record<string, RemoteFailureCode> = {
  signed_out: "signed_out",
  unauthorized: "signed_out",
  host_offline: "offline",
  no_host: "offline",
  offline: "offline",
  denied: "denied",
  forbidden: "denied",
  commit_mismatch: "mismatch",
  unproven: "mismatch",
  mismatch: "mismatch",
  timeout: "timeout",
  relay_unreachable: "network",
  relay: "network",
  relay_closed: "network",
  network: "network",
  not_paired: "not_paired",
  cancelled: "cancelled",
  revoked: "revoked",
  unavailable: "unavailable",
};

/** Any failure of the link as the screens' failure; unknown codes count as the network. */
export function remoteFailure(error: unknown): RemoteFailure {
  const record = (typeof error === "object" && error !== null ? error : {}) as { code?: unknown; message?: unknown };
  const message = typeof record.message === "string" ? record.message : typeof error === "string" ? error : "";
  const code = typeof record.code === "string" ? SCREEN_CODES[record.code] : undefined;
  return { code: code ?? "network", message };
}

/** Who took the tablet off a computer, as the link reports it. */
export type Revocation = "other" | "host";

export function revocationText(by: Revocation, computer: string | null | undefined): string {
  const n = computer || localized("那台电脑", "The computer");
  if (by === "other") return localized("另一台平板把这台平板从 {n} 上移除了。要再用，重新配对。", "Another tablet removed this one from {n}. Pair again to use it.", { n });
  return localized("{n} 移除了这台平板：它的密钥已经失效。要再用，在那台电脑上重新配对。", "{n} removed this tablet: its key no longer works there. Pair again to use it.", { n });
}

/** The sentence a tablet screen shows for a failure with the computer `computer`. */
export function tabletErrorText(code: string | null | undefined, message: string | null | undefined, computer: string | null | undefined): string {
  const h = computer || localized("那台电脑", "the computer");
  switch (code) {
    case "offline":
      return localized("{h} 现在不在线：在那台电脑上打开 Lanternix 再试。", "{h} is offline: open Lanternix on that computer and try again.", { h });
    case "denied":
      return localized("{h} 拒绝了这台平板。", "{h} refused this tablet.", { h });
    case "revoked":
      return message || localized("{h} 移除了这台平板。要再用，重新配对。", "{h} removed this tablet. Pair again to use it.", { h });
    case "mismatch":
      return localized("两边的码不一致，配对已取消。可能有人冒充：别在电脑上确认。", "The codes didn't match, so pairing was cancelled. Someone may be posing as it: don't confirm on the computer.");
    case "timeout":
      return localized("等太久了：电脑上没有确认。再试一次。", "Timed out: nobody confirmed on the computer. Try again.");
    case "signed_out":
      return localized("先登录 Solvance 账号。", "Sign in to your Solvance account first.");
    // Only the relay said so, and the relay proves nothing: the pairing stays on this tablet.
    case "not_paired":
      return localized(
        "{h} 不认这台平板。配对还留在这里：稍后再连；如果它在那台电脑上被移除了，就在这里忘记它，再重新配对。",
        "{h} doesn't recognise this tablet. The pairing stays here: connect again later, or if it was removed on that computer, forget it here and pair again.",
        { h },
      );
    case "network":
      return localized("连不上中转服务：检查网络。", message ? `Can't reach the relay: check the network. (${message})` : "Can't reach the relay: check the network.");
    case "unavailable":
      return message || localized("这个版本还不能连到电脑。", "This version can't reach a computer yet.");
    default:
      return message || localized("出错了", "Something went wrong");
  }
}
