// The tablet's device identity: browser keys kept and reused, the tablet app's keys when it has a
// key store, and the signature form the key store answers in.
import { afterEach, describe, expect, it, vi } from "vitest";
import { browserKeys, derToRaw, deviceName, identityFingerprint, keptIdentity, makeDeviceIdentity, type BrowserKeys, type KeyStore } from "./deviceIdentity";

function memoryStore(): KeyStore & { puts: number } {
  let kept: BrowserKeys | null = null;
  const store = {
    puts: 0,
    get: async () => kept,
    put: async (keys: BrowserKeys) => {
      store.puts += 1;
      kept = keys;
    },
  };
  return store;
}

const hex = (text: string) => Uint8Array.from(text.match(/../g)!.map((h) => parseInt(h, 16)));
const toHex = (bytes: Uint8Array) => [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");

afterEach(() => {
  delete (globalThis as { __LANX_SHELL__?: unknown }).__LANX_SHELL__;
});

describe("the device identity", () => {
  it.each([
    ["android", "Mozilla/5.0 (Linux; Android 14; SM-X710 Build/UP1A.231005.007; wv) AppleWebKit/537.36", "SM-X710"],
    ["android", "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36", "Android tablet"],
    ["ios", "Mozilla/5.0 (iPad; CPU OS 17_4 like Mac OS X)", "iPad"],
    ["ios", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X)", "iPhone"],
    ["web", "Mozilla/5.0 (X11; Linux x86_64)", "Browser"],
  ])("on %s with %s is named %s", (platform, agent, name) => {
    expect(deviceName(platform, agent)).toBe(name);
  });

  it.each([
    ["short values", "3006020101020102", "01".padStart(64, "0") + "02".padStart(64, "0")],
    ["a value with a leading zero", "3025022100" + "ff".repeat(32) + "020102", "ff".repeat(32) + "02".padStart(64, "0")],
  ])("reads a DER signature of %s as 64 bytes", (_what, der, raw) => {
    expect(toHex(derToRaw(hex(der)))).toBe(raw);
  });

  it("keeps browser keys in the store and makes new ones for another device id", async () => {
    const store = memoryStore();
    const first = await browserKeys(store);
    expect(first.id).toMatch(/^k[A-Za-z0-9_-]{16}$/);
    expect(await browserKeys(store)).toBe(first);
    expect(await browserKeys(store, first.id)).toBe(first);
    const other = await browserKeys(store, "kNATIVE");
    expect([other.id, store.puts]).toEqual(["kNATIVE", 2]);
  });

  it("agrees on one secret with a peer and signs what the public key verifies, without a key store", async () => {
    const a = await makeDeviceIdentity("web", "x", memoryStore());
    const b = await makeDeviceIdentity("web", "x", memoryStore());
    expect(a.levels).toEqual({ agreement: "webcrypto", signing: "webcrypto" });
    expect(a.fallback).toBe("no native key store on web");
    expect(toHex(await a.agree(b.agreementPublic))).toBe(toHex(await b.agree(a.agreementPublic)));
    const data = new TextEncoder().encode("lxd1.payload");
    const signature = await a.sign(data);
    const key = await crypto.subtle.importKey("raw", a.signingPublic as BufferSource, { name: "ECDSA", namedCurve: "P-256" }, false, ["verify"]);
    expect(await crypto.subtle.verify({ name: "ECDSA", hash: "SHA-256" }, key, signature as BufferSource, data)).toBe(true);
    expect(await identityFingerprint(a)).toMatch(/^\d{4} \d{4} \d{4}$/);
  });

  it("signs with the tablet app's key store and keeps the agreement key in the browser under the app's device id", async () => {
    const browser = await makeDeviceIdentity("web", "x", memoryStore());
    const signingPublic = btoa(String.fromCharCode(...browser.signingPublic));
    const invoke = vi.fn(async (command: string, args: Record<string, unknown>) => {
      if (command.endsWith("key_status")) return { supported: true, platform: "android" };
      if (command.endsWith("ensure_keys")) return { deviceId: "kNATIVE", signing: { public: signingPublic, level: "strongbox", userAuth: true } };
      if (command.endsWith("sign_decision")) return { signature: btoa(String.fromCharCode(...hex("3006020101020102"))), decision: args.data };
      throw new Error(command);
    });
    (globalThis as { __LANX_SHELL__?: unknown }).__LANX_SHELL__ = { mode: "remote", invoke };
    const store = memoryStore();
    const identity = await makeDeviceIdentity("android", "x", store);
    expect([identity.id, identity.levels, identity.userAuth]).toEqual(["kNATIVE", { agreement: "webcrypto", signing: "strongbox" }, true]);
    expect((await store.get())?.id).toBe("kNATIVE");
    expect(toHex(await identity.sign(Uint8Array.of(1, 2)))).toBe("01".padStart(64, "0") + "02".padStart(64, "0"));
    expect(invoke).toHaveBeenCalledWith("plugin:solvance-remote|sign_decision", { data: "AQI=", title: "Lanternix", reason: "Sign your answer on the computer" });
  });

  it("forgets a failed attempt so the next use tries again", async () => {
    let calls = 0;
    const make = keptIdentity(async () => {
      calls += 1;
      if (calls === 1) throw new Error("key store busy");
      return { id: "k1" } as never;
    });
    await expect(make()).rejects.toThrow("key store busy");
    expect((await make()).id).toBe("k1");
    expect(await make()).toBe(await make());
    expect(calls).toBe(2);
  });
});
