// @vitest-environment jsdom
// What a tablet's page offers of the computer's controls: read from the computer's answer (an
// answer not yet in, or unreadable, offers nothing the rules judge), and in a team workspace no
// control the computer would refuse is live, each shown with the computer's reason; in the
// computer's window the same panes stay live.
import { act, createElement } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

vi.mock("../client", async () => (await import("../testing/mockPage")).mockClient());

import { pageMode } from "../client";
import { MOCK_ROLES, membersWorld, seedMembers } from "../mock/members";
import { MembersPane } from "../settings/MembersPane";
import { RolesPane } from "../settings/RolesPane";
import { TeamSettingsRows } from "../settings/TeamSettingsRows";
import { appStore } from "../state/appStore";
import { ConnectionSheet } from "../editors/ConnectionSheet";
import { EnvSheet } from "../editors/EnvSheet";
import { button, byLabel, draw, page, sent, settle, type, until, useMockPage } from "../testing/mockPage";
import { passes, policyWidth, tabletControls, type FieldLimit } from "./tabletControls";

useMockPage();

const onTablet = (on: boolean) => ((pageMode as { isRemote: boolean }).isRemote = on);

afterEach(() => onTablet(false));

const SAFETY = "This guards your data, and that change can only be made on the computer (use Lanternix on the computer).";
const TRUST = "Trusting a certificate, a host key or a connection's new target is only done on the computer (use Lanternix on the computer).";

describe("reading the computer's answer", () => {
  const answer = {
    refused: { "team.setRole": { reason: "safety", message: SAFETY } },
    limits: { "team.invite": { roleId: { reason: "safety", message: SAFETY, passes: { not: ["role-admin"] } } } },
  };

  it("refuses what the answer refuses, and everything until an answer is in", () => {
    const controls = tabletControls(answer);
    expect(controls.refused("team.setRole")?.message).toBe(SAFETY);
    expect(controls.refused("team.invite")).toBeNull();
    expect(controls.limit("team.invite", "roleId")?.passes).toEqual({ not: ["role-admin"] });
    expect(controls.limit("prefs.set", "patch")).toBeNull();
    for (const unknown of [null, undefined, "nope", { refused: [] }, { refused: {}, limits: null }]) {
      const none = tabletControls(unknown);
      expect(none.refused("team.invite")?.reason).toBe("computer");
      expect(passes(none.limit("team.invite", "roleId"), "role-dev")).toBe(false);
    }
  });

  it.each([
    [null, "role-admin", true],
    [{ not: ["role-admin"] }, "role-admin", false],
    [{ not: ["role-admin"] }, "role-dev", true],
    [["theme", "lang"], "theme", true],
    [["theme", "lang"], "confirmWritesInTest", false],
    ["raise", "anything", false],
  ] as const)("a limit passing %j lets %s through: %s", (rule, value, through) => {
    const limit: FieldLimit | null = rule === null ? null : { reason: "safety", message: SAFETY, passes: rule };
    expect(passes(limit, value)).toBe(through);
  });

  it("reads an AI policy's width as the computer does", () => {
    expect(["off", "schema", "full", "odd"].map(policyWidth)).toEqual([0, 1, 2, 2]);
  });
});

/** On a tablet, once the computer's reason shows; in the window, once the page settled. */
const answered = (tablet: boolean, reason = SAFETY) => (tablet ? until(() => page().includes(reason), "the computer's reason") : settle());

const liveControls = (root: ParentNode) =>
  [...root.querySelectorAll<HTMLButtonElement | HTMLInputElement>("button, input")].filter((el) => !el.disabled && el.getAttribute("aria-disabled") !== "true");

