// @vitest-environment jsdom
// The share sheet against the in-page mock back end: members within their roles, who loses
// access, the result after new keys, members still waiting for a computer, failures, and the
// form a tablet signs.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../client", async () => (await import("../testing/mockPage")).mockClient());

import { pageMode } from "../client";
import { setRemoteConnection, type RemoteConnection } from "../client/remote";
import { seedWorkspaces } from "../mock/seed";
import { world } from "../mock/world";
import { appStore, loadAll } from "../state/appStore";
import { navigation, open } from "../state/navigation";
import { button, draw, failures, page, sent, settle, until, useMockPage } from "../testing/mockPage";
import { ShareSheet } from "./ShareSheet";
import { initialForm, losingAccess, newLevel, signedShareForm, type ShareInfo, type ShareMember } from "./shareRules";

useMockPage();

beforeEach(async () => {
  // Every case starts from the seeded shares.
  world.workspaces = seedWorkspaces(world.scenario);
  await loadAll();
});

afterEach(() => {
  (pageMode as { isRemote: boolean }).isRemote = false;
  setRemoteConnection(null);
});

const memberRow = (id: string) => document.querySelector<HTMLElement>(`.share-member[data-member-id="${id}"]`)!;
const click = (el: Element | null | undefined) => act(() => (el as HTMLElement).click());

/** Opens the sheet for a connection the way the tree does and waits for its members. */
async function openSheet(id: string, ready = "Everyone in the team"): Promise<void> {
  open({ kind: "share", id });
  await draw(<ShareSheet id={id} />);
  await until(() => page().includes(ready), `the sheet of ${id}`);
}

/** Picks `choice` in the member's access selector. */
async function pick(memberId: string, choice: string): Promise<void> {
  click(memberRow(memberId).querySelector("button"));
  await settle();
  click([...document.querySelectorAll<HTMLElement>("[role=option]")].find((o) => o.textContent?.includes(choice)));
  await settle();
}

const everyone = (level: string) => click(document.querySelector(`.share-all [role=radio][data-value="${level}"]`));

const shareCalls = () => sent("conn.share");

