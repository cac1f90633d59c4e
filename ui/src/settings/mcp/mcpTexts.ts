// What the MCP panes compute without drawing: the port check, each workspace's server name in a
// client's configuration, the set-up snippets per client, the line under each token, and where
// a workspace's connected apps are.

import { formatExpiry, formatLastSeen, joinNames } from "../../i18n/format";
import { localized } from "../../i18n/lang";
import { scopeHeading } from "../../kit/scopes";

export const MCP_CLIENTS = ["claude", "cursor", "codex", "vscode"] as const;
export type McpClient = (typeof MCP_CLIENTS)[number];

export const CLIENT_LABELS: Record<McpClient, string> = { claude: "Claude Code", cursor: "Cursor", codex: "Codex", vscode: "VS Code" };

export const PERSONAL_TOKEN_PREFIX = "lanx_pat_";
export const MASKED_TOKEN = `${PERSONAL_TOKEN_PREFIX}••••••••`;

export interface McpAddress {
  workspaceId: string;
  name: string;
  kind: "personal" | "team";
  url: string;
  oauth?: boolean;
  teamId?: string | null;
}

export interface McpServerStatus {
  running?: boolean;
  enabled?: boolean;
  error?: string | null;
  port?: number;
  url?: string;
  addresses?: McpAddress[];
}

export interface McpToken {
  id: string;
  name: string;
  prefix: string;
  kind?: string;
  workspaceId?: string;
  envIds: string[] | null;
  readOnly?: boolean;
  autoApproveWrites?: boolean;
  expiresAt?: string | null;
  lastUsedAt?: string | null;
  replaced?: boolean;
}

export interface McpGrant {
  id: string;
  clientName: string;
  state: "allowed" | "denied";
  envIds: string[] | null;
  readOnly?: boolean;
  lastUsedAt?: string | null;
  workspaceId?: string;
  workspace?: { name?: string };
}

/** The problem of a typed port, or null when it can be applied. */
export function portProblem(text: string): string | null {
  const port = /^\d+$/.test(text.trim()) ? Number(text.trim()) : NaN;
  if (!Number.isInteger(port) || port < 1024 || port > 65535) return localized("端口要在 1024–65535 之间", "The port must be between 1024 and 65535");
  return null;
}

export function portInUseText(port: number): string {
  return localized("端口 {port} 被别的程序占用了，换一个试试（比如 {next}）", "Port {port} is used by another program. Try a different one (such as {next})", { port, next: port + 1 });
}

/**
 * Why the server does not run, as the MCP pane says it. The core's text for a taken port sends the
 * person to Settings (the tray shows it too); inside Settings the pane says what to do right here.
 * The core's other failure is the system's own English "cannot listen on …", shown as it is.
 */
export function serverProblem(status: McpServerStatus | null | undefined): string | null {
  if (!status?.error) return null;
  return status.error.startsWith("cannot listen on ") || status.port === undefined ? status.error : portInUseText(status.port);
}

/** The addresses with the current workspace first; one personal stand-in when there are none. */
export function orderedAddresses(status: McpServerStatus | null | undefined, currentId: string | undefined): McpAddress[] {
  const list = status?.addresses ?? [];
  if (!list.length) {
    const base = status?.url ?? `http://127.0.0.1:${status?.port ?? 7466}/mcp`;
    return [{ workspaceId: "personal", name: "", kind: "personal", url: `${base}/personal`, oauth: false }];
  }
  return [...list.filter((a) => a.workspaceId === currentId), ...list.filter((a) => a.workspaceId !== currentId)];
}

/** The server's name in a client's configuration: "lanx", or "lanx-" and the team's name. */
export function serverName(kind: "personal" | "team", teamName: string, fallbackId: string): string {
  if (kind === "personal") return "lanx";
  const slug = teamName
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  if (slug) return `lanx-${slug}`;
  return `lanx-${fallbackId.toLowerCase().replace(/[^a-z0-9]/g, "").slice(-8)}`;
}

const json = (value: unknown) => JSON.stringify(value, null, 2);

/** The configuration snippet for a client: the team form (authorised on first connect) or the token form. */
export function snippet(client: McpClient, url: string, name: string, token: string | null): string {
  const auth = token === null ? null : `Bearer ${token}`;
  switch (client) {
    case "claude":
      return auth === null ? `claude mcp add --transport http ${name} ${url}` : `claude mcp add --transport http lanx ${url} \\\n  --header "Authorization: ${auth}"`;
    case "cursor":
      return auth === null ? json({ mcpServers: { [name]: { url } } }) : json({ mcpServers: { lanx: { url, headers: { Authorization: auth } } } });
    case "codex":
      return auth === null ? `[mcp_servers.${name}]\nurl = "${url}"` : `[mcp_servers.lanx]\nurl = "${url}"\nhttp_headers = { "Authorization" = "${auth}" }`;
    case "vscode":
      return auth === null ? json({ servers: { [name]: { type: "http", url } } }) : json({ servers: { lanx: { type: "http", url, headers: { Authorization: auth } } } });
  }
}

