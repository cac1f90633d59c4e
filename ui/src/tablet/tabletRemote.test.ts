// The kit's tablet client around its relay side: the account decides what is listed, and pairing
// waits for the app lock.
// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../i18n/lang";
import type { PairCallbacks } from "./provider";
import { SESSION_KEY } from "./siteAccount";
import type { BrowserKeys, KeyStore } from "./deviceIdentity";
import type { ChannelLink } from "./linkConnection";
import type { RelayClient } from "./relaySide";
import { createTabletRemote } from "./tabletRemote";

const MAC = { id: "h1", name: "Studio Mac", platform: "mac", online: true, paired: true };

function memoryKeys(): KeyStore {
  let kept: BrowserKeys | null = null;
  return { get: async () => kept, put: async (keys) => void (kept = keys) };
}

function fakeLink(): ChannelLink {
  const answer = { status: 200, data: new Uint8Array(), type: "application/json" };
  return { request: vi.fn(async () => answer), stream: vi.fn(), close: vi.fn(), onclose: null, onhost: null };
}

function client(confirmed: boolean, withRelay = true, connect: RelayClient["connect"] = async () => ({ link: fakeLink(), host: MAC, signDecision: undefined })) {
  const relay: RelayClient = {
    hosts: vi.fn(async () => [MAC]),
    pair: vi.fn(async () => {}),
    connect: vi.fn(connect),
    forget: vi.fn(async () => {}),
    pairedHosts: vi.fn(() => ["h1"]),
    registerPush: vi.fn(async () => {}),
    connectionLog: vi.fn(async () => []),
  };
  const confirm = vi.fn(async () => confirmed);
  const remote = createTabletRemote({
    relay: "ws://127.0.0.1:9/v1/remote/",
    site: "http://127.0.0.1:9/",
    platform: "web",
    openUrl: () => {},
    confirm,
    keyStore: memoryKeys(),
    relayClient: withRelay ? () => relay : null,
  });
  return { remote, relay, confirm };
}

const callbacks = (): PairCallbacks => ({ onCode: () => {}, onAllowed: () => {}, signal: new AbortController().signal });

beforeEach(() => {
  localStorage.clear();
  setLanguage("en");
});

describe("the tablet client", () => {
  it("lists no computers while signed out, and the relay's once signed in", async () => {
    const { remote, relay } = client(true);
    expect([await remote.account(), await remote.hosts()]).toEqual([{ signedIn: false, email: null }, []]);
    expect(relay.hosts).not.toHaveBeenCalled();
    localStorage.setItem(SESSION_KEY, JSON.stringify({ token: "t", email: "lin@example.com", name: "Lin" }));
    expect([await remote.account(), await remote.hosts()]).toEqual([{ signedIn: true, email: "lin@example.com" }, [MAC]]);
  });

  it.each([
    ["passes the lock", true, null],
    ["turns the lock away", false, "cancelled"],
  ])("pairs only when the person %s", async (_what, confirmed, failure) => {
    const { remote, relay, confirm } = client(confirmed);
    const pairing = remote.pair("h1", callbacks());
    if (failure) await expect(pairing).rejects.toMatchObject({ code: failure });
    else await pairing;
    expect(confirm).toHaveBeenCalledWith("Pair this tablet with a computer");
    expect(relay.pair).toHaveBeenCalledTimes(confirmed ? 1 : 0);
  });

  it("says the build cannot reach computers without its relay side", async () => {
    const { remote } = client(true, false);
    await expect(remote.connect("h1")).rejects.toMatchObject({ code: "unavailable", message: "This version can't reach a computer yet: the encrypted connection is still being built" });
  });

  it("hands over the link as a connection that tells a removal by the computer", async () => {
    const link = fakeLink();
    const { remote } = client(true, true, async () => ({ link, host: MAC, signDecision: undefined }));
    const connection = await remote.connect("h1");
    const ends: unknown[] = [];
    connection.onclose = (error) => ends.push(error);
    link.onclose?.({ reason: "", code: "forbidden", revoked: true, by: "computer" });
    expect(ends).toEqual([{ code: "revoked", message: "Studio Mac removed this tablet: its key no longer works there. Pair again to use it." }]);
  });

  it("reads a removal while the link opens as a removal", async () => {
    const { remote } = client(true, true, async () => {
      throw Object.assign(new Error("forbidden"), { code: "forbidden", revokedBy: "kOTHER" });
    });
    localStorage.setItem(SESSION_KEY, JSON.stringify({ token: "t", email: "lin@example.com", name: "Lin" }));
    await remote.hosts();
    await expect(remote.connect("h1")).rejects.toMatchObject({ code: "revoked", message: "Another tablet removed this one from Studio Mac. Pair again to use it." });
  });
});

describe("the tablet client's notifications", () => {
  it("start the Android listener after connecting, follow a forget and stop with the last computer and at sign-out", async () => {
    const paired = ["h1", "h2"];
    const relay: RelayClient = {
      hosts: vi.fn(async () => [MAC]),
      pair: vi.fn(async () => {}),
      connect: vi.fn(async () => ({ link: fakeLink(), host: MAC, signDecision: undefined })),
      forget: vi.fn(async (hostId: string) => void paired.splice(paired.indexOf(hostId), 1)),
      pairedHosts: () => [...paired],
      registerPush: vi.fn(async () => {}),
      connectionLog: vi.fn(async () => []),
    };
    let started: () => void = () => undefined;
    const listening = new Promise<void>((done) => (started = done));
    const native = vi.fn(async (command: string, _args?: Record<string, unknown>) => {
      if (command === "notify_start") started();
      if (command === "notify_status") return { supported: true };
      if (command === "notify_permission") return { state: "granted" };
      return {};
    });
    const remote = createTabletRemote({
      relay: "ws://127.0.0.1:9/v1/remote",
      site: "http://127.0.0.1:9",
      platform: "android",
      openUrl: () => {},
      confirm: async () => true,
      keyStore: memoryKeys(),
      relayClient: () => relay,
      native: native as never,
    });
    localStorage.setItem(SESSION_KEY, JSON.stringify({ token: "t", email: "lin@example.com", name: "Lin" }));
    await remote.connect("h1");
    await listening;
    const calls = (name: string) => native.mock.calls.filter(([command]) => command === name).map(([, args]) => args);
    expect(calls("notify_start")).toMatchObject([{ hosts: ["h1", "h2"], session: "t", accounts: "http://127.0.0.1:9" }]);
    expect(relay.registerPush).toHaveBeenCalledWith("h1", { platform: "relay" });
    await remote.forget("h1");
    expect(calls("notify_update_hosts")).toEqual([{ hosts: ["h2"] }]);
    await remote.forget("h2");
    expect(calls("notify_stop")).toHaveLength(1);
    await remote.signOut!();
    expect(calls("notify_stop")).toHaveLength(2);
    expect(calls("set_session")).toEqual([{ session: null }]);
  });
});
