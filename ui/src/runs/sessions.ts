// The page-wide cache of connection sessions: open state, databases and server info per
// connection, object lists and completion tables per (connection, database), and the live states
// of connections and tunnels. Events and tree changes decide when it is dropped.

import { useEffect } from "react";
import { onCoreEvent, rpcCall } from "../client";
import { appStore } from "../state/appStore";
import { smallStore } from "../state/smallStore";
import type { Tree } from "../state/types";

export interface ServerInfo {
  kind?: string;
  version?: { major?: number; minor?: number } | string | null;
  viaTunnel?: string | null;
  account?: "read" | "write";
  tls?: { encrypted?: boolean; verified?: string | boolean | null; fingerprint?: string | null };
  caps?: { explain?: boolean; routines?: boolean; triggers?: boolean; [key: string]: unknown };
}

export interface SessionError {
  code: string;
  message: string;
  data?: unknown;
}

export interface Session {
  state: "connecting" | "open" | "error" | "idle";
  databases: string[];
  info?: ServerInfo | null;
  error?: SessionError | null;
}

export interface LiveEntry {
  state: string;
  error?: SessionError | null;
}

export interface LiveStates {
  conns: Record<string, LiveEntry>;
  tunnels: Record<string, LiveEntry>;
}

export const sessions = smallStore<Record<string, Session>>({});
export const liveStates = smallStore<LiveStates>({ conns: {}, tunnels: {} });

const opening = new Map<string, Promise<Session>>();
const objectCache = new Map<string, Promise<unknown>>();
const completionCache = new Map<string, Promise<Record<string, string[]>>>();

export const cacheKey = (connId: string, db: string | null | undefined) => `${connId}|${db ?? ""}`;

function setSession(connId: string, session: Session | null): void {
  sessions.set((all) => {
    const next = { ...all };
    if (session) next[connId] = session;
    else delete next[connId];
    return next;
  });
}

/** The error of a live state as the core sends it: its error record {code, message, data}. */
export function liveError(error: unknown): SessionError | null {
  if (typeof error !== "object" || error === null) return null;
  const e = error as { code?: unknown; message?: unknown; data?: unknown };
  const out: SessionError = { code: typeof e.code === "string" ? e.code : "connect", message: typeof e.message === "string" ? e.message : "" };
  if (e.data !== undefined && e.data !== null) out.data = e.data;
  return out;
}

function asSessionError(error: unknown): SessionError {
  const e = (error ?? {}) as { code?: unknown; message?: unknown; data?: unknown };
  const out: SessionError = { code: typeof e.code === "string" ? e.code : "internal", message: typeof e.message === "string" ? e.message : String(error) };
  if (e.data !== undefined) out.data = e.data;
  return out;
}

export function openSession(connId: string, force = false): Promise<Session> {
  const known = sessions.get()[connId];
  if (!force) {
    const pending = opening.get(connId);
    if (pending && known && (known.state === "open" || known.state === "connecting")) return pending;
    if (known?.state === "open") return Promise.resolve(known);
  }
  setSession(connId, { state: "connecting", databases: known?.databases ?? [], info: known?.info ?? null, error: null });
  const request = rpcCall<{ info: ServerInfo; databases: string[] }>("conn.open", { connId }).then(
    (answer) => {
      const session: Session = { state: "open", databases: answer?.databases ?? [], info: answer?.info ?? null, error: null };
      if (opening.get(connId) === request) setSession(connId, session);
      return session;
    },
    (error: unknown) => {
      const session: Session = { state: "error", databases: [], info: null, error: asSessionError(error) };
      if (opening.get(connId) === request) setSession(connId, session);
      return session;
    },
  );
  opening.set(connId, request);
  void request.finally(() => {
    if (opening.get(connId) === request) opening.delete(connId);
  });
  return request;
}

function dropSession(connId: string): void {
  opening.delete(connId);
  setSession(connId, null);
  invalidate(connId);
}

export function reconnectSession(connId: string): Promise<Session> {
  dropSession(connId);
  return rpcCall("conn.close", { connId })
    .catch(() => undefined)
    .then(() => openSession(connId, true));
}

export async function closeSession(connId: string): Promise<void> {
  await rpcCall("conn.close", { connId }).catch(() => undefined);
  dropSession(connId);
}

/** The connection's session; a use without one (or after it closed) starts its opening. */
export function useSession(connId: string): Session {
  const all = sessions.use();
  const session = all[connId];
  const needsOpen = session === undefined || session.state === "idle";
  useEffect(() => {
    const now = sessions.get()[connId];
    if (!now || now.state === "idle") void openSession(connId);
  }, [connId, needsOpen]);
  return session ?? { state: "connecting", databases: [] };
}

function cached<T>(cache: Map<string, Promise<T>>, key: string, force: boolean, load: () => Promise<T>): Promise<T> {
  const held = cache.get(key);
  if (held && !force) return held;
  const request = load();
  cache.set(key, request);
  request.catch(() => {
    if (cache.get(key) === request) cache.delete(key);
  });
  return request;
}

