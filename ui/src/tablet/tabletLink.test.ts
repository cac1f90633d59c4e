// The tablet's connection state: connecting, losing and getting back the link, and being removed.
import { describe, expect, it, vi } from "vitest";
import { CallError } from "../client/errors";
import type { RemoteConnection } from "../client/remote";
import { stubProvider, type RemoteProvider } from "./provider";
import { HOST_KEY, TabletLink } from "./tabletLink";

const MAC = { id: "h1", name: "Studio Mac" };

function fakeConnection(name = "Studio Mac"): RemoteConnection {
  return { host: { id: "h1", name, online: true, paired: true }, request: vi.fn(), stream: vi.fn(), close: vi.fn() };
}

function tablet(connect: RemoteProvider["connect"], stored: object | null = null) {
  const items = new Map<string, string>(stored ? [[HOST_KEY, JSON.stringify(stored)]] : []);
  const storage = { getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v), removeItem: (k: string) => void items.delete(k) };
  const given: (RemoteConnection | null)[] = [];
  let remote: (payload: unknown) => void = () => {};
  const provider = { ...stubProvider(false), connect, forget: vi.fn(async () => {}) };
  const link = new TabletLink({
    provider,
    storage,
    setConnection: (c) => void given.push(c),
    onRemoteEvent: (handler) => {
      remote = handler;
      return () => {};
    },
  });
  return { link, items, given, provider, remote: (payload: unknown) => remote(payload) };
}

describe("the tablet link", () => {
  it("reconnects the remembered computer at start and follows the event stream", async () => {
    const connection = fakeConnection();
    const t = tablet(async () => connection, MAC);
    t.link.start();
    await vi.waitFor(() => expect(t.link.snapshot().phase).toBe("open"));
    expect(t.given).toEqual([connection]);
    t.remote({ state: "lost", host: "Studio Mac", error: "relay lost" });
    expect(t.link.snapshot()).toMatchObject({ phase: "lost", error: "relay lost" });
    t.remote({ state: "open", host: "Studio Mac" });
    expect(t.link.snapshot()).toMatchObject({ phase: "open", error: null });
    connection.onhost?.({ id: "h1", name: "Lin's Mac" });
    expect(JSON.parse(t.items.get(HOST_KEY)!)).toMatchObject({ name: "Lin's Mac", paired: true });
  });

  it.each([
    ["removed by the computer", new CallError("revoked", "Studio Mac removed this tablet"), "revoked", false],
    ["not paired there", new CallError("not_paired", ""), "not_paired", false],
    ["refused", new CallError("forbidden", "no"), "denied", true],
    ["an unknown failure", new CallError("boom", "x"), "network", true],
  ])("closing the link %s leaves it unpaired with %s", async (_what, error, code, keeps) => {
    const connection = fakeConnection();
    const t = tablet(async () => connection);
    await t.link.connect(MAC);
    connection.onclose?.(error);
    expect(t.link.snapshot()).toMatchObject({ phase: "unpaired", errorCode: code, error: error.message });
    expect(t.given.at(-1)).toBeNull();
    expect(t.items.has(HOST_KEY)).toBe(keeps);
  });

  it("closes the first answer of two quick connects without changing the state", async () => {
    let answerFirst: (c: RemoteConnection) => void = () => {};
    const first = fakeConnection("first");
    const second = fakeConnection("second");
    const answers = [new Promise<RemoteConnection>((r) => (answerFirst = r)), Promise.resolve(second)];
    const t = tablet(() => answers.shift()!);
    const slow = t.link.connect(MAC);
    await t.link.connect(MAC);
    answerFirst(first);
    await slow;
    expect(first.close).toHaveBeenCalled();
    expect(t.given).toEqual([second]);
    expect(t.link.snapshot().host?.name).toBe("second");
  });

  it("a failed connect and a forget of the current computer leave it unpaired", async () => {
    const t = tablet(async () => {
      throw new CallError("host_offline", "");
    }, MAC);
    await t.link.connect(MAC);
    expect(t.link.snapshot()).toMatchObject({ phase: "unpaired", errorCode: "offline" });
    expect(t.items.has(HOST_KEY)).toBe(true);
    await t.link.forget(MAC);
    expect(t.provider.forget).toHaveBeenCalledWith("h1");
    expect(t.items.has(HOST_KEY)).toBe(false);
    expect(t.link.snapshot()).toMatchObject({ phase: "unpaired", errorCode: null });
  });
});
