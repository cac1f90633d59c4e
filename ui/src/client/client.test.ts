import { afterEach, describe, expect, it, vi } from "vitest";
import { bridgeCall } from "./bridge";
import { CallError, toCallError } from "./errors";
import { deliverEvent, onCoreEvent, openBridgeEvents } from "./events";
import { computeBridgeAddress, computePageMode } from "./mode";
import { sendOverLink, setRemoteConnection, type RemoteConnection } from "./remote";
import { rpcCall } from "./rpc";

/** The rejection of a promise that must fail. */
async function rejection(promise: Promise<unknown>): Promise<{ code: string; message: string; data?: any }> {
  try {
    await promise;
  } catch (error) {
    return error as { code: string; message: string; data?: any };
  }
  throw new Error("expected a rejection");
}

function reply(status: number, body: string): Response {
  return new Response(body, { status });
}

describe("toCallError", () => {
  const cases: [string, unknown, string, string][] = [
    ["error record", { code: "timeout", message: "Timed out", data: { ms: 5 } }, "timeout", "Timed out"],
    ["JSON text with a code", '{"code":"not_found","message":"unknown method x"}', "not_found", "unknown method x"],
    ["plain text", "something broke", "internal", "something broke"],
    ["JSON text without a code", '{"oops":1}', "internal", '{"oops":1}'],
    ["exception", new Error("boom"), "internal", "boom"],
    ["number", 42, "internal", "42"],
  ];
  it.each(cases)("%s", (_name, input, code, message) => {
    const error = toCallError(input);
    expect(error).toBeInstanceOf(CallError);
    expect([error.code, error.message]).toEqual([code, message]);
  });

  it("keeps a CallError and its data", () => {
    const original = new CallError("forbidden", "no", { who: "me" });
    expect(toCallError(original)).toBe(original);
    expect(toCallError({ code: "x", message: "y", data: [1] }).data).toEqual([1]);
  });
});

describe("bridge requests", () => {
  it("posts {method, params} as JSON and answers the result", async () => {
    const fetcher = vi.fn(async () => reply(200, JSON.stringify({ result: { ok: 1 } })));
    await expect(bridgeCall("http://127.0.0.1:9/s3cret", "app.state", {}, fetcher)).resolves.toEqual({ ok: 1 });
    const [url, init] = fetcher.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("http://127.0.0.1:9/s3cret/rpc");
    expect(init.method).toBe("POST");
    expect((init.headers as Record<string, string>)["Content-Type"]).toBe("application/json");
    expect(JSON.parse(String(init.body))).toEqual({ method: "app.state", params: {} });
  });

  const failures: [string, Response, string, string][] = [
    ["error body with a failing status", reply(404, '{"error":{"code":"not_found","message":"unknown method x"}}'), "not_found", "unknown method x"],
    ["error member with status 200", reply(200, '{"error":{"code":"boot","message":"Lanternix is shutting down"}}'), "boot", "Lanternix is shutting down"],
    ["failing status without an error", reply(502, "{}"), "internal", "HTTP 502"],
    ["body that is not JSON", reply(500, "<html>"), "internal", "HTTP 500"],
  ];
  it.each(failures)("%s", async (_name, response, code, message) => {
    const error = await rejection(bridgeCall("http://b", "m", {}, async () => response));
    expect([error.code, error.message]).toEqual([code, message]);
  });

  it("keeps the error's data", async () => {
    const body = '{"error":{"code":"needs_confirm","message":"m","data":{"token":"t"}}}';
    const error = await rejection(bridgeCall("http://b", "run", {}, async () => reply(409, body)));
    expect(error.data).toEqual({ token: "t" });
  });
});

describe("rpcCall", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    delete (globalThis as { webkit?: unknown }).webkit;
  });

  it("uses the bridge in a plain page and rejects with CallError", async () => {
    vi.stubGlobal("fetch", async () => reply(400, '{"error":{"code":"bad_request","message":"missing id"}}'));
    const error = await rejection(rpcCall("ws.switch", {}));
    expect(error).toBeInstanceOf(CallError);
    expect(error.code).toBe("bad_request");
  });

  it("uses the desktop shell's script bridge when it is present", async () => {
    const postMessage = vi.fn(async (message: { cmd: string; args: { method: string } }) => {
      if (message.args.method === "bad") throw new Error('{"code":"not_found","message":"unknown method bad"}');
      if (message.args.method === "plain") throw new Error("shell fell over");
      return JSON.stringify({ version: "0.3.3" });
    });
    (globalThis as { webkit?: unknown }).webkit = { messageHandlers: { lanternix: { postMessage } } };
    await expect(rpcCall("app.state")).resolves.toEqual({ version: "0.3.3" });
    expect(postMessage).toHaveBeenCalledWith({ cmd: "rpc", args: { method: "app.state", params: {} } });
    const coded = await rejection(rpcCall("bad"));
    expect([coded.code, coded.message]).toEqual(["not_found", "unknown method bad"]);
    const plain = await rejection(rpcCall("plain"));
    expect([plain.code, plain.message]).toEqual(["internal", "shell fell over"]);
  });
});