describe("share sheet", () => {
  it("lists the other active members with their role, level after saving and computers", async () => {
    await openSheet("mysql-main-test");
    const ids = [...document.querySelectorAll(".share-member")].map((el) => el.getAttribute("data-member-id"));
    expect(ids).toEqual(["m-chen", "m-maya", "m-zhou"]);
    expect(memberRow("m-chen").textContent).toContain("chen.jie@example.com · Developer · Read-write");
    expect(memberRow("m-maya").textContent).toContain("maya@example.com · Developer · Read-only");
    expect(memberRow("m-maya").querySelector('[data-verified="false"]')?.textContent).toContain("Computer");
    expect(memberRow("m-zhou").textContent).toContain("No paired computer yet: it reaches them once one is paired");
    expect(page()).toContain("Maya Patel has a device that isn't verified");
    expect(page()).toContain("This computer's safety code 6041 1839 2057");
    expect(button("Save")).toBeTruthy();
  });

  it("lowering everyone to none makes those without their own level lose access, and saving rotates", async () => {
    await openSheet("mysql-main-test");
    everyone("none");
    await settle();
    expect(page()).toContain("Maya Patel, Zhou Min will lose access");
    expect(page()).toContain("Saving rotates its keys, so what changes from now on no longer reaches them.");
    expect(memberRow("m-maya").textContent).toContain("No access");
    expect(memberRow("m-maya").querySelector(".share-devices")).toBeNull();
    const save = button("Save and rotate keys")!;
    expect(save.getAttribute("data-variant") ?? save.className).toMatch(/danger/);
    click(save);
    await until(() => page().includes("Keys rotated"), "the result sheet");
    expect(shareCalls()).toEqual([{ id: "mysql-main-test", all: "none", members: { "m-chen": "write" } }]);
    expect(page()).toContain("Change the database passwords of mysql-main");
    expect(page()).toContain("Maya Patel, Zhou Min could use it (the read-only account).");
    expect(button("Copy list")).toBeTruthy();
    // The tree was read again: only Chen keeps it.
    const conn = appStore.get().tree!.envs.flatMap((e) => e.connections).find((c) => c.id === "mysql-main-test");
    expect(conn?.share).toEqual({ all: null, people: 1 });
    click(button("Done"));
    expect(navigation.get().sheet).toBeNull();
  });

  it("keeps members within their role: a capped pick reads at most, a role without the environment can't be picked", async () => {
    await openSheet("pg-analytics-prod");
    expect(memberRow("m-zhou").querySelector("button")!.disabled).toBe(true);
    expect(memberRow("m-zhou").textContent).toContain("No access · their role can't see prod");
    await pick("m-chen", "Read-write");
    expect(memberRow("m-chen").textContent).toContain("Developer · Read-only · their role reads at most in prod");
    expect(button("Save")).toBeTruthy();
  });

  it("names members still without a verified computer after saving", async () => {
    await openSheet("redis-cache-test");
    expect(memberRow("m-chen").querySelector("button")!.textContent).toContain("Not shared");
    await pick("m-zhou", "Read-only");
    click(button("Save"));
    await until(() => page().includes("Shared redis-cache"), "the result sheet");
    expect(page()).toContain("zhou.min@example.com has no verified computer yet: it reaches them once one is paired and your Lanternix is online.");
    expect(button("Copy list")).toBeUndefined();
  });

  it("closes after a save that rotates nothing and leaves nobody waiting", async () => {
    await openSheet("pg-analytics-test");
    await pick("m-maya", "Read-only");
    expect(page()).toContain("Maya Patel will lose access");
    await pick("m-maya", "Read-write");
    click(button("Save"));
    await until(() => navigation.get().sheet === null, "the sheet to close");
    expect(shareCalls()).toEqual([{ id: "pg-analytics-test", all: "none", members: { "m-chen": "read", "m-maya": "write" } }]);
  });

  it("shows a failed save in the footer and keeps the picks", async () => {
    failures.set("conn.share", { code: "conflict", message: "Someone changed it meanwhile" });
    await openSheet("mysql-main-test");
    everyone("write");
    await settle();
    click(button("Save"));
    await until(() => document.querySelector(".sui-dialog-error")?.textContent === "Someone changed it meanwhile", "the error");
    expect(document.querySelector('.share-all [data-value="write"]')?.getAttribute("aria-checked")).toBe("true");
  });

  it("says why it can't share someone else's connection", async () => {
    await openSheet("pg-analytics-staging", "Can't share");
    expect(page()).toContain("Only its owner can change or share it");
    expect(button("Close")).toBeTruthy();
  });

  it("sends the decision signed on a tablet", async () => {
    (pageMode as { isRemote: boolean }).isRemote = true;
    const signDecision = vi.fn(async () => "signed-token");
    setRemoteConnection({ host: { id: "h", name: "Mac" }, request: vi.fn(), close: vi.fn(), signDecision } as unknown as RemoteConnection);
    await openSheet("pg-analytics-test");
    await pick("m-zhou", "Read-write");
    click(button("Save"));
    await until(() => page().includes("Shared pg-analytics"), "the result of the save");
    expect(signDecision).toHaveBeenCalledWith({ kind: "lanternix.share", id: "pg-analytics-test", decision: "allow", extra: { all: null, members: { "m-chen": "read", "m-maya": "write", "m-zhou": "write" } } });
    expect(shareCalls()[0]!.signature).toBe("signed-token");
  });
});

describe("share rules", () => {
  const member = (memberId: string, ceiling: ShareMember["ceiling"], effective: ShareMember["effective"], access: ShareMember["access"] = null): ShareMember => ({
    memberId,
    name: memberId,
    email: `${memberId}@example.com`,
    role: null,
    access,
    ceiling,
    effective,
    devices: [],
  });

  it.each([
    ["none", {}, "write", "none"],
    ["read", {}, "write", "read"],
    ["read", { m: "write" }, "write", "write"],
    ["write", { m: "read" }, "write", "write"],
    ["write", {}, "read", "read"],
    ["none", { m: "write" }, "none", "none"],
  ] as const)("everyone %s and own %j under ceiling %s give %s", (all, members, ceiling, expected) => {
    expect(newLevel({ all, members }, member("m", ceiling, "none"))).toBe(expected);
  });

  it("counts as losing access only a level lower than now, also write to read", () => {
    const members = [member("a", "write", "write"), member("b", "write", "read"), member("c", "read", "read")];
    expect(losingAccess({ all: "read", members: {} }, members).map((m) => m.memberId)).toEqual(["a"]);
    expect(losingAccess({ all: "read", members: { a: "write" } }, members)).toEqual([]);
  });

  it("starts from the information with everyone null as none and members at none left out", () => {
    const info = { all: null, members: [member("a", "write", "read", "read"), member("b", "write", "none", "none"), member("c", "write", "none")] } as unknown as ShareInfo;
    expect(initialForm(info)).toEqual({ all: "none", members: { a: "read" } });
  });

  it("signs members in sorted order, none left out", () => {
    const signed = signedShareForm({ all: "none", members: { zed: "read", adam: "write", mid: "none" as "read" } });
    expect(signed).toEqual({ all: null, members: { adam: "write", zed: "read" } });
    expect(Object.keys(signed.members)).toEqual(["adam", "zed"]);
    expect(signedShareForm({ all: "read", members: {} }).all).toBe("read");
  });
});
