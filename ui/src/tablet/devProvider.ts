// The development provider: the tablet screens against a computer reached in plain HTTP, without
// the relay and without the encrypted channel, so the tablet page can be tried on a desk. Each
// request goes to the address followed by "/remote" and its path, naming this screen in a
// header; streams are read as server-sent events; decisions go unsigned behind a development
// prefix, which only a computer run for development takes.

import { CallError } from "../client/errors";
import type { RemoteConnection, RemoteSocket } from "../client/remote";
import { localized } from "../i18n/lang";
import type { ComputerEntry, RemoteProvider } from "./provider";

export const DEV_COMPUTER = "http://127.0.0.1:7479";
export const DEV_DECISION_PREFIX = "dev.";
const HOST_ID = "dev";

/** The name this screen goes by towards a development computer. */
export function devScreenName(shellPlatform: string | null): string {
  if (shellPlatform === "android") return "Android (dev)";
  if (shellPlatform === "ios") return "iPad (dev)";
  return "Dev browser";
}

/** The address a `remote` parameter names: "dev" for the usual one, an http(s) address for its own; none otherwise. */
export function devAddress(remoteParam: string | null): string | null {
  if (remoteParam === "dev") return DEV_COMPUTER;
  if (remoteParam && /^https?:\/\//i.test(remoteParam)) return remoteParam.replace(/\/+$/, "");
  return null;
}

/** Feeds server-sent event text in as it comes; each complete event's data goes to `deliver`. */
export class EventStreamReader {
  private pending = "";

  constructor(private readonly deliver: (data: string) => void) {}

  push(chunk: string): void {
    this.pending += chunk.replace(/\r\n?/g, "\n");
    let end: number;
    while ((end = this.pending.indexOf("\n\n")) >= 0) {
      const block = this.pending.slice(0, end);
      this.pending = this.pending.slice(end + 2);
      const data = block
        .split("\n")
        .filter((line) => line === "data" || line.startsWith("data:"))
        .map((line) => line.slice(5).replace(/^ /, ""));
      if (data.length) this.deliver(data.join("\n"));
    }
  }
}

export function devProvider(address: string, shellPlatform: string | null, fetchImpl: typeof fetch = (...args) => fetch(...args)): RemoteProvider {
  const headers = { "content-type": "application/json", "x-remote-screen": devScreenName(shellPlatform) };
  const route = (path: string) => `${address}/remote${path}`;
  const computer = (online: boolean): ComputerEntry => ({ id: HOST_ID, name: new URL(address).host, platform: null, online, paired: true });
  const healthy = async () => {
    try {
      return (await fetchImpl(`${address}/health`)).ok;
    } catch {
      return false;
    }
  };

  const stream = (path: string): RemoteSocket => {
    const abort = new AbortController();
    const socket: RemoteSocket & { readyState: number } = {
      readyState: 0,
      onopen: null,
      onmessage: null,
      onclose: null,
      onerror: null,
      close: (code = 1000, reason = "") => {
        if (socket.readyState === 3) return;
        socket.readyState = 3;
        abort.abort();
        socket.onclose?.({ code, reason });
      },
    };
    void (async () => {
      try {
        const reply = await fetchImpl(route(path), { headers: { ...headers, accept: "text/event-stream" }, signal: abort.signal });
        if (!reply.ok || !reply.body) throw new Error(`HTTP ${reply.status}`);
        socket.readyState = 1;
        socket.onopen?.();
        const events = new EventStreamReader((data) => socket.onmessage?.({ data }));
        const reader = reply.body.pipeThrough(new TextDecoderStream()).getReader();
        for (let read = await reader.read(); !read.done; read = await reader.read()) events.push(read.value);
        socket.close(1000, "");
      } catch (error) {
        if (socket.readyState === 3) return;
        socket.onerror?.(error);
        socket.close(1006, error instanceof Error ? error.message : String(error));
      }
    })();
    return socket;
  };

  return {
    kind: "dev",
    account: async () => ({ signedIn: true, email: null }),
    hosts: async () => [computer(await healthy())],
    pair: async () => {
      throw new CallError("unavailable", localized("开发用的电脑不需要配对", "A development computer needs no pairing"));
    },
    connect: async () => {
      if (!(await healthy())) throw new CallError("offline", localized("{h} 没有回应", "{h} does not answer", { h: address }));
      const connection: RemoteConnection = {
        host: { ...computer(true) },
        request: async (method, path, body) => {
          const reply = await fetchImpl(route(path), { method, headers, body: method === "GET" || method === "HEAD" ? undefined : body });
          return { status: reply.status, body: new Uint8Array(await reply.arrayBuffer()), type: reply.headers.get("content-type") ?? "application/json" };
        },
        stream,
        signDecision: async (decision) => `${DEV_DECISION_PREFIX}${JSON.stringify(decision)}`,
        close() {},
      };
      return connection;
    },
    forget: async () => {},
  };
}
