// The connection editor's form: engine kinds and their defaults, the record sent to the core,
// the secrets that changed, and the validation texts.

import { localized } from "../i18n/lang";
import { secretToSend, type SecretState } from "../kit";
import type { ConnNode, EngineKind, EnvNode } from "../state/types";

export interface KindInfo {
  value: EngineKind;
  label: string;
  port: string;
  dbLabel: [string, string];
  dbPlaceholder: [string, string];
}

export const KINDS: KindInfo[] = [
  { value: "mysql", label: "MySQL", port: "3306", dbLabel: ["默认库", "Default database"], dbPlaceholder: ["shop（可留空）", "shop (optional)"] },
  { value: "postgres", label: "PostgreSQL", port: "5432", dbLabel: ["数据库", "Database"], dbPlaceholder: ["postgres", "postgres"] },
  { value: "redis", label: "Redis", port: "6379", dbLabel: ["DB 号", "DB number"], dbPlaceholder: ["0", "0"] },
  { value: "mongo", label: "MongoDB", port: "27017", dbLabel: ["默认库", "Default database"], dbPlaceholder: ["admin（可留空）", "admin (optional)"] },
  { value: "elastic", label: "Elasticsearch", port: "9200", dbLabel: ["默认索引", "Default index"], dbPlaceholder: ["logs-*（可留空）", "logs-* (optional)"] },
];

export const kindInfo = (kind: string) => KINDS.find((k) => k.value === kind) ?? KINDS[0]!;

export type TlsMode = "prefer" | "require" | "disable";

export interface ConnForm {
  name: string;
  kind: EngineKind;
  host: string;
  port: string;
  database: string;
  tunnelId: string;
  tls: TlsMode;
  options: Record<string, unknown>;
  readUser: string;
  writeUser: string;
  pinnedCert: string | null;
}

export interface ConnSecrets {
  readPassword: SecretState;
  writePassword: SecretState;
  esApiKey: SecretState;
}

export const UNCHANGED: SecretState = { kind: "unchanged" };
export const NEW_TUNNEL = "__new";

export function newConnForm(env: Pick<EnvNode, "requireTls">): ConnForm {
  return { name: "", kind: "mysql", host: "", port: "3306", database: "", tunnelId: "", tls: env.requireTls ? "require" : "prefer", options: {}, readUser: "", writeUser: "", pinnedCert: null };
}

function tlsOf(conn: ConnNode): TlsMode {
  const tls = conn.tls as { mode?: string } | string | null | undefined;
  const mode = typeof tls === "string" ? tls : tls?.mode;
  return mode === "require" || mode === "disable" ? mode : "prefer";
}

export function formFromNode(conn: ConnNode): ConnForm {
  return {
    name: conn.name,
    kind: conn.kind,
    host: conn.host ?? "",
    port: conn.port == null ? "" : String(conn.port),
    database: conn.database ?? "",
    tunnelId: conn.tunnelId ?? "",
    tls: tlsOf(conn),
    options: { ...(conn.options ?? {}) },
    readUser: conn.readUser ?? "",
    writeUser: conn.writeUser ?? "",
    pinnedCert: (conn.pinnedCert as string | null | undefined) ?? null,
  };
}

export function changeKind(form: ConnForm, kind: EngineKind): ConnForm {
  const oldDefault = kindInfo(form.kind).port;
  const port = form.port === "" || form.port === oldDefault ? kindInfo(kind).port : form.port;
  const options = kind === "elastic" ? { scheme: "https" } : kind === "mongo" ? { authSource: "admin" } : {};
  return { ...form, kind, port, options };
}

export const portDigits = (text: string) => text.replace(/\D/g, "").slice(0, 5);

export function validPort(text: string): boolean {
  if (!/^\d+$/.test(text)) return false;
  const n = Number(text);
  return n >= 1 && n <= 65535;
}

/** The word for the computer that keeps the configuration, from the platform the core runs on. */
export const deviceWord = (platform: string | null | undefined) => ((platform ?? "mac") === "mac" ? "Mac" : localized("电脑", "computer"));

