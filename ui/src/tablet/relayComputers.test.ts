// The relay side as the tablet screens see it: a listed computer's row, and device keys the
// channel can use.
import { describe, expect, it } from "vitest";
import type { ListedComputer } from "../client/remote/computers";
import type { DeviceIdentity } from "./deviceIdentity";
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

describe("the tablet's computer rows", () => {
  it("name a computer by its pin, else by its fingerprint", () => {
    const cases: [Partial<ListedComputer>, object][] = [
      [{}, { id: "h1", name: "Lanternix · 4821 0937 5512", platform: null, online: true, paired: false, keyChanged: false, fingerprint: "4821 0937 5512", lastSeenAt: null }],
      [{ name: "Studio Mac", platform: "mac", paired: true, online: false, lastSeen: "2026-12-17T10:00:00Z" }, { name: "Studio Mac", platform: "mac", paired: true, online: false, lastSeenAt: "2026-12-17T10:00:00Z" }],
      [{ paired: true, keyChanged: true }, { name: "Lanternix · 4821 0937 5512", keyChanged: true }],
    ];
    for (const [given, want] of cases) expect(computerEntry(listed(given))).toMatchObject(want);
  });

  it("open channels only with an agreement key held in the browser", async () => {
    const browserAgreement = { publicKey: new Uint8Array(65), privateKey: {} as CryptoKey };
    const device = { id: "kT", name: "iPad", platform: "ios", signingPublic: new Uint8Array(65), sign: async () => new Uint8Array(64) } as unknown as DeviceIdentity;
    expect(screenIdentity({ ...device, browserAgreement })).toMatchObject({ id: "kT", name: "iPad", platform: "ios", agreement: browserAgreement });
    expect(() => screenIdentity({ ...device, browserAgreement: null })).toThrow(expect.objectContaining({ code: "unavailable" }));
  });
});
