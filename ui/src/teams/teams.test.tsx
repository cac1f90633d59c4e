// @vitest-environment jsdom
// The team screens against the in-page mock back end: the workspace sheet (invitations, pairing,
// a new team, the recovery code), the 4-digit code boxes, removing a member, the review of roles
// changed in the cloud, the team settings and the audit filters.
import { act, createElement, useState } from "react";
import { describe, expect, it, vi } from "vitest";

vi.mock("../client", async () => (await import("../testing/mockPage")).mockClient());

import { CodeInput, codeValue, pasteInto } from "../invites/CodeInput";
import { toasts } from "../kit";
import { membersWorld, seedAudit, seedMembers } from "../mock/members";
import { seedInvites, teamWorld } from "../mock/teamRequests";
import { inviterAccepts, MOCK_INVITE_CODE, MOCK_RECOVERY_CODE, teamSpaceWorld } from "../mock/teamSpaces";
import { world } from "../mock/world";
import { AuditPane, auditFilter, NO_CHOICES } from "../settings/AuditPane";
import { MembersPane } from "../settings/MembersPane";
import { changeText } from "../settings/PolicyReview";
import { passwordList, reachedEnvs } from "../settings/RemoveMember";
import { TeamPane } from "../settings/TeamPane";
import { appStore, loadAll } from "../state/appStore";
import { afterEvent, afterPoll, needsWorkspaceCheck, startPairing } from "./pairing";
import { recoveryChars, recoveryGroups, recoveryPrintPage } from "./recoveryCode";
import { RecoveryCodeBody } from "./RecoveryViews";
import { WorkspaceSheet } from "./WorkspaceSheet";
import { button, byLabel, draw, page, paste, sent, type, until, useMockPage } from "../testing/mockPage";

useMockPage();

function key(input: HTMLElement, name: string): void {
  act(() => {
    input.dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true }));
  });
}

describe("recovery code", () => {
  it.each([
    ["k7qf 2m9d xw4r 8pnh 3tzc lv", "K7QF-2M9D-XW4R-8PNH-3TZC-LV"],
    ["K7QF-2M9D-XW4R-8PNH-3TZC-LV", "K7QF-2M9D-XW4R-8PNH-3TZC-LV"],
    [" k7-qf_2m9d ", "K7QF-2M9D"],
    ["ünï-code", "NCOD-E"],
  ])("sends %j as %s", (typed, wanted) => expect(recoveryGroups(recoveryChars(typed))).toBe(wanted));

  it("escapes the workspace name and code of the printed page", () => {
    const html = recoveryPrintPage(`<img src=x onerror="alert(1)">&Co`, "AB<CD>");
    expect(html).not.toContain("<img");
    expect(html).toContain("&lt;img src=x onerror=\"alert(1)\"&gt;&amp;Co");
    expect(html).toContain("AB&lt;CD&gt;");
  });

  it("takes over with a code typed in lower case with spaces, sent upper-case in groups of four, after 20 characters", async () => {
    await draw(createElement(WorkspaceSheet, { view: "recover" }));
    await until(() => page().includes("Acme · 6 members"), "the team workspaces");
    const field = byLabel("Recovery code");
    type(field, "k7qf 2m9d xw4r 8pnh 3tz");
    expect(field.value).toBe("K7QF 2M9D XW4R 8PNH 3TZ");
    expect(button("Take over").disabled).toBe(true);
    type(field, MOCK_RECOVERY_CODE.toLowerCase().replace(/-/g, " "));
    expect(button("Take over").disabled).toBe(false);
    act(() => button("Take over").click());
    await until(() => page().includes("New recovery code for Acme"), "the rotated code view");
    expect(sent("team.recovery.use")).toEqual([{ workspaceId: "ws-acme", code: MOCK_RECOVERY_CODE }]);
    expect(sent("team.recovery.rotate")).toHaveLength(1);
    expect(page()).toContain("The old recovery code no longer works.");
    const shown = document.querySelector(".ws-recovery-code code")!.textContent!;
    expect(shown).toBe(teamSpaceWorld.recoveryCodes["ws-acme"]);
    expect(button("Done").disabled).toBe(true);
    act(() => document.querySelector<HTMLInputElement>(".ws-saved input")!.click());
    expect(button("Done").disabled).toBe(false);
  });

  it("says beside the code of a new team which connections it could not copy in", async () => {
    await draw(createElement(RecoveryCodeBody, { shown: { ws: "Acme", code: MOCK_RECOVERY_CODE, rotated: false, copyError: "The cloud is unreachable" } }));
    expect(page()).toContain("Some connections weren't copied into Acme: The cloud is unreachable. They're still in your Personal workspace");
    expect(document.querySelector(".ws-recovery-code code")!.textContent).toBe(MOCK_RECOVERY_CODE);
  });
});

