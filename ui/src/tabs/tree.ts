// Lookups in the workspace tree that tabs and screens share.

import { localized } from "../i18n/lang";
import type { ConnNode, EnvNode, Tree } from "../state/types";

export function findConn(tree: Tree | null | undefined, connId: string): { env: EnvNode; conn: ConnNode } | null {
  for (const env of tree?.envs ?? []) {
    const conn = env.connections.find((c) => c.id === connId);
    if (conn) return { env, conn };
  }
  return null;
}

export function envOf(tree: Tree | null | undefined, envId: string): EnvNode | null {
  return tree?.envs.find((e) => e.id === envId) ?? null;
}

export function tunnelName(env: EnvNode | null | undefined, tunnelId: string | null | undefined): string | null {
  if (!tunnelId) return null;
  return env?.tunnels.find((t) => t.id === tunnelId)?.name ?? null;
}

export function tabLocation(kind: string, db: string | null | undefined, object: string | null | undefined): string {
  if (kind === "redis") return `db ${db || "0"}`;
  if (kind === "elastic") return object || "*";
  return db ?? "";
}

export function deletedConnectionText(): string {
  return localized("已删除的连接", "Deleted connection");
}
