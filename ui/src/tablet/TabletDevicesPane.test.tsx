// @vitest-environment jsdom
// The tablets pane on a tablet: the connection log of the computer it is connected to, read
// through the link, and none while no computer is connected.
import { act, createElement } from "react";
import { describe, expect, it, vi } from "vitest";

vi.mock("../client", async () => (await import("../testing/mockPage")).mockClient());

const place = vi.hoisted(() => ({ log: vi.fn(async (_hostId: string, _limit: number): Promise<unknown[]> => []) }));

vi.mock("./tablet", async () => {
  const { AppLock } = await import("./appLock");
  const { TabletLink } = await import("./tabletLink");
  const { stubProvider } = await import("./provider");
  const provider = { ...stubProvider(true), connect: async (id: string) => ({ host: { id, name: "Studio Mac", online: true, paired: true }, request: async () => ({ status: 200, body: new Uint8Array() }), stream: () => null as never, close: () => {} }) };
  const tabletLink = new TabletLink({ provider, storage: localStorage, setConnection: () => {}, onRemoteEvent: () => () => {} });
  return {
    appLock: new AppLock({ storage: localStorage, document }),
    client: { connectionLog: place.log, notifications: null },
    provider,
    tabletLink,
    leaveComputer: async () => tabletLink.disconnect(),
  };
});

import { draw, page, until, useMockPage } from "../testing/mockPage";
import { TabletDevicesPane } from "./TabletDevicesPane";
import { tabletLink } from "./tablet";

useMockPage();

describe("the tablets pane on a tablet", () => {
  it("shows the connected computer's last 50 log entries, and no log without a computer", async () => {
    place.log.mockResolvedValue([
      { id: "2", kind: "channel", screenName: "iPad", connectedAt: "2026-12-17T09:30:00Z", disconnectedAt: null, outcome: null, info: { city: "Berlin", country: "DE" } },
      { id: "1", kind: "pairing", screenName: "iPad", connectedAt: "2026-12-17T09:29:00Z", outcome: "allowed", info: null },
    ]);
    await draw(createElement(TabletDevicesPane));
    expect(page()).not.toContain("connection log");
    await act(() => tabletLink.connect({ id: "demo-mac", name: "Studio Mac", online: true, paired: true }));
    await until(() => page().includes("Pairing: allowed"), "the log");
    expect(place.log).toHaveBeenCalledWith("demo-mac", 50);
    expect(page()).toContain("Studio Mac's connection log");
    expect([...document.querySelectorAll(".devices-log tbody tr")].map((row) => row.textContent)).toEqual([
      expect.stringContaining("iPadConnectedBerlin, DE"),
      expect.stringContaining("iPadPairing: allowed—"),
    ]);
    act(() => tabletLink.disconnect());
    expect(page()).not.toContain("connection log");
  });
});