describe("4-digit code boxes", () => {
  it.each([
    [0, "12-34", "1234", 3],
    [0, "9", "9", 1],
    [2, "5678", "  56", 3],
    [1, "ab", "", 1],
  ])("pasting at box %i the text %j gives %j and focuses box %i", (at, text, value, focus) => {
    const pasted = pasteInto([" ", " ", " ", " "], at, text);
    expect(pasted.boxes.join("")).toBe(value.padEnd(4));
    expect(pasted.focus).toBe(focus);
  });

  it("keeps the digits with trailing blanks removed", () => expect([codeValue(["1", " ", "3", " "]), codeValue([" ", " ", " ", " "])]).toEqual(["1 3", ""]));

  it("fills the four boxes from a paste, moves on while typing and goes back on Backspace", async () => {
    function Holder() {
      const [code, setCode] = useState("");
      return createElement("div", null, createElement(CodeInput, { value: code, onChange: setCode, onEnter: () => undefined }), createElement("output", null, `[${code}]`));
    }
    await draw(createElement(Holder));
    const box = (n: number) => byLabel(`Digit ${n}`);
    paste(box(1), "12-34");
    expect([1, 2, 3, 4].map((n) => box(n).value)).toEqual(["1", "2", "3", "4"]);
    expect(document.activeElement).toBe(box(4));
    type(box(4), "");
    expect(page()).toContain("[123]");
    key(box(4), "Backspace");
    expect(page()).toContain("[12]");
    expect(document.activeElement).toBe(box(3));
    type(box(3), "7");
    expect(page()).toContain("[127]");
    expect(document.activeElement).toBe(box(4));
  });
});

