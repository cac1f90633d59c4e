// The vector file the computer's side is tested against too (remote/tests/link_vectors.json,
// written by an independent implementation): labels, base64url, keys, fingerprints and pairing.
import { describe, expect, it } from "vitest";
import vectorText from "../../../../remote/tests/link_vectors.json?raw";
import { b64url, fromB64url } from "./bytes";
import { fingerprintDigits, fingerprintText, importPublicKey, rawPublicKey, spkiOf } from "./keys";
import { LABELS } from "./labels";
import { pairingCode, pairingCommitment, PairingExchange } from "./pairing";

interface Vectors {
  labels: Record<string, string>;
  base64url: { text: string; bytes?: string; error?: string; why?: string }[];
  keys: { d: string; pub: string }[];
  badPoints: { why: string; bytes: string }[];
  fingerprints: { pub: string; digits: string }[];
  pairings: { hostPub: string; tabletPub: string; hostNonce: string; tabletNonce: string; commit: string; code: string }[];
}

const vectors = JSON.parse(vectorText) as Vectors;

const hex = (bytes: Uint8Array) => [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");

describe("the shared link vectors", () => {
  it("name the labels this side uses", () => {
    expect(vectors.labels).toEqual(LABELS);
  });

  it("decode and encode base64url", () => {
    for (const entry of vectors.base64url) {
      if (entry.error) {
        expect(() => fromB64url(entry.text), entry.text).toThrow(entry.error);
        continue;
      }
      const bytes = fromB64url(entry.text);
      expect(hex(bytes), entry.text).toBe(entry.bytes);
      if (!entry.why) expect(b64url(bytes)).toBe(entry.text);
    }
  });

  it("import the keys and refuse the bad points", async () => {
    for (const entry of vectors.keys) await importPublicKey(fromB64url(entry.pub));
    for (const entry of vectors.badPoints) {
      await expect(importPublicKey(fromB64url(entry.bytes)), entry.why).rejects.toThrow("bad public key");
    }
  });

  it("give the same fingerprints, also from the SubjectPublicKeyInfo form", async () => {
    expect(vectors.fingerprints.some((entry) => entry.digits.startsWith("0"))).toBe(true);
    for (const entry of vectors.fingerprints) {
      const key = fromB64url(entry.pub);
      expect(await fingerprintDigits([key])).toBe(entry.digits);
      expect(await fingerprintDigits([spkiOf(key)])).toBe(entry.digits);
      expect(fingerprintText(entry.digits)).toBe(`${entry.digits.slice(0, 4)} ${entry.digits.slice(4, 8)} ${entry.digits.slice(8)}`);
    }
    const [a, b] = vectors.fingerprints.map((entry) => fromB64url(entry.pub));
    expect(await fingerprintDigits([a, b])).toBe(await fingerprintDigits([b, a]));
    expect(() => rawPublicKey(new Uint8Array(33))).toThrow("not an uncompressed P-256 public key");
  });

  it("give the same commitments and codes, leading zeros kept", async () => {
    expect(vectors.pairings.some((entry) => entry.code.startsWith("0"))).toBe(true);
    for (const entry of vectors.pairings) {
      const host = fromB64url(entry.hostPub);
      const tablet = fromB64url(entry.tabletPub);
      const n = fromB64url(entry.hostNonce);
      const m = fromB64url(entry.tabletNonce);
      expect(b64url(await pairingCommitment(host, tablet, n))).toBe(entry.commit);
      expect(await pairingCode(tablet, host, m, n)).toBe(entry.code);
    }
  });
});

describe("PairingExchange", () => {
  const entry = vectors.pairings[0];
  const host = fromB64url(entry.hostPub);
  const tablet = fromB64url(entry.tabletPub);

  async function committed(exchange: PairingExchange, n: Uint8Array) {
    const step = await exchange.receive({ op: "pair-commit", pk: entry.hostPub, commit: b64url(await pairingCommitment(host, tablet, n)) });
    return fromB64url(String(step.send?.n));
  }

  it("answers the commitment with its nonce and shows the code after the reveal", async () => {
    const exchange = new PairingExchange(tablet, "ios");
    expect(exchange.start()).toEqual({ op: "pair", name: "iPad", platform: "ios", pk: entry.tabletPub });
    const n = fromB64url(entry.hostNonce);
    const m = await committed(exchange, n);
    expect(m.length).toBe(32);
    const shown = await exchange.receive({ op: "pair-reveal", n: entry.hostNonce });
    expect(shown.code).toBe(await pairingCode(tablet, host, m, n));
    expect(await exchange.receive({ op: "pair-ok" })).toEqual({ allowed: true });
    expect(exchange.computerKey()).toEqual(host);
  });

  it("never shows a code for a nonce that breaks the commitment, and reads refusals", async () => {
    const exchange = new PairingExchange(tablet, "android");
    await committed(exchange, fromB64url(entry.hostNonce));
    await expect(exchange.receive({ op: "pair-reveal", n: vectors.pairings[1].hostNonce })).rejects.toThrow(
      "The computer could not be verified. Try again.",
    );
    await expect(exchange.receive({ op: "pair-denied", reason: "Bad device key." })).rejects.toThrow("Bad device key.");
    await expect(exchange.receive({ op: "pair-denied" })).rejects.toThrow("The computer did not allow this screen.");
    expect(await exchange.receive({ op: "something-else" })).toEqual({});
  });
});
