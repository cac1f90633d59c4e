// Decisions signed on the tablet: the token's form, checked with the platform's own verifier,
// and the shared vector an independent signer made, which the computer's tests verify too.
import { describe, expect, it } from "vitest";
import vectorText from "../../../../remote/tests/link_vectors.json?raw";
import { fromB64url } from "./bytes";
import { type Decision, DECISION_LIFETIME_MS, makeDecision, newSigningKey, signDecision, signingKeyText } from "./decisions";
import { importPublicKey } from "./keys";
import { LABELS } from "./labels";

const vectors = JSON.parse(vectorText) as { decisions: { pub: string; decision: Decision; token: string }[] };

async function verifies(token: string, publicKey: Uint8Array): Promise<boolean> {
  const [payload, signature] = token.slice(LABELS.decisionPrefix.length).split(".");
  const key = await importPublicKey(publicKey, "ECDSA");
  const signed = new TextEncoder().encode(LABELS.decisionPrefix + payload);
  return crypto.subtle.verify({ name: "ECDSA", hash: "SHA-256" }, key, fromB64url(signature) as BufferSource, signed);
}

const payloadOf = (token: string) =>
  new TextDecoder().decode(fromB64url(token.slice(LABELS.decisionPrefix.length).split(".")[0]));

describe("signed decisions", () => {
  it("sign the decision exactly as the computer reads it", async () => {
    const keys = await newSigningKey();
    const pinned = fromB64url(await signingKeyText(keys.publicKey));
    expect(pinned.length).toBe(65);
    const extra = { env: "prod", sqlHash: "ab".repeat(32), expiresAt: "2027-01-15T08:10:00Z" };
    const decision = makeDecision(
      { kind: "lanternix.approval", id: "a-1", decision: "allow", extra },
      { host: "h-1", product: "lanternix", screen: "s-1" },
      1_800_000_000_000,
    );
    const token = await signDecision(keys.privateKey, decision);
    expect(token.startsWith(LABELS.decisionPrefix)).toBe(true);
    expect(token.split(".")).toHaveLength(3);
    expect(token).not.toContain("=");
    expect(fromB64url(token.split(".")[2])).toHaveLength(64);
    // The record's text itself, its members in the documented order.
    expect(payloadOf(token)).toBe(JSON.stringify({
      v: 1, product: "lanternix", host: "h-1", screen: "s-1", kind: "lanternix.approval", id: "a-1",
      decision: "allow", issuedAt: 1_800_000_000_000, expiresAt: 1_800_000_000_000 + DECISION_LIFETIME_MS,
      nonce: decision.nonce, extra,
    }));
    expect(await verifies(token, pinned)).toBe(true);
    const other = await newSigningKey();
    expect(await verifies(token, fromB64url(await signingKeyText(other.publicKey)))).toBe(false);
  });

  it("give every decision a nonce of its own and no extra unless asked", () => {
    const context = { host: "", product: "lanternix", screen: "s-1" };
    const one = makeDecision({ kind: "remote.revoke", id: "s-2", decision: "allow" }, context);
    const two = makeDecision({ kind: "remote.revoke", id: "s-2", decision: "allow" }, context);
    expect(one.nonce).not.toBe(two.nonce);
    expect(one.extra).toBeNull();
    expect(one.expiresAt - one.issuedAt).toBeLessThanOrEqual(600_000);
  });

  it("match the shared vector's payload bytes and verify its signature", async () => {
    for (const entry of vectors.decisions) {
      expect(payloadOf(entry.token)).toBe(JSON.stringify(entry.decision));
      expect(await verifies(entry.token, fromB64url(entry.pub))).toBe(true);
    }
  });
});
