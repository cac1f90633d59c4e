// Signed decisions: the person's consent, given on the tablet, to something the computer does
// only with it (answering a write approval, sharing a connection, removing a screen). The
// decision is signed with this screen's own ECDSA P-256 key, whose public half the computer
// pinned when the screen registered; the computer checks the signature, what the decision names,
// its lifetime and that its nonce was never used before.
//
// Token: the decision prefix, the decision as base64url JSON, ".", the 64-byte r ‖ s signature
// as base64url. The signature covers the text before the second dot exactly as sent.

import { CallError } from "../errors";
import { b64url } from "./bytes";
import { LABELS } from "./labels";
import { randomBytes, subtle } from "./webcrypto";

/** The longest lifetime the computer accepts is ten minutes; a tablet asks for less. */
export const DECISION_LIFETIME_MS = 5 * 60 * 1000;

const SIGNING = { name: "ECDSA", namedCurve: "P-256" } as const;
const SIGNATURE = { name: "ECDSA", hash: "SHA-256" } as const;

export interface DecisionRequest {
  kind: string; // "lanternix.approval", "lanternix.share", "remote.revoke"
  id: string; // what is decided about: the approval, the connection, the screen
  decision: string; // "allow" or "deny"
  extra?: Record<string, unknown> | null; // the details the computer checks, copied as given
}

/** Who signs, and for which computer. */
export interface DecisionContext {
  host: string; // the computer's host id, empty when it has none
  product: string;
  screen: string; // this screen's id
}

export interface Decision extends DecisionContext {
  v: 1;
  kind: string;
  id: string;
  decision: string;
  issuedAt: number;
  expiresAt: number;
  nonce: string;
  extra: Record<string, unknown> | null;
}

/** A new signing key for this screen: the private half never leaves the platform. */
export async function newSigningKey(): Promise<CryptoKeyPair> {
  return (await subtle().generateKey(SIGNING, false, ["sign", "verify"])) as CryptoKeyPair;
}

/** The text the computer pins: base64url of the uncompressed public point. */
export async function signingKeyText(key: CryptoKey): Promise<string> {
  return b64url(new Uint8Array(await subtle().exportKey("raw", key)));
}

/** The decision as it is signed, with a fresh nonce and a lifetime from `now`. */
export function makeDecision(request: DecisionRequest, context: DecisionContext, now = Date.now()): Decision {
  // Members in the order the computer documents for the record; it reads them in any order.
  return {
    v: 1,
    product: context.product,
    host: context.host,
    screen: context.screen,
    kind: request.kind,
    id: request.id,
    decision: request.decision,
    issuedAt: now,
    expiresAt: now + DECISION_LIFETIME_MS,
    nonce: b64url(randomBytes(16)),
    extra: request.extra ?? null,
  };
}

/** Signs over SHA-256 of the bytes, answering the 64 bytes r ‖ s. */
export type Signer = (bytes: Uint8Array) => Promise<Uint8Array>;

const DECISION_KIND = /^[a-z0-9][a-z0-9._-]{0,63}$/;

/** Refuses, before anything is signed, a decision the computer could never take. */
export function checkDecision(request: DecisionRequest): void {
  if (!DECISION_KIND.test(request.kind)) throw new CallError("malformed", "bad kind");
  if (typeof request.id !== "string" || request.id.length < 1 || request.id.length > 200) throw new CallError("malformed", "bad id");
  if (typeof request.decision !== "string" || request.decision.length < 1 || request.decision.length > 64)
    throw new CallError("malformed", "bad decision");
}

export async function signDecisionWith(sign: Signer, decision: Decision): Promise<string> {
  const signed = LABELS.decisionPrefix + b64url(new TextEncoder().encode(JSON.stringify(decision)));
  return `${signed}.${b64url(await sign(new TextEncoder().encode(signed)))}`;
}

export async function signDecision(key: CryptoKey, decision: Decision): Promise<string> {
  // WebCrypto's ECDSA signature already is the fixed r ‖ s form the computer reads.
  return signDecisionWith(async (bytes) => new Uint8Array(await subtle().sign(SIGNATURE, key, bytes as BufferSource)), decision);
}