/** Where a snippet goes; a team address adds that the app authorises on first connect. */
export function placeText(client: McpClient, team: boolean): string {
  const first = localized("；第一次连接时经 Solvance 网站授权，只用于这个工作区", "; on first connect it authorizes through the Solvance website, for this workspace only");
  switch (client) {
    case "claude":
      return team
        ? localized(
            "在终端运行（加 --scope user 对所有项目生效）；第一次连接时浏览器打开 Solvance 网站为这个团队授权，然后在这台电脑上允许一次",
            "Run this in a terminal (add --scope user to use it in every project); on first connect the browser opens the Solvance website to authorize it for this team, then you allow it once on this computer",
          )
        : localized("在终端运行（加 --scope user 对所有项目生效）", "Run this in a terminal (add --scope user to use it in every project)");
    case "cursor":
      return localized("放进 ~/.cursor/mcp.json（全局）或项目里的 .cursor/mcp.json", "Add this to ~/.cursor/mcp.json (global) or to .cursor/mcp.json in your project") + (team ? first : "");
    case "codex":
      return localized("加到 ~/.codex/config.toml", "Add this to ~/.codex/config.toml") + (team ? first : "");
    case "vscode":
      return (
        localized("放进项目里的 .vscode/mcp.json，或者用「MCP: Open User Configuration」加到用户配置", 'Add this to .vscode/mcp.json in your project, or to your user config with "MCP: Open User Configuration"') +
        (team ? first : "")
      );
  }
}

export interface EnvInfo {
  id: string;
  name: string;
  protected?: boolean;
}

export function envNames(ids: readonly string[], envs: readonly EnvInfo[]): string {
  return joinNames(ids.map((id) => envs.find((e) => e.id === id)?.name ?? localized("（另一个工作区的环境）", "(another workspace's environment)")));
}

const upperFirst = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

/** The line under a token: its scope, what its writes need, its expiry and its last use. */
export function tokenDescription(token: McpToken, envs: readonly EnvInfo[], now = Date.now()): string {
  const parts: string[] = [];
  parts.push(token.envIds ? localized("仅 {envs}", "Only {envs}", { envs: envNames(token.envIds, envs) }) : localized("跟随我的权限", "Follows my permissions"));
  if (token.readOnly) parts.push(localized("只读", "Read-only"));
  else if (token.autoApproveWrites) {
    const inScope = token.envIds ? envs.filter((e) => token.envIds!.includes(e.id)) : envs;
    const guarded = inScope.filter((e) => e.protected).map((e) => e.name);
    parts.push(
      guarded.length
        ? localized("{envs} 写入逐条审批，其余环境写入不再询问", "Writes to {envs} need approval, others go through without asking", { envs: joinNames(guarded) })
        : localized("写入不再询问", "Writes go through without asking"),
    );
  } else parts.push(localized("写入逐条审批", "Every write needs approval"));
  if (token.expiresAt) parts.push(upperFirst(formatExpiry(token.expiresAt, "expires", now)));
  parts.push(token.lastUsedAt ? localized("最近使用 {when}", "Last used {when}", { when: formatLastSeen(token.lastUsedAt, now) }) : localized("还没用过", "Never used"));
  return parts.join(" · ");
}

/** The line under a grant: its state, scope, read-only mark and last use. */
export function grantLine(grant: McpGrant, envs: readonly EnvInfo[], now = Date.now()): string {
  const parts = [grant.state === "allowed" ? localized("已允许", "Allowed") : localized("已拒绝", "Denied")];
  if (grant.envIds) parts.push(localized("仅 {envs}", "Only {envs}", { envs: envNames(grant.envIds, envs) }));
  if (grant.readOnly) parts.push(localized("只读", "Read-only"));
  parts.push(grant.lastUsedAt ? localized("最近使用 {when}", "Last used {when}", { when: formatLastSeen(grant.lastUsedAt, now) }) : localized("还没用过", "Never used"));
  return parts.join(" · ");
}

/**
 * Where the connected apps of a workspace are, named as the settings navigation heads that
 * workspace's group: a team's name, Personal, or the signed-out computer.
 */
export function connectedAppsPath(space: { teamName: string | null; signedIn: boolean }): string {
  const group = scopeHeading("team", { ...space, formerTeam: false, computerName: null, onTablet: false });
  return localized("设置 → {group} → 连接的应用", "Settings → {group} → Connected apps", { group });
}

/**
 * The four example lines of the lanx block, for a connection's "env/name" target. The SQL lines
 * read the catalogue that PostgreSQL, MySQL and MariaDB all have, with names of their own, so they
 * answer on whichever connection the target names.
 */
export function lanxExample(target: string, db: string | null, sql: boolean): string {
  const describe = `lanx describe ${target}${db ? ` -d ${db}` : ""}`;
  if (sql)
    return [
      "lanx ls",
      describe,
      `lanx query ${target} "SELECT table_schema AS place, table_name AS name FROM information_schema.tables" --format csv -o tables.csv --limit 10000`,
      `lanx query ${target} "SELECT table_schema AS place, COUNT(*) AS n FROM information_schema.tables GROUP BY table_schema" --jq '.[] | .place'`,
    ].join("\n");
  return ["lanx ls", describe, `lanx query ${target} '…' --format jsonl -o out.jsonl`, `lanx query ${target} '…' --jq '.[0]'`].join("\n");
}
