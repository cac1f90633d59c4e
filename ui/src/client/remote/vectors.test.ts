// The vector file shared with the computer's side: labels, base64url, keys, fingerprints,
// pairing and the handshake.
import { describe, expect, it } from "vitest";
import { agreementKey, type Handshake, hex, unhex, vectors } from "../../testing/linkVectors";
import { b64url, fromB64url } from "./bytes";
import { ChannelCipher, ClientHandshake } from "./channel";
import { fingerprintDigits, fingerprintText, importPublicKey, rawPublicKey, spkiOf } from "./keys";
import { LABELS } from "./labels";
import { pairingCode, pairingCommitment, PairingExchange, pairingProof } from "./pairing";

/** The tablet's cipher of a handshake vector, derived on this side. */
async function tabletCipher(entry: Handshake): Promise<ChannelCipher> {
  const handshake = await ClientHandshake.begin(
    await agreementKey(entry.tabletStatic, entry.tabletStaticPub), fromB64url(entry.hostStaticPub), entry.hostId,
    entry.device, await agreementKey(entry.tabletEphemeral, entry.tabletEphemeralPub), fromB64url(entry.tabletNonce));
  expect(handshake.hello()).toEqual({ op: "hs1", e: entry.tabletEphemeralPub, n: entry.tabletNonce });
  return handshake.finish({ op: "hs2", e: entry.hostEphemeralPub, n: entry.hostNonce });
}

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

  it("derive the computer's pair-ok proof from the tablet's side", async () => {
    for (const entry of vectors.pairings) {
      const tablet = await agreementKey(entry.tabletStatic, entry.tabletPub);
      const transcript = { deviceKey: tablet.publicKey, hostKey: fromB64url(entry.hostPub), m: fromB64url(entry.tabletNonce), n: fromB64url(entry.hostNonce), code: entry.code };
      expect(b64url(await pairingProof(await tablet.agree(transcript.hostKey), transcript))).toBe(entry.proof);
    }
  });
});

describe("the shared handshake vectors", () => {
  it("derive the computer's keys: the tablet's frames seal and the computer's open as the file holds them", async () => {
    for (const entry of vectors.handshakes) {
      const cipher = await tabletCipher(entry);
      for (const frame of entry.frames) {
        if (frame.from === "tablet") expect(hex(await cipher.seal(unhex(frame.plain)))).toBe(frame.frame);
        else expect(hex(await cipher.open(unhex(frame.frame)))).toBe(frame.plain);
      }
    }
  });

  it("refuse a computer nonce of any length but 16", async () => {
    const entry = vectors.handshakes[0];
    const handshake = await ClientHandshake.begin(
      await agreementKey(entry.tabletStatic, entry.tabletStaticPub), fromB64url(entry.hostStaticPub), entry.hostId, entry.device);
    for (const n of [b64url(new Uint8Array(32)), b64url(new Uint8Array(15)), ""]) {
      await expect(handshake.finish({ op: "hs2", e: entry.hostEphemeralPub, n })).rejects.toThrow("bad nonce");
    }
  });

  it("open the computer's frames only in turn", async () => {
    const entry = vectors.handshakes[0];
    const [pong, data] = entry.frames.filter((frame) => frame.from === "host").map((frame) => unhex(frame.frame));
    const cases: [string, Uint8Array[], string][] = [
      ["skipped counter", [data], "out-of-order frame"],
      ["replayed", [pong, pong], "out-of-order frame"],
      ["short", [pong.slice(0, 23)], "short frame"],
      ["tablet's own label", [unhex(entry.frames[0].frame)], "bad tag"],
    ];
    for (const [what, frames, error] of cases) {
      const cipher = await tabletCipher(entry);
      const last = frames.pop() as Uint8Array;
      for (const frame of frames) await cipher.open(frame);
      await expect(cipher.open(last), what).rejects.toThrow(error);
    }
  });
});

describe("PairingExchange", () => {
  const entry = vectors.pairings[0];
  const host = fromB64url(entry.hostPub);
  const tablet = fromB64url(entry.tabletPub);
  const device = () => agreementKey(entry.tabletStatic, entry.tabletPub);

  async function committed(exchange: PairingExchange, n: Uint8Array) {
    const step = await exchange.receive({ op: "pair-commit", pk: entry.hostPub, commit: b64url(await pairingCommitment(host, tablet, n)) });
    return fromB64url(String(step.send?.n));
  }

  it("answers the commitment with its nonce, shows the code after the reveal and takes a proven pair-ok", async () => {
    const exchange = new PairingExchange(await device(), "ios");
    expect(exchange.start()).toEqual({ op: "pair", name: "iPad", platform: "ios", pk: entry.tabletPub });
    const n = fromB64url(entry.hostNonce);
    const m = await committed(exchange, n);
    expect(m.length).toBe(32);
    const shown = await exchange.receive({ op: "pair-reveal", n: entry.hostNonce });
    const code = await pairingCode(tablet, host, m, n);
    expect(shown.code).toBe(code);
    const computer = await agreementKey(entry.hostStatic, entry.hostPub);
    const proof = await pairingProof(await computer.agree(tablet), { deviceKey: tablet, hostKey: host, m, n, code });
    expect(await exchange.receive({ op: "pair-ok", proof: b64url(proof) })).toEqual({ allowed: true });
    expect(exchange.computerKey()).toEqual(host);
  });

  it("never shows a code for a nonce that breaks the commitment, and reads refusals", async () => {
    const exchange = new PairingExchange(await device(), "android");
    await committed(exchange, fromB64url(entry.hostNonce));
    await expect(exchange.receive({ op: "pair-reveal", n: vectors.pairings[1].hostNonce })).rejects.toThrow(
      "The computer could not be verified. Try again.",
    );
    await expect(exchange.receive({ op: "pair-denied", reason: "Bad device key." })).rejects.toThrow("Bad device key.");
    await expect(exchange.receive({ op: "pair-denied" })).rejects.toThrow("The computer did not allow this screen.");
    expect(await exchange.receive({ op: "something-else" })).toEqual({});
  });
});
