// Decisions signed on a tablet before they go to the computer. An approval is signed only when
// the computer's record of it matches what this screen shows: the same id, environment, expiry
// and statement (by its SHA-256), so a changed statement is never signed.

import { CallError } from "./errors";
import { localized } from "../i18n/lang";
import { offline, remoteConnection } from "./remote";

export const APPROVAL_SIGN_KIND = "lanternix.approval";

export interface SignRecord {
  kind?: unknown;
  id?: unknown;
  extra?: { env?: unknown; expiresAt?: unknown; sqlHash?: unknown; [key: string]: unknown } | null;
}

export interface SignableApproval {
  id: string;
  statement: string;
  expiresAt?: unknown;
  envId?: string | null;
  environment?: { id?: string | null } | null;
  sign?: SignRecord | null;
}

/** Lower-case hexadecimal SHA-256 of the text's UTF-8 bytes. */
export async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

/** Why the computer's record does not match the approval on screen, or null when it does. */
export async function signMismatch(approval: SignableApproval): Promise<string | null> {
  const sign = approval.sign!;
  const envId = approval.environment?.id ?? approval.envId ?? null;
  if (sign.kind !== APPROVAL_SIGN_KIND) return "kind";
  if (sign.id !== approval.id) return "id";
  if (!sign.extra || envId === null || sign.extra.env !== envId) return "env";
  if (sign.extra.expiresAt !== approval.expiresAt) return "expiresAt";
  if (sign.extra.sqlHash !== (await sha256Hex(approval.statement))) return "sqlHash";
  return null;
}

const cannotSign = () => new CallError("unavailable", localized("这台平板还不能签名", "This tablet can't sign yet"));

/** The signed decision text for an answer given on this tablet. */
export async function signApproval(approval: SignableApproval, decision: "allow" | "deny"): Promise<string> {
  const connection = remoteConnection();
  if (!connection) throw offline();
  if (!approval.sign || typeof approval.sign !== "object")
    throw new CallError("unavailable", localized("电脑上的 Lanternix 太旧了：先更新它，再从平板审批", "Lanternix on the computer is too old to take answers from a tablet: update it first"));
  if (await signMismatch(approval)) throw new CallError("mismatch", localized("这条审批和要签名的内容对不上，没有签名", "This approval doesn't match what would be signed, so nothing was signed"));
  if (!connection.signDecision) throw cannotSign();
  return connection.signDecision({ kind: APPROVAL_SIGN_KIND, id: approval.id, decision, extra: approval.sign.extra ?? null });
}

export const SHARE_SIGN_KIND = "lanternix.share";

/** The signed consent for sharing a connection from this tablet; `extra` is the signed form. */
export async function signShare(connId: string, extra: unknown): Promise<string> {
  const connection = remoteConnection();
  if (!connection) throw offline();
  if (!connection.signDecision) throw cannotSign();
  return connection.signDecision({ kind: SHARE_SIGN_KIND, id: connId, decision: "allow", extra });
}
