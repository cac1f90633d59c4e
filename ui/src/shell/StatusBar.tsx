// The status line under the query area: the active tab's items and account on the left, the MCP
// server's state and the connection's route on the right.

import { localized, useLanguage } from "../i18n/lang";
import { sessions } from "../runs/sessions";
import { settings } from "../state/navigation";
import type { ConnNode, EnvNode, McpStatus } from "../state/types";
import { statusTexts, useTabValue, type TabStatus } from "../tabs/tabValues";
import { tunnelName } from "../tabs/tree";

export function mcpText(mcp: McpStatus | undefined): string {
  if (mcp?.running) return localized("MCP 运行中 · 127.0.0.1:{port}", "MCP running · 127.0.0.1:{port}", { port: mcp.port });
  if (mcp?.enabled && mcp.error) return localized("MCP 未运行：{e}", "MCP not running: {e}", { e: mcp.error });
  if (mcp?.enabled) return localized("MCP 未运行", "MCP not running");
  return localized("MCP 已关闭", "MCP off");
}

export function accountText(account: string | null | undefined, conn: ConnNode | null): string {
  if (account === "write") return localized("读写账号 {u}", "Read-write account {u}", { u: conn?.writeUser ?? "" });
  if (account === "read" && conn?.readUser) return localized("只读账号 {u}", "Read-only account {u}", { u: conn.readUser });
  if (account === "read" && conn?.softReadOnly)
    return localized("读写账号 {u}（软只读）", "Read-write account {u} (soft read-only)", { u: conn.writeUser ?? "" });
  return localized("只读账号", "Read-only account");
}

function TabStatusItems({ tabId, conn, sessionAccount, failed }: { tabId: string; conn: ConnNode | null; sessionAccount: string | null | undefined; failed: boolean }) {
  useLanguage();
  const [status] = useTabValue<TabStatus | null>(tabId, "status", null);
  return (
    <>
      {statusTexts(status).map((item, i) => (
        <span key={i}>{item}</span>
      ))}
      {conn ? <span>{accountText(status?.account ?? sessionAccount, conn)}</span> : null}
      {failed ? <span className="status-failed">{localized("连接失败", "Connection failed")}</span> : null}
    </>
  );
}

export function StatusBar({ tabId, env, conn, mcp }: { tabId: string | null; env: EnvNode | null; conn: ConnNode | null; mcp: McpStatus | undefined }) {
  const session = sessions.use()[conn?.id ?? ""];
  const via = tunnelName(env, conn?.tunnelId) ?? session?.info?.viaTunnel ?? null;
  return (
    <div className="status">
      {tabId ? <TabStatusItems tabId={tabId} conn={conn} sessionAccount={session?.info?.account} failed={session?.state === "error"} /> : null}
      <span className="status-end" />
      <button type="button" className="status-mcp" title={mcp?.error ?? mcp?.url ?? ""} onClick={() => settings("mcp")}>
        {mcpText(mcp)}
      </button>
      {conn ? <span>{via ? localized("经 {via}", "Via {via}", { via }) : localized("直连", "Direct")}</span> : null}
    </div>
  );
}