describe("pairing", () => {
  const invite = { id: "inv", kind: "member", status: "pairing", workspaceId: "ws-x", workspaceName: "X", pairingCode: "1234" };
  it.each([
    ["gone while its workspace is listed", [[undefined, true]], "joined"],
    ["missing once", [[undefined, false]], "waiting"],
    ["missing twice in a row", [[undefined, false], [undefined, false]], "void"],
    ["missing, back, missing", [[undefined, false], [invite, false], [undefined, false]], "waiting"],
    ["listed as revoked", [[{ ...invite, status: "revoked" }, false]], "void"],
  ] as const)("an invitation %s is %s", (_what, polls, phase) => {
    const state = polls.reduce((s, [listed, joined]) => afterPoll(s, listed, joined), startPairing(invite));
    expect(state.phase).toBe(phase);
  });

  it.each([
    ["an invitation still pairing here", invite, { ...invite }, false],
    ["an invitation the cloud lists as accepted", invite, { ...invite, status: "accepted" }, true],
    ["an invitation gone from the list", invite, undefined, true],
    ["a device pairing still listed", { ...invite, kind: "device" }, { ...invite, kind: "device", status: "open" }, false],
  ] as const)("%s asks the workspace list: %s", (_what, first, listed, asks) => {
    expect(needsWorkspaceCheck(startPairing(first), listed)).toBe(asks);
  });

  it("turns void at once on an expired event and keeps a new code", () => {
    const coded = afterEvent(startPairing({ ...invite, pairingCode: null }), { status: "pairing", pairingCode: "5555" });
    expect([coded.phase, coded.invite.pairingCode]).toEqual(["waiting", "5555"]);
    expect(afterEvent(coded, { status: "expired" }).phase).toBe("void");
  });

  it("accepts an invitation, shows its code, and joins once its person says the Admin accepted it", async () => {
    teamWorld.invites = seedInvites(true);
    teamSpaceWorld.confirmAfterMs = 60_000;
    await draw(createElement(WorkspaceSheet, { view: "invites" }));
    await until(() => page().includes("Globex invited you to join"), "the invitations");
    expect(page()).toContain("Maya Patel invited you to join as Developer · Expires in 6 days");
    expect(page()).toContain("Add this Mac to Acme");
    expect(page()).not.toContain("Initech");
    act(() => button("Accept").click());
    await until(() => page().includes(MOCK_INVITE_CODE), "the code to read out");
    expect(sent("team.acceptInvite")).toEqual([{ inviteId: "inv_globex" }]);
    expect(page()).toContain("Tell Maya Patel these 4 digits");
    // Pressed before the Admin entered the code: no keys, the view stays.
    act(() => button("Maya Patel accepted the code").click());
    await until(() => page().includes("Whoever invited you hasn't accepted this code yet"), "the refusal");
    act(() => inviterAccepts("inv_globex", () => undefined));
    act(() => button("Maya Patel accepted the code").click());
    await until(() => page().includes("Joined Globex"), "the joined view");
    expect(sent("team.confirmJoin")).toEqual([
      { workspaceId: "ws-globex", pairingId: "inv_globex" },
      { workspaceId: "ws-globex", pairingId: "inv_globex" },
    ]);
    act(() => button("Switch to Globex").click());
    await until(() => appStore.get().tree?.workspace.id === "ws-globex", "the switch");
    expect(toasts.get().map((t) => t.text)).toContain("Switched to Globex");
    world.currentWs = "ws-acme";
    world.workspaces = world.workspaces.filter((w) => w.id !== "ws-globex");
    teamWorld.invites = [];
    teamWorld.inviterAccepted.clear();
  });

  it("takes a new computer's keys only once its person says the other computer accepted the code", async () => {
    teamWorld.invites = seedInvites(true);
    await draw(createElement(WorkspaceSheet, { view: "invites" }));
    await until(() => page().includes("Add this Mac to Acme"), "the invitations");
    act(() => button("View").click());
    await until(() => page().includes("Waiting for your other computer to confirm…"), "the code view");
    expect(page()).toContain("3917");
    expect(sent("team.confirmJoin")).toEqual([]);
    act(() => button("My other computer accepted it").click());
    await until(() => page().includes("This Mac has joined Acme"), "the joined view");
    expect(sent("team.confirmJoin")).toEqual([{ workspaceId: "ws-acme", pairingId: "inv_device" }]);
    teamWorld.invites = [];
  });
});

describe("invites while signed out", () => {
  it("say to sign in, and the button starts the sign-in", async () => {
    teamWorld.invites = [];
    const account = world.account;
    world.account = { signedIn: false };
    await loadAll();
    await draw(createElement(WorkspaceSheet, { view: "invites" }));
    await until(() => page().includes("sign in to your Solvance account to see them"), "the hint");
    expect(page()).not.toContain("No invites for you right now.");
    act(() => button("Sign in").click());
    expect(sent("account.signIn")).toEqual([{}]);
    world.account = account;
    await loadAll();
  });
});

describe("a new team", () => {
  it("creates a team in a new vendor team and shows its code once", async () => {
    world.currentWs = "personal";
    await loadAll();
    await draw(createElement(WorkspaceSheet, { view: "create" }));
    await until(() => page().includes("Acme already has a Lanternix workspace"), "the vendor teams");
    expect(page()).toContain("Initech: only its owners and admins can add a workspace");
    expect(page()).toContain("Brings along the personal workspace's 1 environment and 2 connections");
    type(byLabel("Team name"), "   ");
    act(() => button("Create team").click());
    expect(page()).toContain("Give the team a name");
    expect(sent("ws.createTeam")).toEqual([]);
    type(byLabel("Team name"), "Umbrella");
    act(() => button("Create team").click());
    await until(() => page().includes("Umbrella created · Save the Admin recovery code"), "the code view");
    expect(sent("ws.createTeam")).toEqual([{ name: "Umbrella", fromPersonal: true, newTeam: true }]);
    expect(document.querySelector(".ws-recovery-code code")!.textContent).toMatch(/^([A-Z0-9]{4}-){5}[A-Z0-9]{2}$/);
    world.workspaces = world.workspaces.filter((w) => w.name !== "Umbrella");
    world.currentWs = "ws-acme";
  });
});