export function objectList<T = unknown>(connId: string, db: string | null, force = false): Promise<T> {
  return cached(objectCache, cacheKey(connId, db), force, () => rpcCall("conn.objects", { connId, db })) as Promise<T>;
}

export function completionTables(connId: string, db: string | null, force = false): Promise<Record<string, string[]>> {
  return cached(completionCache, cacheKey(connId, db), force, () =>
    rpcCall<{ tables?: Record<string, string[]> }>("conn.completions", { connId, db }).then((a) => a?.tables ?? {}),
  );
}

export function invalidate(connId: string, db?: string | null): void {
  for (const cache of [objectCache, completionCache] as Map<string, unknown>[]) {
    if (db !== undefined) cache.delete(cacheKey(connId, db));
    else for (const key of [...cache.keys()]) if (key.startsWith(`${connId}|`)) cache.delete(key);
  }
}

export async function refreshDatabases(connId: string): Promise<void> {
  if (sessions.get()[connId]?.state !== "open") return;
  try {
    const answer = await rpcCall<{ info: ServerInfo; databases: string[] }>("conn.open", { connId });
    const now = sessions.get()[connId];
    if (now?.state === "open") setSession(connId, { ...now, info: answer?.info ?? now.info, databases: answer?.databases ?? now.databases });
  } catch {
    // the old list stays until the next open
  }
}

/** What of a tree's connections decides how a session opens; a change drops every session. */
export function treeFingerprint(tree: Tree | null): string {
  const parts: unknown[] = [];
  for (const env of tree?.envs ?? [])
    for (const c of env.connections) parts.push([c.id, c.host, c.port, c.tunnelId, c.tls, c.readUser, c.writeUser, c.pinnedCert, env.access]);
  return JSON.stringify(parts);
}

function applyLive(group: "conns" | "tunnels", id: string, state: string, error: SessionError | null): void {
  liveStates.set((old) => {
    const entries = { ...old[group] };
    if (state === "closed") delete entries[id];
    else entries[id] = { state, error };
    return { ...old, [group]: entries };
  });
}

/** The live states of conn.live, with their errors read as the events' are. */
function liveMap(entries: Record<string, { state?: unknown; error?: unknown }> | undefined): Record<string, LiveEntry> {
  const out: Record<string, LiveEntry> = {};
  for (const [id, entry] of Object.entries(entries ?? {})) if (typeof entry?.state === "string") out[id] = { state: entry.state, error: liveError(entry.error) };
  return out;
}

function onConnEvent(payload: unknown): void {
  const { connId, state, error: raw } = (payload ?? {}) as { connId?: string; state?: string; error?: unknown };
  if (!connId || !state) return;
  const error = liveError(raw);
  applyLive("conns", connId, state, error);
  const session = sessions.get()[connId];
  if (!session) return;
  if (state === "closed") {
    invalidate(connId);
    setSession(connId, { ...session, state: "idle" });
  } else if (state === "error") setSession(connId, { ...session, state: "error", error: error ?? session.error });
}

let started = false;

/** Loads the live states once and follows the events that change sessions; started by the shell. */
export function startSessionEvents(): void {
  if (started) return;
  started = true;
  type LiveAnswer = Record<string, { state?: unknown; error?: unknown }>;
  rpcCall<LiveAnswer | { conns?: LiveAnswer; tunnels?: LiveAnswer }>("conn.live").then(
    (answer) => {
      const a = (answer ?? {}) as { conns?: LiveAnswer; tunnels?: LiveAnswer };
      if (a.conns || a.tunnels) liveStates.set({ conns: liveMap(a.conns), tunnels: liveMap(a.tunnels) });
      else liveStates.set({ conns: liveMap(answer as LiveAnswer), tunnels: {} });
    },
    () => undefined,
  );
  onCoreEvent("conn", onConnEvent);
  onCoreEvent("tunnel", (payload) => {
    const { tunnelId, state, error } = (payload ?? {}) as { tunnelId?: string; state?: string; error?: unknown };
    if (tunnelId && state) applyLive("tunnels", tunnelId, state, liveError(error));
  });
  let print: string | null = null;
  const follow = () => {
    const next = treeFingerprint(appStore.get().tree);
    if (print !== null && next !== print) {
      for (const id of Object.keys(sessions.get())) dropSession(id);
      objectCache.clear();
      completionCache.clear();
    }
    if (appStore.get().tree) print = next;
  };
  follow();
  appStore.sub(follow);
}

export function useLiveStates(): LiveStates {
  return liveStates.use();
}

/** For tests: forget every session, cache and subscription. */
export function resetSessionsForTests(): void {
  opening.clear();
  objectCache.clear();
  completionCache.clear();
  sessions.set({});
  liveStates.set({ conns: {}, tunnels: {} });
  started = false;
}
