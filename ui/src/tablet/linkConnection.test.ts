// A computer's link as the tablet's request client sees it, and what each way of ending it says.
import { describe, expect, it, vi } from "vitest";
import { setLanguage } from "../i18n/lang";
import { linkConnection, linkEnd, type ChannelLink, type ChannelStream } from "./linkConnection";

function fakeLink() {
  const stream: ChannelStream = { readyState: 0, onopen: null, onmessage: null, onclose: null, close: vi.fn() };
  const link: ChannelLink = {
    request: vi.fn(async () => ({ status: 200, data: new TextEncoder().encode('{"result":1}'), type: "application/json" })),
    stream: vi.fn(() => stream),
    close: vi.fn(),
    onclose: null,
    onhost: null,
  };
  return { link, stream };
}

describe("a computer's link on the tablet", () => {
  it.each([
    ["the computer removed it", { reason: "", code: "forbidden", revoked: true, by: "computer" }, "revoked", "Studio Mac removed this tablet: its key no longer works there. Pair again to use it."],
    ["another tablet removed it", { reason: "", code: "forbidden", revoked: true, by: "kOTHER" }, "revoked", "Another tablet removed this one from Studio Mac. Pair again to use it."],
    ["the relay says the computer does not know it", { reason: "The computer does not recognise this tablet.", code: "not_paired", revoked: false, by: null }, "not_paired", "The computer does not recognise this tablet."],
    ["it removed itself", { reason: "bye", code: "forbidden", revoked: true, by: "kSELF" }, "denied", "bye"],
    ["the relay refused its ticket", { reason: "sign in", code: "unauthorized", revoked: false, by: null }, "signed_out", "sign in"],
    ["the relay went away", { reason: "gone", code: "relay_closed", revoked: false, by: null }, "network", "gone"],
  ])("ends as %s", (_what, event, code, message) => {
    setLanguage("en");
    expect(linkEnd(event, "Studio Mac", "kSELF")).toEqual({ code, message });
  });

  it("answers bytes, streams like a socket, and follows the computer's name", async () => {
    const { link, stream } = fakeLink();
    const connection = linkConnection(link, { id: "h1", name: "Studio Mac" }, "kSELF", undefined);
    expect(await connection.request("POST", "/rpc", "{}")).toMatchObject({ status: 200, type: "application/json" });
    const socket = connection.stream("/events");
    const seen: unknown[] = [];
    socket.onopen = () => seen.push("open");
    socket.onmessage = (event) => seen.push(event.data);
    socket.onclose = (event) => seen.push(event);
    stream.readyState = 1;
    stream.onopen?.();
    stream.onmessage?.("m");
    stream.onclose?.(1006, "lost");
    expect([socket.readyState, seen]).toEqual([1, ["open", "m", { code: 1006, reason: "lost" }]]);

    const hosts: string[] = [];
    connection.onhost = (host) => hosts.push(host.name);
    link.onhost?.({ name: "Lin's Mac", platform: "mac" });
    expect([hosts, connection.host.name]).toEqual([["Lin's Mac"], "Lin's Mac"]);
    const ends: unknown[] = [];
    connection.onclose = (error) => ends.push(error.code);
    link.onclose?.({ reason: "", code: "forbidden", revoked: true, by: "computer" });
    expect(ends).toEqual(["revoked"]);
  });
});