describe("the team panes on a tablet", () => {
  it.each([true, false])("draws the team's settings as the computer's to change, with why (on a tablet: %s)", async (tablet) => {
    const settings = { audit: false, retentionDays: 90, maxRows: 10_000, maxExport: 50_000 };
    onTablet(tablet);
    await draw(createElement(TeamSettingsRows, { workspaceId: "ws-acme", stored: settings, onStored: () => undefined }));
    await answered(tablet);
    const group = document.querySelector(".group")!;
    expect(liveControls(group).length === 0).toBe(tablet);
    expect(page().includes(SAFETY)).toBe(tablet);
  });

  it.each([true, false])("shows roles and who holds which without a live control to change them (on a tablet: %s)", async (tablet) => {
    onTablet(tablet);
    await draw(createElement(RolesPane));
    await until(() => Boolean(document.querySelector('[aria-label="QA in prod"]')), "the matrix");
    await answered(tablet);
    const cells = [...document.querySelectorAll<HTMLButtonElement>('[aria-label="QA in prod"] button')];
    expect(cells.every((c) => c.disabled)).toBe(tablet);
    expect(Boolean(button("New role"))).toBe(!tablet);
    expect(Boolean(document.querySelector('input[aria-label="Name of QA"]'))).toBe(!tablet);
    expect(page().includes(SAFETY)).toBe(tablet);
    // An environment's guards may be raised from a tablet, never lowered.
    const envs = appStore.get().tree!.envs;
    expect(envs.some((e) => e.protected) && envs.some((e) => !e.protected)).toBe(true);
    [...document.querySelectorAll(".role-env-row")].forEach((row, i) => {
      const env = envs[i]!;
      expect(row.querySelector<HTMLButtonElement>("[role=switch]")!.disabled).toBe(tablet && env.protected === true);
      for (const option of row.querySelectorAll<HTMLButtonElement>("[role=radio]")) {
        const wider = policyWidth(option.getAttribute("data-value")!) > policyWidth(env.aiPolicy ?? "full");
        expect(option.disabled).toBe(tablet && wider);
      }
    });
  });

  it.each([true, false])("lets a tablet invite with any role but the Admin's, and change or remove no member (on a tablet: %s)", async (tablet) => {
    membersWorld.members = seedMembers();
    const admin = MOCK_ROLES.find((r) => r.builtin)!;
    onTablet(tablet);
    await draw(createElement(MembersPane));
    await until(() => page().includes("Zhou Min"), "the members");
    await until(() => (document.querySelector<HTMLButtonElement>('[aria-label="Zhou Min\'s role"]')!.closest("span")!.getAttribute("title") === SAFETY) === tablet, "the role's title");
    const select = document.querySelector<HTMLButtonElement>('[aria-label="Zhou Min\'s role"]')!;
    expect(select.disabled).toBe(tablet);
    expect(select.closest("span")!.getAttribute("title") === SAFETY).toBe(tablet);
    // Taking back an invitation removes a member record: the computer's too.
    expect(button("Revoke").disabled).toBe(tablet);

    act(() => button("Invite member…").click());
    await settle();
    type(byLabel("Email"), "new@acme.io");
    act(() => document.querySelector<HTMLButtonElement>('.invite-dialog [aria-label="Role"]')!.click());
    await settle();
    const option = (name: string) => [...document.querySelectorAll<HTMLElement>("[role=option]")].find((o) => o.textContent?.startsWith(name))!;
    expect(option(admin.name).getAttribute("aria-disabled") === "true").toBe(tablet);
    expect(option("QA").getAttribute("aria-disabled")).toBeNull();
    act(() => option(admin.name).click());
    await settle();
    act(() => button("Send invite").click());
    await settle(100);
    expect(sent("team.invite").at(-1)?.roleId === admin.id).toBe(!tablet);
  });
});

describe("the environment sheet on a tablet", () => {
  it.each([true, false])("raises a protected environment's guards but never lowers them or deletes it (on a tablet: %s)", async (tablet) => {
    const env = appStore.get().tree!.envs.find((e) => e.protected && e.aiPolicy === "schema")!;
    onTablet(tablet);
    await draw(createElement(EnvSheet, { id: env.id }));
    await answered(tablet);
    expect(document.querySelector<HTMLButtonElement>('[role=switch][aria-label="Protected"]')!.disabled).toBe(tablet);
    expect(document.querySelector<HTMLButtonElement>('[role=switch][aria-label="Require TLS"]')!.disabled).toBe(tablet && env.requireTls === true);
    const policy = (value: string) => document.querySelector<HTMLButtonElement>(`[role=radiogroup][aria-label="AI policy"] [data-value="${value}"]`)!;
    expect([policy("full").disabled, policy("schema").disabled, policy("off").disabled]).toEqual([tablet, false, false]);
    type(byLabel("Type the environment name to confirm"), env.name);
    expect(button("Delete environment").disabled).toBe(tablet);
    expect(page().includes(SAFETY)).toBe(tablet);
  });
});

describe("the connection sheet on a tablet", () => {
  it.each([true, false])("leaves trusting a certificate to the computer (on a tablet: %s)", async (tablet) => {
    const env = appStore.get().tree!.envs[0]!;
    onTablet(tablet);
    await draw(createElement(ConnectionSheet, { kind: "connection", envId: env.id, id: null }));
    await settle();
    type(byLabel("Name"), `selfsigned-${tablet}`);
    type(byLabel("Host"), "selfsigned.example");
    act(() => [...document.querySelectorAll("button")].filter((b) => b.textContent === "Test").at(-1)!.click());
    await until(() => page().includes("The server uses a self-signed certificate"), "the trust box");
    const trust = button("Trust this certificate");
    expect(trust.disabled).toBe(tablet);
    expect(page().includes(TRUST)).toBe(tablet);
  });
});
