// The shapes of the application state the screens read: "app.state" and "tree.get" answers.

export interface Prefs {
  theme: string;
  lang: string;
  accent: unknown;
  autoLimit: { on: boolean; rows: number };
  agentOpen: boolean;
  sidebarCollapsed: boolean;
  model: unknown;
  fastModel: string;
  claudePath: string | null;
  mcpPort: number;
  mcpEnabled: boolean;
  confirmWritesInTest: boolean;
  agentShell: boolean;
  toolsPrompted: boolean;
  [key: string]: unknown;
}

export interface WorkspaceSummary {
  id: string;
  name: string;
  kind: "personal" | "team";
  isAdmin?: boolean;
  canExport?: boolean;
  auditOn?: boolean;
  role?: string;
  memberCount?: number;
  teamId?: string | null;
  teamName?: string | null;
  /** This computer's removals whose keys have not turned yet (team workspaces). */
  unfinishedRemovals?: { memberId: string; name: string }[];
  [key: string]: unknown;
}

export interface McpStatus {
  running?: boolean;
  enabled?: boolean;
  port?: number;
  error?: string | null;
  url?: string;
}

export interface AppState {
  version?: string;
  platform?: string;
  account?: { signedIn?: boolean; name?: string; email?: string; [key: string]: unknown } | null;
  workspace?: WorkspaceSummary;
  mcp?: McpStatus;
  prefs: Prefs;
  claude?: unknown;
  remote?: boolean;
  [key: string]: unknown;
}

export type EngineKind = "mysql" | "postgres" | "redis" | "mongo" | "elastic";

export interface ConnNode {
  id: string;
  name: string;
  kind: EngineKind;
  host?: string;
  port?: number;
  database?: string | null;
  tunnelId?: string | null;
  tls?: unknown;
  readUser?: string | null;
  writeUser?: string | null;
  softReadOnly?: boolean;
  access?: "write" | "read" | "none";
  options?: { defaultIndex?: string | null; [key: string]: unknown };
  pinnedCert?: string | null;
  /** The pin this computer holds for the connection in its own pin table, if any. */
  heldPin?: string | null;
  mine?: boolean;
  owner?: { name?: string } | null;
  hasReadPassword?: boolean;
  hasWritePassword?: boolean;
  hasEsApiKey?: boolean;
  [key: string]: unknown;
}

export interface TunnelNode {
  id: string;
  name: string;
  host?: string;
  port?: number;
  user?: string;
  mine?: boolean;
  owner?: { name?: string } | null;
  [key: string]: unknown;
}

export interface EnvNode {
  id: string;
  name: string;
  protected?: boolean;
  requireTls?: boolean;
  access: "write" | "read" | "none";
  aiPolicy?: "full" | "schema" | "off";
  connections: ConnNode[];
  tunnels: TunnelNode[];
  [key: string]: unknown;
}

export interface Tree {
  workspace: WorkspaceSummary;
  envs: EnvNode[];
  [key: string]: unknown;
}
