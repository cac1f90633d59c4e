// The text shown for a failed call: a friendly text for well-known codes when the back end's
// message says nothing more than the code, otherwise the back end's own message.

import { localized } from "./lang";

const FRIENDLY: Record<string, [string, string]> = {
  signed_out: ["请先登录 Solvance 账号", "Sign in to your Solvance account first"],
  forbidden: ["没有权限做这件事（需要 Admin）", "You don't have permission to do this (Admin only)"],
  read_only: ["这个工作区现在是只读的", "This workspace is read-only right now"],
  conflict: ["别人刚改过，重新载入后再试", "Someone else just changed this. Reload and try again"],
  not_found: ["找不到了，可能已被删除", "Not found. It may have been deleted"],
  timeout: ["超时了", "Timed out"],
  connect: ["连不上", "Can't connect"],
  auth: ["用户名或密码不对", "Wrong user name or password"],
  port_in_use: ["端口被占用", "Port already in use"],
  tls_required: ["这个环境要求 TLS，但服务器没有提供", "This environment requires TLS, but the server doesn't offer it"],
  cancelled: ["已取消", "Canceled"],
  pairing_mismatch: [
    "4 位码不一致：不要确认。在新电脑上重新发起一次",
    "The 4-digit codes don't match: don't confirm. Start again on the new computer",
  ],
  pairing_member_mismatch: [
    "这个配对写的人和团队成员名单上的不是同一个人，所以没有确认",
    "This pairing names a different person than the team's member list, so it wasn't confirmed",
  ],
  pairing_void: [
    "这次配对已经失效（过期或已取消）：在新电脑上重新发起",
    "This pairing is no longer valid (expired or canceled): start again on the new computer",
  ],
};

function friendly(code: string | undefined): string | null {
  const pair = code ? FRIENDLY[code] : undefined;
  return pair ? localized(pair[0], pair[1]) : null;
}

export function errorText(error: unknown): string {
  if (error === null || error === undefined || error === "") return "";
  const record = typeof error === "object" ? (error as { code?: unknown; message?: unknown }) : {};
  const code = typeof record.code === "string" ? record.code : undefined;
  const message = typeof record.message === "string" ? record.message : undefined;
  const nice = friendly(code);
  if (message !== undefined && message !== "") {
    const saysNothing = /^[a-z_]+$/.test(message) || message.startsWith("mock:");
    return nice && saysNothing ? nice : message;
  }
  return nice ?? code ?? String(error);
}
