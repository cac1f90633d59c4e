// The relay side as the tablet screens see it: a listed computer's row, and device keys the
// channel can use wherever their private halves live.
import { afterEach, describe, expect, it, vi } from "vitest";
import { fromBase64 } from "../client/base64";
import { b64url, fromB64url } from "../client/remote/bytes";
import { ClientHandshake } from "../client/remote/channel";
import type { ListedComputer } from "../client/remote/computers";
import { agreementKey, hex, unhex, vectorPrivateKey, vectors } from "../testing/linkVectors";
import { makeDeviceIdentity } from "./deviceIdentity";
import { computerEntry, screenIdentity } from "./relayComputers";

const listed = (over: Partial<ListedComputer>): ListedComputer => ({
  id: "h1",
  pk: "pk",
  online: true,
  lastSeen: null,
  fingerprint: "4821 0937 5512",
  fingerprintDigits: "482109375512",
  paired: false,
  keyChanged: false,
  name: "",
  platform: "",
  pairing: null,
  ...over,
});

afterEach(() => {
  delete (globalThis as { __LANX_SHELL__?: unknown }).__LANX_SHELL__;
});

describe("the tablet's computer rows", () => {
  it("name a computer by its pin, else by its fingerprint", () => {
    const cases: [Partial<ListedComputer>, object][] = [
      [{}, { id: "h1", name: "Lanternix · 4821 0937 5512", platform: null, online: true, paired: false, keyChanged: false, fingerprint: "4821 0937 5512", lastSeenAt: null }],
      [{ name: "Studio Mac", platform: "mac", paired: true, online: false, lastSeen: "2026-12-17T10:00:00Z" }, { name: "Studio Mac", platform: "mac", paired: true, online: false, lastSeenAt: "2026-12-17T10:00:00Z" }],
      [{ paired: true, keyChanged: true }, { name: "Lanternix · 4821 0937 5512", keyChanged: true }],
    ];
    for (const [given, want] of cases) expect(computerEntry(listed(given))).toMatchObject(want);
  });

  it("open a channel with an agreement key that never leaves the tablet app's key store", async () => {
    // The app's key store holds the vector's tablet key and answers only the shared secret.
    const entry = vectors.handshakes[0];
    const stored = await vectorPrivateKey(entry.tabletStatic, entry.tabletStaticPub);
    const base64 = (bytes: Uint8Array) => btoa(String.fromCharCode(...bytes));
    const signing = await crypto.subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, false, ["sign"]);
    const signingPublic = new Uint8Array(await crypto.subtle.exportKey("raw", signing.publicKey));
    const invoke = vi.fn(async (command: string, args: Record<string, unknown>) => {
      if (command.endsWith("key_status")) return { supported: true, platform: "android" };
      if (command.endsWith("ensure_keys"))
        return { deviceId: entry.device, agreement: { public: base64(fromB64url(entry.tabletStaticPub)), level: "strongbox" }, signing: { public: base64(signingPublic) } };
      if (command.endsWith("ecdh")) {
        const peer = await crypto.subtle.importKey("spki", fromBase64(String(args.peer)) as BufferSource, { name: "ECDH", namedCurve: "P-256" }, false, []);
        return { secret: base64(new Uint8Array(await crypto.subtle.deriveBits({ name: "ECDH", public: peer }, stored, 256))) };
      }
      throw new Error(command);
    });
    (globalThis as { __LANX_SHELL__?: unknown }).__LANX_SHELL__ = { mode: "remote", invoke };
    const device = await makeDeviceIdentity("android", "x", { get: async () => null, put: async () => undefined });
    const screen = screenIdentity(device);
    expect([screen.id, b64url(screen.agreement.publicKey), device.levels.agreement]).toEqual([entry.device, entry.tabletStaticPub, "strongbox"]);

    const handshake = await ClientHandshake.begin(screen.agreement, fromB64url(entry.hostStaticPub), entry.hostId, screen.id,
      await agreementKey(entry.tabletEphemeral, entry.tabletEphemeralPub), fromB64url(entry.tabletNonce));
    const cipher = await handshake.finish({ op: "hs2", e: entry.hostEphemeralPub, n: entry.hostNonce });
    for (const frame of entry.frames) {
      if (frame.from === "tablet") expect(hex(await cipher.seal(unhex(frame.plain)))).toBe(frame.frame);
      else expect(hex(await cipher.open(unhex(frame.frame)))).toBe(frame.plain);
    }
    expect(invoke.mock.calls.filter(([command]) => command.endsWith("ecdh"))).toHaveLength(2);
  });
});
