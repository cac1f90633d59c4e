// The tablet's event stream over the link: what it delivers, and how it waits between attempts.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setRemoteConnection, type RemoteConnection, type RemoteSocket } from "./remote";
import { remoteEventStream } from "./remoteEvents";

class FakeSocket implements RemoteSocket {
  readyState = 0;
  onopen: RemoteSocket["onopen"] = null;
  onmessage: RemoteSocket["onmessage"] = null;
  onclose: RemoteSocket["onclose"] = null;
  onerror: RemoteSocket["onerror"] = null;
  closedWith: [number?, string?] | null = null;
  close(code?: number, reason?: string) {
    this.closedWith = [code, reason];
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  lose(reason = "") {
    this.readyState = 3;
    this.onclose?.({ code: 1006, reason });
  }
}

function fakeLink(make: () => RemoteSocket = () => new FakeSocket()) {
  const sockets: FakeSocket[] = [];
  const connection = {
    host: { id: "h1", name: "Studio Mac" },
    stream: vi.fn((path: string) => {
      expect(path).toBe("/events");
      const socket = make() as FakeSocket;
      sockets.push(socket);
      return socket;
    }),
  } as unknown as RemoteConnection;
  const events: [string, unknown][] = [];
  const stop = remoteEventStream(connection, (name, payload) => events.push([name, payload]));
  return { connection, sockets, events, stop, last: () => sockets[sockets.length - 1] };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("the remote event stream", () => {
  it("waits 1, 2, 4, 8, 15 and 15 seconds after six losses in a row, and 1 s again after an open", () => {
    const link = fakeLink();
    const waits: number[] = [];
    for (let i = 0; i < 6; i++) {
      link.last().lose("relay lost");
      const before = link.sockets.length;
      let waited = 0;
      while (link.sockets.length === before) {
        vi.advanceTimersByTime(500);
        waited += 500;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 15000, 15000]);
    link.last().open();
    link.last().lose();
    vi.advanceTimersByTime(999);
    expect(link.sockets).toHaveLength(7);
    vi.advanceTimersByTime(1);
    expect(link.sockets).toHaveLength(8);
  });

  it("tells the screens each state as the pseudo-event remote", () => {
    const link = fakeLink();
    link.last().open();
    link.last().lose("relay lost");
    link.last().onclose?.({ code: 1006, reason: "late" }); // an old socket's second close counts once
    vi.advanceTimersByTime(1000);
    expect(link.events).toEqual([
      ["remote", { state: "connecting", host: "Studio Mac" }],
      ["remote", { state: "open", host: "Studio Mac" }],
      ["remote", { state: "lost", host: "Studio Mac", error: "relay lost" }],
      ["remote", { state: "connecting", host: "Studio Mac" }],
    ]);
  });

  it.each([
    ["a text event", '{"name":"tablets","payload":{"enabled":true}}', [["tablets", { enabled: true }]]],
    ["an event in bytes", new TextEncoder().encode('{"name":"approval","payload":1}'), [["approval", 1]]],
    ["broken JSON", "{nope", []],
    ["a message without a name", '{"payload":2}', []],
    ["a name that is not a text", '{"name":3}', []],
  ] as const)("delivers %s as it should", (_what, data, expected) => {
    const link = fakeLink();
    link.last().open();
    link.events.length = 0;
    link.last().onmessage?.({ data: data as string | Uint8Array });
    expect(link.events).toEqual(expected);
  });

  it("treats a stream open at creation as opened, and one that cannot be made as lost", () => {
    const opened = fakeLink(() => Object.assign(new FakeSocket(), { readyState: 1 }));
    expect(opened.events.at(-1)).toEqual(["remote", { state: "open", host: "Studio Mac" }]);
    const failing = fakeLink(() => {
      throw new Error("no link");
    });
    expect(failing.events.at(-1)).toEqual(["remote", { state: "lost", host: "Studio Mac", error: "no link" }]);
  });

  it("stops for good: the timer is cleared and the open stream closed with bye", () => {
    const link = fakeLink();
    link.last().open();
    link.stop();
    expect(link.last().closedWith).toEqual([1000, "bye"]);
    link.last().lose();
    vi.advanceTimersByTime(60000);
    expect(link.sockets).toHaveLength(1);

    const waiting = fakeLink();
    waiting.last().lose();
    waiting.stop();
    vi.advanceTimersByTime(60000);
    expect(waiting.sockets).toHaveLength(1);
  });

  it("follows the current connection: a new one or none stops the old stream", () => {
    const sockets: FakeSocket[] = [];
    const connection = (name: string) =>
      ({ host: { id: name, name }, stream: () => sockets[sockets.push(new FakeSocket()) - 1] }) as unknown as RemoteConnection;
    setRemoteConnection(connection("a"));
    setRemoteConnection(connection("b"));
    expect(sockets.map((s) => s.closedWith)).toEqual([[1000, "bye"], null]);
    setRemoteConnection(null);
    expect(sockets[1].closedWith).toEqual([1000, "bye"]);
  });
});
