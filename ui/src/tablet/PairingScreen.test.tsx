// @vitest-environment jsdom
// The pairing dialog on the tablet: the person always compares the six digits, whatever the
// computer (or whoever speaks for it) said before, and a new code is compared anew.
import { act, createElement } from "react";
import { describe, expect, it, vi } from "vitest";

vi.mock("../client", async () => (await import("../testing/mockPage")).mockClient());

const place = vi.hoisted(() => ({
  pairings: [] as { hostId: string; callbacks: import("./provider").PairCallbacks; done: () => void }[],
  connected: [] as string[],
}));

vi.mock("./tablet", async () => {
  const provider: import("./provider").RemoteProvider = {
    kind: "library",
    account: async () => ({ signedIn: true, email: "lin@example.com" }),
    hosts: async () => [{ id: "h1", name: "Studio Mac", platform: "mac", online: true, paired: false, fingerprint: "4821 0937 5512" }],
    pair: (hostId, callbacks) => new Promise<void>((done) => void place.pairings.push({ hostId, callbacks, done })),
    connect: async () => {
      throw new Error("not in this test");
    },
    forget: async () => {},
  };
  const tabletLink = { snapshot: () => ({ phase: "unpaired", host: null, error: null, errorCode: null }), connect: async (host: { id: string }) => void place.connected.push(host.id), forget: async () => {} };
  return { provider, tabletLink };
});

import { button, draw, page, settle, until, useMockPage } from "../testing/mockPage";
import { PairingScreen } from "./PairingScreen";

useMockPage();

const hasButton = (text: string) => button(text) !== undefined;

async function pairing() {
  place.pairings.length = 0;
  place.connected.length = 0;
  await draw(createElement(PairingScreen));
  await until(() => hasButton("Pair"), "the computer to pair");
  act(() => button("Pair").click());
  await until(() => place.pairings.length === 1, "the pairing");
  return place.pairings[0];
}

describe("the tablet's pairing dialog", () => {
  it("asks the person to compare even when the computer's allow came first, and says nothing of it before", async () => {
    const { callbacks, done } = await pairing();
    let confirmed = 0;
    act(() => callbacks.onCode("318274", () => void confirmed++));
    act(() => callbacks.onAllowed());
    await settle();
    expect(page()).toContain("318 274");
    expect(hasButton("They match")).toBe(true);
    expect(page()).not.toMatch(/allowed|Allowed/);

    act(() => button("They match").click());
    expect(confirmed).toBe(1);
    expect(hasButton("They match")).toBe(false);
    expect(page()).toContain("Allowed — connecting to Studio Mac…");
    await act(async () => done());
    await until(() => place.connected.length === 1, "the connection after the pairing");
    expect(place.connected).toEqual(["h1"]);
  });

  it("compares a new code anew: an earlier match does not carry over", async () => {
    const { callbacks } = await pairing();
    const confirmed: string[] = [];
    act(() => callbacks.onCode("318274", () => void confirmed.push("318274")));
    act(() => button("They match").click());
    expect(page()).toContain("Waiting for the computer to allow it…");

    act(() => callbacks.onCode("604113", () => void confirmed.push("604113")));
    expect(page()).toContain("604 113");
    expect(page()).not.toContain("Waiting for the computer to allow it…");
    act(() => button("They match").click());
    expect(confirmed).toEqual(["318274", "604113"]);
    expect(place.connected).toEqual([]);
  });
});