/** The editor's notion of a local host: loopback names and addresses, Docker's host name. */
export function editorLocalHost(host: string): boolean {
  const h = host.trim().toLowerCase();
  return h.startsWith("localhost") || h.startsWith("127.") || h === "::1" || h === "0.0.0.0" || h === "host.docker.internal";
}

/** A host name under MongoDB's hosted-cluster domain that is not a private-link address. */
export function looksLikeAtlas(host: string): boolean {
  const h = host.trim().toLowerCase();
  return /\.mongodb\.net$/.test(h) && !/^pl-\d+-/.test(h);
}

export function typeHost(form: ConnForm, host: string): ConnForm {
  const next = { ...form, host };
  if (form.kind === "mongo" && !form.options.srv && looksLikeAtlas(host)) {
    next.options = { ...form.options, srv: true };
    if (form.tls === "disable") next.tls = "prefer";
  }
  return next;
}

export const usesSrv = (form: ConnForm) => form.kind === "mongo" && form.options.srv === true;

const orNull = (text: string) => (text.trim() === "" ? null : text.trim());

export interface RecordContext {
  id?: string | null;
  envId: string;
  /** The saved connection's kind and options; none for a new connection. */
  savedKind?: EngineKind;
  savedOptions: Record<string, unknown>;
  pendingCert: string | null;
  /** The tunnel id to send: a saved tunnel's id; null for direct or a tunnel not saved yet. */
  tunnelId: string | null;
  /** This computer's own pin of the saved connection, which the body may not carry. */
  heldPin?: string | null;
}

const SHEET_OPTIONS: Partial<Record<EngineKind, string[]>> = {
  mongo: ["authSource", "srv", "replicaSet", "directConnection"],
  elastic: ["scheme", "defaultIndex"],
};

/** The options the sheet edits, as the connection will use them: its blank fields filled in. */
function sheetOptions(kind: EngineKind, options: Record<string, unknown>): Record<string, unknown> {
  if (kind === "mongo") {
    const authSource = String(options.authSource ?? "").trim() || "admin";
    if (options.srv === true) return { authSource, srv: true };
    return { authSource, replicaSet: String(options.replicaSet ?? "").trim(), directConnection: options.directConnection === true };
  }
  if (kind === "elastic") {
    const index = String(options.defaultIndex ?? "").trim();
    return { scheme: options.scheme === "http" ? "http" : "https", ...(index ? { defaultIndex: index } : {}) };
  }
  return {};
}

/**
 * The options to send: the saved ones exactly as stored unless the person changed one the sheet
 * edits, so that a save says only what was done (an older record lacks fields the sheet fills in).
 */
function recordOptions(form: ConnForm, ctx: RecordContext): Record<string, unknown> {
  const wanted = sheetOptions(form.kind, form.options);
  if (ctx.savedKind === form.kind && JSON.stringify(wanted) === JSON.stringify(sheetOptions(form.kind, ctx.savedOptions))) return { ...ctx.savedOptions };
  const options: Record<string, unknown> = { ...ctx.savedOptions };
  for (const key of SHEET_OPTIONS[form.kind] ?? []) delete options[key];
  return { ...options, ...wanted };
}

/**
 * The pin to send: none when the connection keeps the pin only this computer holds (the request
 * then leaves it as it is, rather than copying it into the saved body).
 */
function recordPin(form: ConnForm, ctx: RecordContext): { pinnedCert?: string | null } {
  const pin = ctx.pendingCert ?? form.pinnedCert;
  return ctx.heldPin && pin === ctx.heldPin ? {} : { pinnedCert: pin };
}

export function connRecord(form: ConnForm, ctx: RecordContext): Record<string, unknown> {
  const options = recordOptions(form, ctx);
  const record: Record<string, unknown> = {
    envId: ctx.envId,
    name: form.name.trim(),
    kind: form.kind,
    host: form.host.trim(),
    port: Number(form.port),
    database: form.kind === "elastic" ? null : orNull(form.database),
    tunnelId: ctx.tunnelId,
    tls: form.tls,
    readUser: orNull(form.readUser),
    writeUser: orNull(form.writeUser),
    ...recordPin(form, ctx),
    options,
  };
  return ctx.id ? { id: ctx.id, ...record } : record;
}

