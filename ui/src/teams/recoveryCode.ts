// The Admin recovery code as people type, read and print it: 22 upper-case letters and digits,
// shown in groups of four joined by "-".

import { localized } from "../i18n/lang";

export const RECOVERY_PLACEHOLDER = "XXXX-XXXX-XXXX-XXXX-XXXX-XX";

/** The fewest significant characters "Take over" accepts. */
export const RECOVERY_MIN_CHARS = 20;

/** The significant characters of typed text: letters and digits, upper-cased. */
export const recoveryChars = (text: string) => text.toUpperCase().replace(/[^A-Z0-9]/g, "");

/** The characters in groups of four joined by "-", as the core expects them. */
export const recoveryGroups = (chars: string) => chars.match(/.{1,4}/g)?.join("-") ?? "";

const escapeHtml = (text: string) => text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

/** The one-page document that prints a workspace's recovery code; both values are escaped. */
export function recoveryPrintPage(ws: string, code: string, printedAt = new Date()): string {
  const name = escapeHtml(ws);
  const lang = localized("zh-CN", "en");
  const title = localized("Lanternix 恢复码 · {ws}", "Lanternix recovery code · {ws}", { ws: name });
  const heading = localized("Lanternix · {ws} · Admin 恢复码", "Lanternix · {ws} · Admin recovery code", { ws: name });
  const at = localized("打印于 {at}", "Printed {at}", { at: escapeHtml(printedAt.toLocaleString(lang)) });
  const use = localized(
    "所有设备都丢失时，在新设备上登录 Lanternix，在侧栏的团队切换里选「用恢复码接管…」，输入这串码重新接管团队密钥。",
    "If every device is lost, sign in to Lanternix on a new device, pick Use recovery code… in the sidebar's team switcher, and enter this code to take back the team keys.",
  );
  const keep = localized(
    "Lanternix 和 Solvance 都不保存它，丢了找不回来。请放在安全的地方，不要拍照发到聊天工具里。",
    "Neither Lanternix nor Solvance keeps a copy, so a lost code can't be recovered. Keep it somewhere safe, and don't photograph it or send it in a chat app.",
  );
  return `<!doctype html><html lang="${lang}"><head><meta charset="utf-8"><title>${title}</title><style>
body{font:14px/1.5 system-ui,sans-serif;margin:48px;color:#000}
.code{font:600 26px ui-monospace,monospace;letter-spacing:.08em;border:2px solid #000;border-radius:8px;padding:18px 24px;margin:24px 0;display:inline-block}
</style></head><body><h1>${heading}</h1><p>${at}</p><div class="code">${escapeHtml(code)}</div><p>${use}</p><p>${keep}</p></body></html>`;
}

/** Prints the code from a hidden frame, which is removed a second after printing. */
export function printRecoveryCode(ws: string, code: string): void {
  const frame = document.createElement("iframe");
  frame.setAttribute("aria-hidden", "true");
  frame.style.cssText = "position:fixed;width:0;height:0;border:0;visibility:hidden";
  document.body.append(frame);
  const doc = frame.contentDocument;
  if (!doc) return frame.remove();
  doc.open();
  doc.write(recoveryPrintPage(ws, code));
  doc.close();
  setTimeout(() => {
    frame.contentWindow?.print();
    setTimeout(() => frame.remove(), 1000);
  }, 50);
}