describe("page mode", () => {
  const cases: [string, string, object | undefined, Partial<ReturnType<typeof computePageMode>>][] = [
    ["plain page", "", undefined, { isRemote: false, isMock: false, remoteParam: null }],
    ["mock", "?mock", undefined, { isMock: true }],
    ["remote wins over mock", "?mock&remote=", undefined, { isRemote: true, isMock: false, remoteParam: "" }],
    ["tablet shell", "", { mode: "remote", platform: "ios", relay: "wss://r" }, { isRemote: true, shellPlatform: "ios", relay: "wss://r" }],
    ["kit reads relay from the address", "?remote=kit&relay=wss://q", { relay: "wss://s" }, { relay: "wss://q" }],
    ["dev bridge of the shell", "", { devBridge: "http://x" }, { isRemote: true, remoteParam: "http://x" }],
  ];
  it.each(cases)("%s", (_name, search, shell, expected) => {
    expect(computePageMode(search, shell)).toMatchObject(expected);
  });

  it("reads the bridge address", () => {
    expect(computeBridgeAddress("")).toBe("http://127.0.0.1:7477");
    expect(computeBridgeAddress("?bridge=http://127.0.0.1:5000/abc")).toBe("http://127.0.0.1:5000/abc");
  });
});

describe("events", () => {
  it("calls handlers in order and survives a throwing one", () => {
    const seen: string[] = [];
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const offA = onCoreEvent("tree", () => seen.push("a"));
    const offB = onCoreEvent("tree", () => {
      throw new Error("bad handler");
    });
    const offC = onCoreEvent("tree", (p) => seen.push(`c:${String(p)}`));
    deliverEvent("tree", 1);
    offA();
    deliverEvent("tree", 2);
    offB();
    offC();
    deliverEvent("tree", 3);
    expect(seen).toEqual(["a", "c:1", "c:2"]);
    expect(errors).toHaveBeenCalledTimes(2);
    errors.mockRestore();
  });

  it("reads the bridge's event stream, reopens it 1.5 s after an error and tells every open as a resync", () => {
    vi.useFakeTimers();
    const sources: { onopen?: () => void; onmessage?: (e: MessageEvent) => void; onerror?: () => void; closed: boolean; close(): void }[] = [];
    const make = () => {
      const source = { closed: false, close() { this.closed = true; } } as (typeof sources)[number];
      sources.push(source);
      return source as unknown as EventSource;
    };
    const got: unknown[] = [];
    const off = onCoreEvent("mcp", (p) => got.push(p));
    let resyncs = 0;
    const offResync = onCoreEvent("resync", () => resyncs++);
    const stop = openBridgeEvents("http://b/events", make);
    sources[0]!.onopen!();
    expect(resyncs).toBe(1);
    sources[0]!.onmessage!({ data: '{"name":"mcp","payload":{"running":true}}' } as MessageEvent);
    sources[0]!.onmessage!({ data: "not json" } as MessageEvent);
    sources[0]!.onerror!();
    expect(sources[0]!.closed).toBe(true);
    vi.advanceTimersByTime(1499);
    expect(sources).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(sources).toHaveLength(2);
    sources[1]!.onopen!();
    expect(resyncs).toBe(2);
    sources[1]!.onmessage!({ data: '{"name":"mcp","payload":{"running":false}}' } as MessageEvent);
    expect(got).toEqual([{ running: true }, { running: false }]);
    stop();
    off();
    offResync();
    vi.useRealTimers();
  });
});

describe("remote link", () => {
  afterEach(() => setRemoteConnection(null));

  function link(answer: () => Promise<{ status: number; body: string | Uint8Array }>): RemoteConnection {
    const stream = () => {
      throw new Error("no streams here");
    };
    return { host: { id: "h", name: "Mac" }, request: answer, stream, close() {} };
  }

  it("answers the result and maps failures", async () => {
    await expect(sendOverLink(link(async () => ({ status: 200, body: new TextEncoder().encode('{"result":[1]}') })), "m", {})).resolves.toEqual([1]);
    const lost = await rejection(sendOverLink(link(async () => Promise.reject(new Error("socket closed"))), "m", {}));
    expect([lost.code, lost.message]).toEqual(["remote_offline", "socket closed"]);
    const bad = await rejection(sendOverLink(link(async () => ({ status: 500, body: "oops" })), "m", {}));
    expect([bad.code, bad.message]).toEqual(["internal", "HTTP 500"]);
  });
});