export function connSecrets(kind: string, s: ConnSecrets): Record<string, string> {
  const out: Record<string, string> = {};
  const add = (name: string, state: SecretState) => {
    const value = secretToSend(state);
    if (value !== undefined) out[name] = value;
  };
  add("readPassword", s.readPassword);
  add("writePassword", s.writePassword);
  if (kind === "elastic") add("esApiKey", s.esApiKey);
  return out;
}

export function validateConn(form: ConnForm, env: EnvNode, selfId: string | null): string | null {
  const name = form.name.trim();
  if (!name) return localized("给连接起个名字", "Give the connection a name");
  if (env.connections.some((c) => c.id !== selfId && c.name.trim() === name)) return localized("{env} 里已经有叫 {n} 的连接了", "{env} already has a connection called {n}", { env: env.name, n: name });
  if (!form.host.trim()) return localized("地址不能为空", "Enter a host");
  if (!usesSrv(form) && !validPort(form.port)) return localized("端口要在 1–65535 之间", "The port must be between 1 and 65535");
  if (form.kind === "redis" && form.database.trim() && !/^\d+$/.test(form.database.trim())) return localized("Redis 的 DB 号是数字（0–15）", "The Redis DB number must be a number (0–15)");
  if (env.requireTls && form.tls !== "require") return localized("{env} 要求 TLS：把 TLS 改成「要求」", '{env} requires TLS: set TLS to "Require"', { env: env.name });
  return null;
}

/** Where an edit sends a saved connection's stored secrets: its server, the way there, what is trusted there and its accounts. */
const connTarget = (f: ConnForm) => JSON.stringify([f.kind, f.host.trim(), f.port.trim(), f.tunnelId, f.tls, f.pinnedCert, sheetOptions(f.kind, f.options), f.readUser.trim(), f.writeUser.trim()]);

/**
 * Whether an edit of the saved connection `node` points it elsewhere while a stored secret stays
 * behind untouched: a tablet must enter each again (or clear it) with such a change. A read
 * password copied from the read-write account goes with that account.
 */
export function leavesStoredSecret(node: ConnNode | null, saved: ConnForm, edited: ConnForm, secrets: ConnSecrets): boolean {
  if (!node || connTarget(saved) === connTarget(edited)) return false;
  const kept = (stored: boolean | undefined, state: SecretState) => stored === true && state.kind === "unchanged";
  return (kept(node.hasReadPassword, secrets.readPassword) && node.softReadOnly !== true) || kept(node.hasWritePassword, secrets.writePassword) || kept(node.hasEsApiKey, secrets.esApiKey);
}

/**
 * Whether a save sets the connection's pin other than the computer trusts for it: a pin of its
 * own that the saved connection did not carry, or, where this computer holds the pin, any other
 * (none included). That is a trust decision, made at the computer.
 */
export function changesTrustedPin(saved: ConnForm, pin: string | null, heldPin: string | null | undefined): boolean {
  return heldPin ? pin !== heldPin : pin !== null && pin !== saved.pinnedCert;
}

/** The account the footer's Test button uses. */
export function footerSlot(form: ConnForm): "read" | "write" {
  return form.readUser.trim() || !form.writeUser.trim() ? "read" : "write";
}

/** A new connection sheet in which only a tunnel was filled in. */
export function onlyTunnelFilled(form: ConnForm, secrets: ConnSecrets): boolean {
  const untouched = (s: SecretState) => s.kind === "unchanged";
  return !form.name.trim() && !form.host.trim() && !form.readUser.trim() && !form.writeUser.trim() && untouched(secrets.readPassword) && untouched(secrets.writePassword) && untouched(secrets.esApiKey);
}
