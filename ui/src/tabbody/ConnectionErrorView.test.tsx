// @vitest-environment jsdom
// A shared connection someone pointed at another server: the tab shows where it went before and
// where it goes now, and only a writer's own two clicks send the target shown back to the core.
import { act, createElement } from "react";
import { describe, expect, it, vi } from "vitest";

vi.mock("../client", async () => (await import("../testing/mockPage")).mockClient());

import type { ConnNode, EnvNode } from "../state/types";
import { button, draw, page, sent, settle, useMockPage } from "../testing/mockPage";
import { ConnectionErrorView, type ConnTarget } from "./ConnectionErrorView";

useMockPage();

const env: EnvNode = { id: "e1", name: "Prod", access: "write", connections: [], tunnels: [{ id: "t1", name: "bastion" }] };
const conn: ConnNode = { id: "c1", name: "orders", kind: "postgres" };
const before: ConnTarget = { host: "db", port: 5432, tls: "require", pinnedCert: null, tunnelId: "t1", tunnel: { host: "jump", port: 22, user: "ops", hostKey: "SHA256:abc" } };
const now: ConnTarget = { host: "10.9.9.9", port: 6543, tls: "disable", pinnedCert: null, tunnelId: null };
const changed = { code: "target_changed", message: "The connection “orders” now points at 10.9.9.9:6543", data: { connId: "c1", before, now } };

const show = (canEdit: boolean) => draw(createElement(ConnectionErrorView, { env, conn, error: changed, canEdit }));

describe("a changed target", () => {
  it("shows host, port, TLS mode and tunnel with its SSH server, before and now", async () => {
    await show(false);
    for (const line of ["db:5432", "TLS require", "Tunnel bastion (ops@jump:22 SHA256:abc)", "10.9.9.9:6543", "TLS disable", "Tunnel direct"]) expect(page()).toContain(line);
  });

  it("shows the kind, database and options that decide how the passwords travel", async () => {
    const plain = { ...now, host: "db", port: 9200, kind: "elastic", database: "logs", options: { scheme: "http" } };
    await draw(createElement(ConnectionErrorView, { env, conn, error: { ...changed, data: { connId: "c1", before: { ...plain, options: { scheme: "https" } }, now: plain } }, canEdit: false }));
    for (const line of ["elastic db:9200", "Database logs", 'Options {"scheme":"https"}', 'Options {"scheme":"http"}']) expect(page()).toContain(line);
  });

  it.each([
    ["a writer", true, true],
    ["a reader", false, false],
  ])("offers %s the choice: %s", async (_who, canEdit, offered) => {
    await show(canEdit);
    expect(Boolean(button("Accept the new target"))).toBe(offered);
    expect(Boolean(button("Refuse"))).toBe(offered);
  });

  it("offers a reader the choice when the core holds the connection to this computer's own record", async () => {
    await draw(createElement(ConnectionErrorView, { env, conn, error: { ...changed, data: { ...changed.data, reader: true } }, canEdit: false }));
    act(() => button("Accept the new target").click());
    act(() => button("Verified: connect to the new target").click());
    await settle();
    expect(sent("conn.acceptTarget")).toEqual([{ connId: "c1", target: now }]);
  });

  it("sends the target shown once the writer confirms, and nothing on one click", async () => {
    await show(true);
    act(() => button("Accept the new target").click());
    await settle();
    expect(sent("conn.acceptTarget")).toEqual([]);
    act(() => button("Verified: connect to the new target").click());
    await settle();
    expect(sent("conn.acceptTarget")).toEqual([{ connId: "c1", target: now }]);
  });

  it("leaves the connection unopened when refused", async () => {
    await show(true);
    act(() => button("Refuse").click());
    await settle();
    expect(page()).toContain("Not opened: the connection keeps its old target");
    expect(sent("conn.acceptTarget")).toEqual([]);
    expect(sent("conn.open")).toEqual([]);
  });
});
