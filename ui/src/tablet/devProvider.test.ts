// The development provider against a development computer played by the test's own fetch:
// which addresses choose it, what a request and a stream carry, and a computer that does not
// answer.
import { describe, expect, it } from "vitest";
import { bodyText } from "../client/remoteEvents";
import { setLanguage } from "../i18n/lang";
import { devAddress, devProvider, EventStreamReader } from "./devProvider";
import { chooseProvider } from "./provider";

const ADDRESS = "http://desk.test:7000";

/** A computer for development: /health, /remote/rpc echoing what it got, /remote/events streaming two events. */
function devComputer(healthy = true) {
  const seen: { url: string; screen: string | null; body: string }[] = [];
  const fetchImpl = (async (url: string, init: RequestInit = {}) => {
    const headers = new Headers(init.headers);
    seen.push({ url: url.slice(ADDRESS.length), screen: headers.get("x-remote-screen"), body: typeof init.body === "string" ? init.body : "" });
    if (url === `${ADDRESS}/health`) return new Response(null, { status: healthy ? 200 : 503 });
    if (url === `${ADDRESS}/remote/events`) {
      const chunks = ['data: {"name":"a","payload":1}\n\nda', 'ta: {"name":"b",\ndata: "payload":2}\r\n\r\n'];
      const body = new ReadableStream<Uint8Array>({
        start(controller) {
          for (const chunk of chunks) controller.enqueue(new TextEncoder().encode(chunk));
          controller.close();
        },
      });
      return new Response(body, { status: 200, headers: { "content-type": "text/event-stream" } });
    }
    return new Response(JSON.stringify({ result: { got: JSON.parse(String(init.body)) } }), { status: 200, headers: { "content-type": "application/json" } });
  }) as typeof fetch;
  return { fetchImpl, seen };
}

describe("the development provider", () => {
  it.each([
    ["dev", "http://127.0.0.1:7479"],
    ["http://10.0.0.5:7479/", "http://10.0.0.5:7479"],
    ["https://desk.example", "https://desk.example"],
    ["kit", null],
    ["ftp://desk.example", null],
    [null, null],
  ])("is chosen for the remote parameter %j: %j", (param, address) => {
    expect(devAddress(param)).toBe(address);
    expect(chooseProvider(null, param).kind).toBe(address ? "dev" : "stub");
  });

  it("sends requests and reads the event stream at /remote, naming the screen", async () => {
    const { fetchImpl, seen } = devComputer();
    const provider = devProvider(ADDRESS, "android", fetchImpl);
    expect(await provider.hosts()).toMatchObject([{ id: "dev", online: true, paired: true }]);
    const connection = await provider.connect("dev");
    const reply = await connection.request("POST", "/rpc", JSON.stringify({ method: "app.state", params: {} }));
    expect([reply.status, JSON.parse(bodyText(reply.body))]).toEqual([200, { result: { got: { method: "app.state", params: {} } } }]);
    const messages: unknown[] = [];
    const stream = connection.stream("/events");
    await new Promise<void>((done) => {
      stream.onmessage = (event) => messages.push(JSON.parse(String(event.data)));
      stream.onclose = () => done();
    });
    expect(messages).toEqual([{ name: "a", payload: 1 }, { name: "b", payload: 2 }]);
    expect(seen.filter((s) => s.url.startsWith("/remote")).map((s) => [s.url, s.screen])).toEqual([
      ["/remote/rpc", "Android (dev)"],
      ["/remote/events", "Android (dev)"],
    ]);
    expect(await connection.signDecision?.({ kind: "lanternix.approval", id: "a1", decision: "allow", extra: null })).toBe(
      'dev.{"kind":"lanternix.approval","id":"a1","decision":"allow","extra":null}',
    );
  });

  it("reports a computer whose health address does not answer as offline", async () => {
    setLanguage("en");
    const { fetchImpl } = devComputer(false);
    const provider = devProvider(ADDRESS, null, fetchImpl);
    expect(await provider.hosts()).toMatchObject([{ online: false }]);
    await expect(provider.connect("dev")).rejects.toMatchObject({ code: "offline" });
    const unreachable = (async () => {
      throw new TypeError("fetch failed");
    }) as typeof fetch;
    await expect(devProvider(ADDRESS, null, unreachable).connect("dev")).rejects.toMatchObject({ code: "offline" });
  });

  it("joins an event's data lines and waits for its blank line", () => {
    const got: string[] = [];
    const reader = new EventStreamReader((data) => got.push(data));
    reader.push(": comment\ndata: one\nda");
    reader.push("ta: two\n\nevent: x\ndata:three\n");
    expect(got).toEqual(["one\ntwo"]);
    reader.push("\n");
    expect(got).toEqual(["one\ntwo", "three"]);
  });
});