describe("members", () => {
  it.each([
    [{ admin: true, roleBefore: "Developer", roleNow: "Admin" }, "Becomes an Admin (was Developer)"],
    [{ admin: true, roleBefore: null }, "Becomes an Admin (was no role)"],
    [{ roleBefore: null, roleNow: "QA", envs: [{ envId: "e", envName: "prod", before: "none", now: "read" }], export: true }, "Role: new member → QA · prod: None → Read · Can export"],
    [{ roleBefore: "QA", roleNow: "QA", envs: [{ envId: "e", envName: "test", before: "read", now: "write" }] }, "test: Read → Read & write"],
  ] as const)("describes the change %j", (change, text) => expect(changeText({ memberId: "m", ...change })).toBe(text));

  it("lists what a role reaches with protected environments marked, and the passwords to copy", () => {
    const envs = [
      { id: "a", name: "test" },
      { id: "b", name: "prod", protected: true },
      { id: "c", name: "billing" },
    ];
    expect(reachedEnvs({ id: "r", name: "Dev", access: { a: "write", b: "read", c: "none" } }, envs)).toEqual(["test", "prod 🔒"]);
    expect(reachedEnvs({ id: "r", name: "Admin", builtin: true }, envs)).toHaveLength(3);
    expect(passwordList({ changePasswordsIn: [{ envName: "prod", connName: "mysql-main" }, { envName: "staging", connName: "pg" }] })).toBe("prod › mysql-main\nstaging › pg");
  });

  it("tells the Admin on the member's own row which devices get no keys until confirmed again", async () => {
    membersWorld.members = seedMembers().map((m) => (m.id === "m-zhou" ? { ...m, devicesToConfirm: 2 } : m));
    await draw(createElement(MembersPane));
    await until(() => page().includes("Zhou Min"), "the members");
    const rows = [...document.querySelectorAll(".member-row")];
    const line = "confirmed by an older version can't be tied to this member here and get no keys until confirmed again";
    expect(rows.filter((r) => r.textContent?.includes(line)).map((r) => r.textContent?.includes("Zhou Min"))).toEqual([true]);
    expect(rows.find((r) => r.textContent?.includes("Zhou Min"))!.textContent).toMatch(/2 \w+s confirmed by an older version/);
  });

  it("asks from your own row for an Admin to confirm this computer again", async () => {
    membersWorld.members = seedMembers();
    await draw(createElement(MembersPane));
    await until(() => page().includes("Zhou Min"), "the members");
    const label = "Ask an Admin to confirm this computer again";
    const rows = [...document.querySelectorAll(".member-row")];
    expect(rows.filter((r) => [...r.querySelectorAll("button")].some((b) => b.textContent === label)).map((r) => r.textContent?.includes("Lin Wei"))).toEqual([true]);
    act(() => button(label).click());
    await until(() => sent("team.askConfirmation").length === 1, "the request");
    await until(() => toasts.get().some((t) => t.text.includes("enter the 4-digit code this computer shows")), "the toast");
  });

  it("removes a member whose role reached none of your connections: no password list", async () => {
    membersWorld.members = seedMembers();
    await draw(createElement(MembersPane));
    await until(() => page().includes("Zhou Min"), "the members");
    const row = [...document.querySelectorAll(".member-row")].find((r) => r.textContent?.includes("Zhou Min"))!;
    act(() => [...row.querySelectorAll("button")].find((b) => b.textContent === "Remove")!.click());
    expect(page()).toContain("Zhou Min's role reaches test and staging.");
    act(() => button("Remove and rekey").click());
    await until(() => page().includes("Removed Zhou Min"), "the result");
    expect(sent("team.remove")).toEqual([{ memberId: "m-zhou" }]);
    expect(page()).toContain("None of your connections reached them.");
    expect(page()).not.toContain("Change these database passwords");
    expect(membersWorld.members.some((m) => m.id === "m-zhou")).toBe(false);
  });

  it("says in one sentence that a removal whose new team key the cloud refused has not finished, and the same dialog retries it", async () => {
    membersWorld.members = seedMembers();
    teamSpaceWorld.refusedRotations = 1;
    await draw(createElement(MembersPane));
    await until(() => page().includes("Zhou Min"), "the members");
    const row = [...document.querySelectorAll(".member-row")].find((r) => r.textContent?.includes("Zhou Min"))!;
    act(() => [...row.querySelectorAll("button")].find((b) => b.textContent === "Remove")!.click());
    act(() => button("Remove and rekey").click());
    await until(() => page().includes("The removal hasn't finished because the cloud refused the new team key: try again"), "the refusal");
    expect(page()).not.toContain("Removed Zhou Min");
    act(() => button("Remove and rekey").click());
    await until(() => page().includes("Removed Zhou Min"), "the result");
    expect(sent("team.remove")).toEqual([{ memberId: "m-zhou" }, { memberId: "m-zhou" }]);
    expect(teamSpaceWorld.unfinishedRemovals.size).toBe(0);
  });

  it("keeps a removal whose new team key the cloud refused under Needs your action after its dialog is closed, and finishes it from there", async () => {
    membersWorld.members = seedMembers();
    teamSpaceWorld.refusedRotations = 1;
    await draw(createElement(MembersPane));
    await until(() => page().includes("Zhou Min"), "the members");
    const row = [...document.querySelectorAll(".member-row")].find((r) => r.textContent?.includes("Zhou Min"))!;
    act(() => [...row.querySelectorAll("button")].find((b) => b.textContent === "Remove")!.click());
    act(() => button("Remove and rekey").click());
    await until(() => page().includes("The removal hasn't finished"), "the refusal");
    act(() => button("Cancel").click());
    // As the page's store does on the "workspace" event the removal sent.
    await act(async () => loadAll());
    await until(() => document.querySelector(".unfinished-removal") !== null, "the unfinished removal");
    expect(page()).toContain("Needs your action");
    const unfinished = document.querySelector(".unfinished-removal")!;
    expect(unfinished.textContent).toContain("Zhou Min");
    expect(unfinished.textContent).toContain("The removal hasn't finished because the cloud refused the new team key: try again");
    act(() => button("Finish removal").click());
    await until(() => page().includes("Removed Zhou Min"), "the result");
    await until(() => document.querySelector(".unfinished-removal") === null, "the row leaving");
    expect(page()).toContain("Removed Zhou Min");
    expect(sent("team.remove")).toEqual([{ memberId: "m-zhou" }, { memberId: "m-zhou" }]);
  });

  it("shows the passwords to change and a new recovery code when an Admin's removal rekeys", async () => {
    membersWorld.members = [...seedMembers().map((m) => (m.id === "m-chen" ? { ...m, roleId: "role-admin" } : m))];
    await draw(createElement(MembersPane));
    await until(() => page().includes("Chen Jie"), "the members");
    const row = [...document.querySelectorAll(".member-row")].find((r) => r.textContent?.includes("Chen Jie"))!;
    act(() => [...row.querySelectorAll("button")].find((b) => b.textContent === "Remove")!.click());
    act(() => button("Remove and rekey").click());
    await until(() => page().includes("Removed Chen Jie"), "the result");
    expect(page()).toContain("New keys for 1 of your connections they could use");
    expect(page()).toContain("1 shared with everyone moved to an Admin who could open them (re-keyed); the other 2 are deleted");
    expect(page()).toContain("New Admin recovery code");
    expect(page()).toContain("moved to you from Chen Jie");
    expect(button("Update password…")).toBeTruthy();
  });

  it("asks an Admin to review roles changed in the cloud and confirms them with the digest", async () => {
    teamSpaceWorld.policy = {
      state: "review",
      digest: "d1",
      changes: [{ memberId: "m-zhou", name: "Zhou Min", email: "zhou.min@example.com", admin: true, roleBefore: "QA", roleNow: "Admin", envs: [], export: false }],
    };
    membersWorld.members = seedMembers();
    await draw(createElement(MembersPane));
    await until(() => page().includes("Roles changed without an Admin's confirmation"), "the banner");
    expect(page()).toContain("give Zhou Min more access");
    act(() => button("Review and confirm…").click());
    expect(page()).toContain("Becomes an Admin (was QA)");
    act(() => button("Confirm these changes").click());
    await until(() => !page().includes("Roles changed without"), "the banner leaving");
    expect(sent("team.policyConfirm")).toEqual([{ digest: "d1" }]);
    expect(toasts.get().map((t) => t.text)).toContain("Confirmed. The new access is in effect");
  });
});

describe("team settings", () => {
  const maxRows = () => byLabel("Max rows per query");
  const leave = (input: HTMLInputElement) => act(() => input.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));

  it("saves 20,000 typed as max rows on leaving the field, restores the stored value for 0 and after a failed save", async () => {
    world.teamLimits = { maxRows: 10000, maxExport: 100000 };
    await draw(createElement(TeamPane));
    await until(() => Boolean(maxRows()), "the settings");
    expect(maxRows().value).toBe("10,000");
    type(maxRows(), "20,000");
    leave(maxRows());
    await until(() => toasts.get().some((t) => t.text === "Saved"), "the save");
    expect(sent("team.settings.save")).toEqual([{ settings: { maxRows: 20000 } }]);
    expect(maxRows().value).toBe("20,000");
    type(maxRows(), "0");
    leave(maxRows());
    expect(maxRows().value).toBe("20,000");
    type(maxRows(), "2000000");
    leave(maxRows());
    expect(maxRows().value).toBe("2,000,000");
    await until(() => toasts.get().some((t) => t.level === "error"), "the refusal");
    expect(maxRows().value).toBe("20,000");
    expect(world.teamLimits.maxRows).toBe(20000);
    expect(sent("team.settings.save")).toHaveLength(2);
  });
});

describe("audit filters", () => {
  it("sends only the filters that are set, the search trimmed", () => {
    const now = new Date("2026-12-16T18:00:00Z");
    expect(auditFilter({ ...NO_CHOICES, source: "mcp", text: "  orders " }, "all", now)).toEqual({ source: "mcp", text: "orders" });
    expect(auditFilter(NO_CHOICES, "7", now)).toEqual({ from: "2026-12-09T18:00:00.000Z" });
  });

  it("keeps the filters when loading the next page, and opens a row to its full statement", async () => {
    membersWorld.audit = seedAudit();
    await draw(createElement(AuditPane));
    act(() => button("All time").click());
    await until(() => page().includes("Showing 50"), "the first page");
    act(() => document.querySelector<HTMLButtonElement>('[aria-label="Result"]')!.click());
    act(() => [...document.querySelectorAll<HTMLElement>("[role=option]")].find((o) => o.textContent === "Succeeded")!.click());
    await until(() => page().includes("Clear filters") && Boolean(button("Load 50 more")), "the first page of successes");
    expect(sent("team.audit").at(-1)!.filter).toEqual({ result: "ok", limit: 50 });
    const succeeded = membersWorld.audit.filter((r) => r.result === "ok");
    act(() => button("Load 50 more").click());
    await until(() => page().includes(`Showing ${succeeded.length}`), "the second page");
    expect(sent("team.audit").at(-1)!.filter).toEqual({ result: "ok", limit: 50, before: succeeded[49]!.at });
    const first = document.querySelector<HTMLElement>(".audit-row")!;
    act(() => first.click());
    expect(document.querySelector(".audit-full")).not.toBeNull();
    expect(document.querySelector(".audit-detail")!.textContent).toContain("@example.com");
  });
});
