// @vitest-environment jsdom
// The settings panes, approvals and the rules behind them, against the in-page mock back end.
import { act, createElement } from "react";
import { describe, expect, it, vi } from "vitest";

vi.mock("../client", async () => (await import("../testing/mockPage")).mockClient());

import { mergeApprovals, allowReady, clock, expiresMs, requesterName, approvalTitle, estimateText, type Approval } from "../approvals/approvalTexts";
import { approvalQueue, ApprovalHost } from "../approvals/ApprovalHost";
import { setLanguage } from "../i18n/lang";
import { toasts } from "../kit";
import { settingsWorld } from "../mock/settings";
import { world } from "../mock/world";
import { appStore, loadAll } from "../state/appStore";
import { CliOffer, neededSteps } from "./CliOffer";
import { McpPane } from "./mcp/McpPane";
import { portProblem, serverName, snippet, tokenDescription, type McpToken } from "./mcp/mcpTexts";
import { tokenRules } from "./mcp/TokenSheet";
import { ConsentHost } from "../approvals/ConsentHost";
import { AccountPane } from "./AccountPane";
import { QueriesPane } from "./QueriesPane";
import { settleLimit } from "./queriesLimit";
import { takeUpdateStatus, TOLD_KEY, updateLine } from "./updateStatus";
import { codeDigits } from "../invites/CodeInput";
import { InvitesHost } from "../invites/InvitesHost";
import { dismissed, invitations, pairingKeysText, pairings, pairingWho } from "../invites/invites";
import { ownNode, RekeyNotice } from "../invites/RekeyNotice";
import { SignInAddress } from "./SignInAddress";
import { MOCK_PAIRING_CODE, seedInvites, seedPairings, teamWorld } from "../mock/teamRequests";
import { switcherActions } from "../shell/Switcher";
import { auditTime, AuditPane, periodStart } from "./AuditPane";
import { RolesPane } from "./RolesPane";
import { accessText, defaultRole, emailLooksRight, MembersPane } from "./MembersPane";
import { narrows, type Role } from "./teamRoles";
import { MOCK_MEMBER_CODE, MOCK_ROLES, membersWorld, seedAudit, seedMembers } from "../mock/members";
import { navigation } from "../state/navigation";
import { DictationPane, licenceFolder } from "./DictationPane";
import { checkWords, forgetAllBody, readVocabulary, seenText, wordCount } from "./dictationWords";
import { DevicesPane } from "./DevicesPane";
import { ModelsPane } from "./ModelsPanes";
import { fingerprintText, logFrom, logWhat, platformWord } from "./devicesTexts";
import { askToPair, devicesWorld, seedTablets, seedVocabulary } from "../mock/devices";
import { PairingSheet, stillListed, withRequest } from "./PairingSheet";
import { deliverEvent } from "../client";
import { button, byLabel, calls, draw, failures, listeners, page, paste, settle, type, until, useMockPage } from "../testing/mockPage";

const { host } = useMockPage();

/** Pastes `text` into the first box of the 4-digit code. */
const pasteCode = (text: string) => paste(byLabel("Digit 1"), text);

describe("MCP texts", () => {
  it.each([
    ["80", false],
    ["1023", false],
    ["1024", true],
    ["7466", true],
    ["65535", true],
    ["65536", false],
    ["", false],
  ])("port %s can be applied: %s", (text, ok) => {
    expect(portProblem(text)).toBe(ok ? null : "The port must be between 1024 and 65535");
  });

  it.each([
    ["personal", "Anything", "ws1", "lanx"],
    ["team", "Data & Growth", "team_1", "lanx-data-growth"],
    ["team", "  --Ops--  ", "team_1", "lanx-ops"],
    ["team", "数据组", "team_01HXYZ-ABCD1234", "lanx-abcd1234"],
  ] as const)("%s workspace %j is served as %s", (kind, name, id, want) => {
    expect(serverName(kind, name, id)).toBe(want);
  });

  it("writes the token form and the team form of each client", () => {
    const url = "http://127.0.0.1:7466/mcp/personal";
    expect(snippet("claude", url, "lanx", "T")).toBe(`claude mcp add --transport http lanx ${url} \\\n  --header "Authorization: Bearer T"`);
    expect(snippet("claude", url, "lanx-acme", null)).toBe(`claude mcp add --transport http lanx-acme ${url}`);
    expect(JSON.parse(snippet("cursor", url, "lanx", "T"))).toEqual({ mcpServers: { lanx: { url, headers: { Authorization: "Bearer T" } } } });
    expect(snippet("codex", url, "lanx-acme", null)).toBe(`[mcp_servers.lanx-acme]\nurl = "${url}"`);
    expect(snippet("codex", url, "lanx", "T")).toContain('http_headers = { "Authorization" = "Bearer T" }');
    expect(snippet("vscode", url, "lanx-acme", null)).toBe(JSON.stringify({ servers: { "lanx-acme": { type: "http", url } } }, null, 2));
  });

  const envs = [
    { id: "e1", name: "test" },
    { id: "e2", name: "prod", protected: true },
  ];
  const base: McpToken = { id: "t", name: "n", prefix: "lanx_pat_abc…", envIds: null, readOnly: false, autoApproveWrites: false, lastUsedAt: null, expiresAt: null };
  it.each([
    [{}, "Follows my permissions · Every write needs approval · Never used"],
    [{ readOnly: true, envIds: ["e1"] }, "Only test · Read-only · Never used"],
    [{ autoApproveWrites: true }, "Follows my permissions · Writes to prod need approval, others go through without asking · Never used"],
    [{ autoApproveWrites: true, envIds: ["e1", "gone"] }, "Only test and (another workspace's environment) · Writes go through without asking · Never used"],
    [{ lastUsedAt: new Date(Date.now() - 5 * 60_000).toISOString() }, "Follows my permissions · Every write needs approval · Last used 5 min ago"],
  ])("describes token %j", (change, want) => {
    expect(tokenDescription({ ...base, ...change }, envs)).toBe(want);
  });

  it("forces read-only and approval for read-only and protected scopes", () => {
    const read = { id: "r1", name: "a", access: "read", connections: [], tunnels: [] } as never;
    const read2 = { id: "r2", name: "b", access: "read", connections: [], tunnels: [] } as never;
    const prot = { id: "p", name: "prod", access: "write", protected: true, connections: [], tunnels: [] } as never;
    const custom = tokenRules([read, read2, prot], { follow: false, picked: ["r1", "r2"], readOnly: false, approve: false });
    expect(custom).toMatchObject({ onlyRead: true, readOnly: true, approveForced: true });
    expect(tokenRules([prot], { follow: true, picked: [], readOnly: false, approve: false })).toMatchObject({ readOnly: false, approveForced: true, approve: true });
  });
});

describe("default LIMIT", () => {
  it.each([
    ["250000", 500, 10000, { rows: 10000, changed: true, capped: true }],
    ["", 800, 10000, { rows: 800, changed: false, capped: false }],
    ["0", 800, 10000, { rows: 800, changed: false, capped: false }],
    ["1,200", 500, 10000, { rows: 1200, changed: true, capped: false }],
    ["500", 500, 10000, { rows: 500, changed: false, capped: false }],
  ])("%j stored %d cap %d", (typed, stored, cap, want) => {
    expect(settleLimit(typed, stored, cap)).toEqual(want);
  });

  it("drops a value above the team's cap to the cap with a toast", async () => {
    world.teamLimits.maxRows = 2000;
    await draw(createElement(QueriesPane));
    await until(() => page().includes("Never more than Acme's max rows per query (2,000)"), "the team's cap");
    const field = byLabel("Default LIMIT");
    type(field, "5000");
    act(() => field.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    await until(() => (world.prefs.autoLimit as { rows: number }).rows === 2000, "the capped value stored");
    expect(field.value).toBe("2000");
    expect((world.prefs.autoLimit as { rows: number }).rows).toBe(2000);
    expect(toasts.get().map((t) => t.text)).toContain("That's over the max rows per query, so it's set to 2,000");
    world.teamLimits.maxRows = 10000;
  });
});

describe("MCP server pane", () => {
  it("refuses port 80 before sending anything and suggests the next port when one is busy", async () => {
    await draw(createElement(McpPane, { face: "server" }));
    await until(() => byLabel("Port")?.value === "7466", "the running port");
    const field = byLabel("Port");
    expect(field.value).toBe("7466");
    type(field, "80");
    act(() => button("Apply").click());
    expect(host().textContent).toContain("The port must be between 1024 and 65535");
    expect(calls.some((c) => c.method === "mcp.configure")).toBe(false);

    type(field, "7467");
    act(() => button("Apply").click());
    await until(() => page().includes("Port 7467 is used"), "the busy-port text");
    expect(host().textContent).toContain("Port 7467 is used by another program. Try a different one (such as 7468)");
    expect(world.prefs.mcpPort).toBe(7466);

    type(field, "7500");
    act(() => button("Apply").click());
    await until(() => toasts.get().length > 0, "the moved toast");
    expect(world.prefs.mcpPort).toBe(7500);
    expect(toasts.get().map((t) => t.text)).toContain("MCP moved to port 7500. Update the URL in clients already set up");
    expect(appStore.get().app?.mcp?.port).toBe(7500);
    world.prefs = { ...world.prefs, mcpPort: 7466 };
  });

  it("tells a start on a taken port without sending the person to Settings, and the same port applied again moves nothing", async () => {
    world.prefs = { ...world.prefs, mcpPort: 7467 };
    try {
      await draw(createElement(McpPane, { face: "server" }));
      await until(() => page().includes("Couldn't start"), "the failed start");
      expect(host().textContent).toContain("Port 7467 is used by another program. Try a different one (such as 7468)");
      expect(host().textContent).not.toContain("choose another in Settings");

      settingsWorld.busyPorts.delete(7467);
      act(() => button("Apply").click());
      await until(() => page().includes("Running"), "the server started on the freed port");
      await settle(300);
      expect(calls.filter((c) => c.method === "mcp.configure")).toHaveLength(1);
      expect(toasts.get().map((t) => t.text).filter((text) => text.startsWith("MCP moved"))).toEqual([]);
    } finally {
      settingsWorld.busyPorts.add(7467);
      world.prefs = { ...world.prefs, mcpPort: 7466 };
    }
  });
});

describe("the MCP panes' directions in each kind of workspace", () => {
  it.each<[string, boolean, string, string]>([
    ["ws-acme", true, "en", "the apps connected to this one are in Settings → This team · Acme → Connected apps."],
    ["personal", true, "en", "the apps connected to this one are in Settings → Personal → Connected apps."],
    ["personal", false, "en", "the apps connected to this one are in Settings → Not signed in → Connected apps."],
    ["personal", true, "zh", "连到这个工作区的应用在 设置 → 个人 → 连接的应用。"],
  ])("in %s (signed in %s, %s) the server pane leads to the pane the navigation shows", async (ws, signedIn, lang, path) => {
    const kept = { ws: world.currentWs, account: world.account };
    world.currentWs = ws;
    world.account = { ...world.account, signedIn };
    try {
      await loadAll();
      setLanguage(lang as "en" | "zh");
      await draw(createElement(McpPane, { face: "server" }));
      await until(() => page().includes("lanx ls"), "the lanx examples");
      expect(host().querySelector(".row-hint")!.textContent).toContain(path);
      if (ws === "personal") expect(page()).not.toMatch(/This team|这个团队/);
      // The examples read the catalogue every SQL connection has, not a table of a sample database.
      expect(page()).not.toContain("FROM orders");
      expect(page()).toContain("FROM information_schema.tables");
    } finally {
      world.currentWs = kept.ws;
      world.account = kept.account;
      setLanguage("en");
    }
  });
});

describe("personal tokens", () => {
  it("shows a new token once and never again after closing", async () => {
    world.currentWs = "personal";
    await loadAll();
    await draw(createElement(McpPane, { face: "apps" }));
    await until(() => Boolean(button("New token…")), "the new token button");
    act(() => button("New token…").click());
    act(() => button("Create").click());
    await until(() => Boolean(document.querySelector(".token-text")), "the created token");
    const shown = document.querySelector(".token-text")?.textContent ?? "";
    expect(shown).toMatch(/^lanx_pat_/);
    expect(document.body.textContent).toContain("Shown only this once.");
    act(() => button("Done").click());
    await settle();
    expect(document.body.textContent).not.toContain(shown);
    expect(document.body.textContent).toContain(settingsWorld.tokens[0]!.prefix);
    expect(button("New token…").disabled).toBe(true);
    world.currentWs = "ws-acme";
    settingsWorld.tokens = [];
  });
});

describe("approvals", () => {
  const at = (minutesAgo: number) => new Date(Date.now() - minutesAgo * 60_000).toISOString();
  const a = (over: Partial<Approval>): Approval => ({ id: "a", envName: "prod", statement: "DELETE FROM t", createdAt: at(0), ...over });

  it("keeps the queue oldest first, pending only, no id twice", () => {
    const queue = mergeApprovals([a({ id: "b", createdAt: at(1) })], [a({ id: "c", createdAt: at(3) }), a({ id: "b", createdAt: at(1) }), a({ id: "d", state: "allowed" })]);
    expect(queue.map((x) => x.id)).toEqual(["c", "b"]);
  });

  it("counts ten minutes from the creation when the expiry is missing", () => {
    const left = expiresMs(a({ createdAt: at(9) })) - Date.now();
    expect(clock(left)).toMatch(/^(0:59|1:00)$/);
    expect(clock(-5)).toBe("0:00");
  });

  it.each([
    [{ source: "agent", tokenName: "x" }, "The built-in Agent"],
    [{ tokenName: "Claude Code（MacBook）" }, "Claude Code"],
    [{ tokenName: "Cursor (work)" }, "Cursor"],
    [{ tokenName: "（x）" }, "An external Agent"],
  ])("names the requester of %j", (over, want) => {
    expect(requesterName(a(over))).toBe(want);
  });

  it("titles and estimates by the connection", () => {
    expect(approvalTitle(a({ tokenName: "Cursor", protected: true, workspace: { name: "Acme" } }))).toEqual({ before: "Cursor wants to write to ", after: " in Acme" });
    expect(estimateText(a({ estimate: 1, connName: "cache-redis" }))).toBe("Expected to affect 1 key (checked with the same conditions)");
    expect(estimateText(a({ estimate: 3, connName: "pg" }))).toBe("Expected to affect 3 rows (checked with the same conditions)");
    expect(estimateText(a({ estimate: null }))).toBeNull();
  });

  it.each([
    ["", false],
    ["Prod", false],
    ["pro", false],
    ["  prod ", true],
  ])("typing %j allows a protected write: %s", (typed, ok) => {
    expect(allowReady(a({ protected: true }), typed)).toBe(ok);
    expect(allowReady(a({ protected: false }), "")).toBe(true);
  });

  it("keeps Allow once disabled until the exact protected name is typed, then answers", async () => {
    settingsWorld.approvals = [{ id: "appr_x", state: "pending", source: "mcp", tokenName: "Cursor", token: { id: "t" }, envName: "prod", protected: true, connName: "mysql-main", db: "shop", statement: "DELETE FROM orders", estimate: 2, createdAt: at(0), expiresAt: new Date(Date.now() + 600_000).toISOString() }];
    approvalQueue.set([]);
    await draw(createElement(ApprovalHost));
    await until(() => page().includes("Cursor wants to write to prod"), "the approval dialog");
    const allow = button("Allow once");
    expect(allow.disabled).toBe(true);
    const field = byLabel("Environment name");
    type(field, "Prod");
    expect(button("Allow once").disabled).toBe(true);
    type(field, "prod");
    expect(button("Allow once").disabled).toBe(false);
    act(() => button("Allow once").click());
    await until(() => !page().includes("wants to write to"), "the dialog closing");
    expect(calls.find((c) => c.method === "approval.answer")?.params).toEqual({ id: "appr_x", decision: "allow", typedEnvName: "prod" });
    expect(settingsWorld.approvals).toEqual([]);
    expect(document.body.textContent).not.toContain("wants to write to");
  });
});

describe("updates and the command-line offer", () => {
  it("announces one available version once and a newer one again", () => {
    const available = (version: string) => ({ supported: true, state: "available", version });
    takeUpdateStatus(available("0.4.0"));
    takeUpdateStatus(available("0.4.0"));
    takeUpdateStatus(available("0.5.0"));
    expect(toasts.get().map((t) => t.text)).toEqual(["Lanternix 0.4.0 is available.", "Lanternix 0.5.0 is available."]);
    expect(localStorage.getItem(TOLD_KEY)).toBe("0.5.0");
  });

  it.each([
    [{ supported: true, state: "downloading", version: "1.2", progress: { done: 50, total: 200 } }, "Downloading 1.2… 25 %"],
    [{ supported: true, state: "downloading", version: "1.2", progress: { done: 50 } }, "Downloading 1.2…"],
    [{ supported: true, state: "failed" }, "The update didn’t finish."],
    [{ supported: false }, "Lanternix updates with the app that installed it."],
  ])("states %j as %s", (status, want) => {
    expect(updateLine(status)).toBe(want);
  });

  it.each([
    [{ lanx: { path: "/x", onPath: true, configured: true }, shell: { supported: true }, jq: { ok: true }, python: { ok: true } }, []],
    [{ lanx: { path: "/x", onPath: false, configured: false }, shell: { supported: false } }, ["path", "setup"]],
    [{ lanx: { path: null }, shell: { supported: true }, jq: { ok: true }, python: { ok: false } }, ["tools"]],
  ])("needs %j → %j", (status, want) => {
    expect(neededSteps(status)).toEqual(want);
  });
});

describe("consent and signing out", () => {
  it("asks once for an app's consent and adds its grant when allowed", async () => {
    settingsWorld.consent = [{ id: "c1", clientName: "Codex", workspace: { name: "Acme", kind: "team" }, email: "lin@example.com" }];
    const grants = settingsWorld.grants.length;
    await draw(createElement(ConsentHost));
    await until(() => page().includes("Allow Codex to use Lanternix in Acme?"), "the consent dialog");
    expect(page()).toContain("It sees the connections shared in Acme");
    act(() => button("Allow").click());
    await until(() => !page().includes("Allow Codex") && toasts.get().length > 0, "the dialog closing with its toast");
    expect(settingsWorld.grants.length).toBe(grants + 1);
    expect(toasts.get().map((t) => t.text)).toContain("Codex may use Acme now (disconnect it in Settings → This team · Acme → Connected apps)");
  });

  it.each([
    [true, "Sign out"],
    [false, null],
  ])("with team workspaces %s the plan dialog asks first", async (teams, planTitle) => {
    const kept = world.workspaces;
    if (!teams) world.workspaces = world.workspaces.filter((w) => w.kind === "personal");
    world.account = { signedIn: true, name: "Lin", email: "lin@example.com" };
    await loadAll();
    await draw(createElement(AccountPane));
    act(() => button("Sign out").click());
    act(() => button("Sign out?").click());
    if (planTitle) {
      await until(() => Boolean(document.querySelector(".signout-plan")), "the plan dialog");
      expect(page()).toContain("This Mac has team workspaces: Acme");
      expect(world.account.signedIn).toBe(true);
    } else {
      await until(() => world.account.signedIn === false, "signed out at once");
      expect(document.querySelector(".signout-plan")).toBeNull();
    }
    world.workspaces = kept;
    world.account = { signedIn: true, name: "Lin", email: "lin@example.com" };
  });
});

describe("the approval dialog's title", () => {
  it.each<["en" | "zh", string]>([
    ["en", "Cursor wants to write to prod in This computer"],
    ["zh", "Cursor 请求写入 This computer 的 prod"],
  ])("draws a protected environment's lock as an icon, not a character the fonts may lack (%s)", async (lang, words) => {
    settingsWorld.approvals = [];
    await loadAll();
    setLanguage(lang);
    approvalQueue.set([{ id: "appr_p", state: "pending", tokenName: "Cursor", workspace: { name: "This computer" }, envName: "prod", protected: true, statement: "DELETE FROM t", createdAt: new Date().toISOString() }]);
    try {
      await draw(createElement(ApprovalHost));
      const title = document.querySelector(".approval-dialog .sui-dialog-title")!;
      const lock = title.querySelector("svg[role=img]")!;
      expect(lock.querySelector("title")!.textContent).toBe(lang === "en" ? "Protected" : "受保护");
      lock.remove();
      expect(title.textContent!.replace(/\s+/g, " ").trim()).toBe(words);
      expect(title.textContent).toMatch(/^[\p{Script=Latin}\p{Script=Han}\s]*$/u);
    } finally {
      approvalQueue.set([]);
      setLanguage("en");
    }
  });
});

describe("the command-line offer beside a waiting approval", () => {
  it("stays out of the way while an approval waits and draws the approval", async () => {
    world.prefs = { ...world.prefs, toolsPrompted: false };
    settingsWorld.approvals = [{ id: "appr_y", state: "pending", source: "agent", tokenName: "", token: { id: "t" }, envName: "test", protected: false, connName: "pg", db: null, statement: "UPDATE t SET a = 1", estimate: null, createdAt: new Date().toISOString(), expiresAt: new Date(Date.now() + 600_000).toISOString() }];
    approvalQueue.set([]);
    await loadAll();
    await draw(createElement("div", null, createElement(CliOffer), createElement(ApprovalHost)));
    await until(() => page().includes("The built-in Agent wants to write to test"), "the approval dialog");
    approvalQueue.set([]);
    await until(() => page().includes("Set up the lanx command"), "the offer once nothing waits");
    world.prefs = { ...world.prefs, toolsPrompted: true };
    settingsWorld.approvals = [];
  });
});

describe("where lanx is", () => {
  const path = "/opt/Lanternix/lanx";
  it.each([
    ["the first-run offer", () => createElement(CliOffer), "Type lanx in any terminal. May ask for your admin password once (lanx is at /opt/Lanternix/lanx)"],
    ["Settings → MCP & CLI", () => createElement(McpPane, { face: "server" }), "or /usr/local/bin with your admin password once) · /opt/Lanternix/lanx"],
  ])("%s names the program's full path", async (_, element, shown) => {
    const kept = settingsWorld.lanx;
    settingsWorld.lanx = { ...kept, path, onPath: false, linkedAt: null };
    world.prefs = { ...world.prefs, toolsPrompted: false };
    await loadAll();
    await draw(element());
    await until(() => page().includes(path), "the path of lanx");
    expect(page()).toContain(shown);
    world.prefs = { ...world.prefs, toolsPrompted: true };
    settingsWorld.lanx = kept;
  });

  it("a refused Add to PATH shows the core's text with the path", async () => {
    const kept = settingsWorld.lanx;
    settingsWorld.lanx = { ...kept, path, onPath: false, linkedAt: null };
    const refusal = `Add lanx's folder to PATH, or link it into ~/.local/bin: lanx is at ${path}`;
    failures.set("cli.install", { code: "bad_request", message: refusal });
    await draw(createElement(McpPane, { face: "server" }));
    await until(() => Boolean(button("Add to PATH")), "the Add to PATH button");
    act(() => button("Add to PATH").click());
    await until(() => toasts.get().length > 0, "the refusal toast");
    expect(toasts.get().map((t) => t.text)).toContain(refusal);
    settingsWorld.lanx = kept;
  });
});

describe("invitations and new computers of the team", () => {
  it.each([
    ["en", { memberEmail: "chen@example.com", deviceLabel: "ThinkPad" }, "ThinkPad (chen@example.com)"],
    ["en", { memberEmail: "chen@example.com", deviceLabel: null }, "chen@example.com"],
    ["en", { memberEmail: null, deviceLabel: "ThinkPad" }, "Your ThinkPad"],
    ["en", { memberEmail: " ", deviceLabel: "" }, "fallback"],
    ["zh", { memberEmail: "chen@example.com", deviceLabel: "ThinkPad" }, "chen@example.com 的 ThinkPad"],
    ["zh", { memberEmail: null, deviceLabel: "ThinkPad" }, "你的 ThinkPad"],
  ] as const)("names who a pairing comes from (%s, %j)", (lang, p, want) => {
    setLanguage(lang);
    expect(pairingWho({ id: "p", ...p }, "fallback")).toBe(want);
  });

  it.each([
    ["en", { isMe: true, memberRole: "Developer" }, "Confirming gives the new computer the keys of your own account (Developer)."],
    ["en", { isMe: true, memberRole: "Admin", memberAdmin: true }, "Confirming gives the new computer the keys of your own account as an Admin: it will also receive the team's master key."],
    ["en", { memberEmail: "chen@example.com", memberRole: "QA" }, "Confirming gives the new computer the keys of chen@example.com (QA)."],
    ["en", { memberEmail: "chen@example.com", memberRole: null }, "Confirming gives the new computer the keys of chen@example.com."],
    ["en", { memberEmail: "lin@example.com", memberRole: "Admin", memberAdmin: true }, "Confirming gives the new computer the keys of lin@example.com as an Admin: it will also receive the team's master key."],
    ["zh", { isMe: true, memberRole: "Developer" }, "确认后：你自己账号的密钥会交给新电脑（角色：Developer）。"],
    ["zh", { memberEmail: "chen@example.com", memberRole: "QA" }, "确认后：chen@example.com 的密钥会交给新电脑（角色：QA）。"],
    ["zh", { memberEmail: "lin@example.com", memberRole: "Admin", memberAdmin: true }, "确认后：lin@example.com 的密钥会以 Admin 身份交给新电脑，团队的主密钥也会一起给它。"],
  ] as const)("says whose keys a confirmed computer gets (%s, %j)", (lang, p, want) => {
    setLanguage(lang);
    expect(pairingKeysText({ id: "p", ...p })).toBe(want);
  });

  it.each([
    ["12-34", "1234"],
    ["12a4", "124"],
    ["123456", "1234"],
    ["abcd", ""],
  ])("keeps only four digits of %s", (typed, kept) => expect(codeDigits(typed)).toBe(kept));

  it("shows at most two open invitations, puts one off for the session and opens the code dialog by itself", async () => {
    sessionStorage.clear();
    dismissed.set([]);
    teamWorld.invites = seedInvites(true);
    teamWorld.pairings = [];
    await draw(createElement(InvitesHost));
    await until(() => page().includes("Globex invited you to join"), "the invitation banner");
    expect(page()).toContain("Maya Patel invited you to join as Developer · expires in 6 days");
    expect(page()).toContain("Add this Mac to Acme");
    expect(page()).toContain("Enter 3917 on your other computer");
    expect(page()).not.toContain("Initech");
    act(() => [...document.querySelectorAll(".invite-row")][0]!.querySelector<HTMLButtonElement>("button:last-child")!.click());
    await until(() => !page().includes("Globex invited you"), "the put-off invitation leaving the banner");
    expect(JSON.parse(sessionStorage.getItem("lanternix.invites.dismissed") ?? "[]")).toEqual(["inv_globex"]);
    act(() => button("View").click());
    expect(navigation.get().sheet).toEqual({ kind: "workspace", view: "invites" });
    act(() => navigation.set((old) => ({ ...old, sheet: null })));
    teamWorld.invites = [];
    invitations.set([]);
  });

  /** The banner with the seeded new computer only, whose code dialog opens by itself. */
  const openSeededCodeDialog = async () => {
    teamWorld.invites = [];
    teamWorld.pairings = seedPairings(true);
    dismissed.set([]);
    await draw(createElement(InvitesHost));
    await until(() => Boolean(document.querySelector(".device-code-dialog")), "the code dialog opening by itself");
  };

  it("checks a new computer's code: letters never count, a mismatch keeps the dialog, the right code joins it", async () => {
    await openSeededCodeDialog();
    expect(page()).toContain("A new computer wants to join Acme");
    expect(page()).toContain("ThinkPad X1 (chen.jie@example.com) · expires in 9 minutes");
    expect(page()).toContain("Confirming gives the new computer the keys of chen.jie@example.com (Developer).");
    pasteCode("12a4");
    expect(button("Confirm").disabled).toBe(true);
    pasteCode("1234");
    act(() => button("Confirm").click());
    await until(() => page().includes("The 4-digit codes don't match: don't confirm."), "the mismatch message");
    expect(document.querySelector(".device-code-dialog")).not.toBeNull();
    pasteCode(MOCK_PAIRING_CODE);
    expect(page()).not.toContain("don't match");
    act(() => button("Confirm").click());
    await until(() => !document.querySelector(".device-code-dialog"), "the dialog closing");
    expect(toasts.get().map((t) => t.text)).toContain("ThinkPad X1 has joined Acme and received the team keys");
    expect(calls.filter((c) => c.method === "team.confirmDevice").map((c) => c.params.code)).toEqual(["1234", MOCK_PAIRING_CODE]);
    await until(() => pairings.get().length === 0, "the joined computer leaving the list");
  });

  it("refuses a computer whose pairing came to name someone else than the members list, and says so", async () => {
    await openSeededCodeDialog();
    // The cloud now names the Admin, this computer's own member, under the same e-mail.
    teamWorld.pairings[0]!.memberId = "m-lin";
    pasteCode(MOCK_PAIRING_CODE);
    act(() => button("Confirm").click());
    await until(() => page().includes("This pairing names a different person than the team's member list, so it wasn't confirmed"), "the refusal");
    expect(document.querySelector(".device-code-dialog")).not.toBeNull();
    act(() => button("Not me / Later").click());
    await until(() => pairings.get().length === 1 && pairings.get()[0]!.codeReady === false, "the refused computer listed without a code");
    expect(pairings.get()[0]).toMatchObject({ memberEmail: "lin.wei@example.com", memberRole: "Admin", memberAdmin: true, isMe: true });
    expect(document.querySelector(".device-code-dialog")).toBeNull();
    teamWorld.pairings = [];
  });

  it("lists the switcher's actions by workspace, sign-in and device", () => {
    const labels = (a: Parameters<typeof switcherActions>[0]) => switcherActions(a).map((e) => ("label" in e ? `${e.label}${"disabled" in e && e.disabled ? " (off)" : ""}` : "-"));
    const desk = { team: "Acme", invites: 2, claudeInstalled: true, signedIn: true, tablet: false };
    expect(labels(desk)).toEqual(["Invites for you", "Team settings…", "Claude accounts…", "New team…", "Use recovery code…"]);
    expect(labels({ ...desk, team: null, claudeInstalled: false, signedIn: false })).toEqual(["Invites for you"]);
    expect(labels({ ...desk, tablet: true })).toEqual(["Invites for you", "Team settings…", "Claude accounts…", "New team… (off)"]);
    const [invites, team] = switcherActions(desk);
    expect(invites).toMatchObject({ badge: "2" });
    expect(team).toMatchObject({ title: "Settings → This team · Acme" });
    expect(switcherActions({ ...desk, tablet: true })[3]).toMatchObject({ title: "New team workspaces are made on the computer" });
  });
});

describe("the password notice after new keys", () => {
  const tree = {
    workspace: { id: "ws", kind: "team", name: "Acme" },
    envs: [
      { id: "e1", name: "prod", access: "write", protected: true, connections: [{ id: "c-mine", name: "a", kind: "mysql", mine: true }, { id: "c-theirs", name: "b", kind: "mysql", mine: false }], tunnels: [{ id: "t-mine", name: "t", mine: true }] },
    ],
  } as unknown as Parameters<typeof ownNode>[0];
  it.each([
    [{ id: "c-mine", kind: "connection" }, { envId: "e1", kind: "connection" }],
    [{ id: "c-theirs", kind: "connection" }, null],
    [{ id: "t-mine", kind: "tunnel" }, { envId: "e1", kind: "tunnel" }],
    [{ id: "t-mine", kind: "connection" }, null],
    [{ id: "gone", kind: "connection" }, null],
  ])("offers the editor of %j only for the user's own object in the tree", (item, want) => {
    expect(ownNode(tree, { name: "x", ...item })).toEqual(want);
  });

  it("shows the rotation's reason and a row per item, and closes with Got it", async () => {
    await draw(createElement(RekeyNotice));
    act(() => listeners.get("rekey")?.forEach((h) => h({ reason: "Chen Jie left Acme", items: [{ id: "x1", kind: "connection", name: "mysql-main", envName: "prod", members: ["Chen Jie", "Maya Patel"] }, { id: "x2", kind: "tunnel", name: "bastion", envName: "prod", transferredFrom: "Chen Jie" }] })));
    expect(page()).toContain("Change these database passwords");
    expect(page()).toContain("Chen Jie left Acme");
    expect(page()).toContain("Chen Jie, Maya Patel");
    expect(page()).toContain("moved to you from Chen Jie");
    expect(page()).not.toContain("Update password…");
    act(() => button("Got it").click());
    expect(page()).not.toContain("Change these database passwords");
  });

  it("marks only a connection moved without a share list it can read as shared with nobody", async () => {
    await draw(createElement(RekeyNotice));
    const moved = { kind: "connection", envName: "prod", transferredFrom: "Chen Jie" };
    act(() => listeners.get("rekey")?.forEach((h) => h({ items: [{ ...moved, id: "x1", name: "orders", shareAgain: true }, { ...moved, id: "x2", name: "billing", shareAgain: false }] })));
    expect(document.querySelectorAll(".rekey-row").length).toBe(2);
    const rows = [...document.querySelectorAll(".rekey-row")].map((row) => row.textContent ?? "");
    expect(rows[0]).toContain("shared with nobody: share it again");
    expect(rows[1]).not.toContain("shared with nobody");
  });
});

describe("the sign-in address when no browser opens", () => {
  it("shows the address and why, copies it, and goes once the account is signed in", async () => {
    await draw(createElement(SignInAddress));
    const url = "https://solvance.com/api/auth/google/start?app=lanternix&challenge=c";
    act(() => listeners.get("signInAddress")?.forEach((h) => h({ url, reason: "No browser could be opened from here" })));
    expect(page()).toContain("Open this address to sign in");
    expect(page()).toContain("No browser could be opened from here");
    expect(byLabel("Sign-in address").value).toBe(url);
    act(() => button("Copy address").click());
    const copies = () => calls.filter((c) => c.method === "app.copy").map((c) => c.params);
    await until(() => copies().length > 0, "the copy");
    expect(copies()).toEqual([{ text: url }]);
    act(() => listeners.get("account")?.forEach((h) => h({ signedIn: true })));
    expect(page()).not.toContain("Open this address to sign in");
  });
});

describe("team members", () => {
  const roles = MOCK_ROLES as Role[];
  const envs = [
    { id: "env-test", name: "test" },
    { id: "env-staging", name: "staging" },
    { id: "env-prod", name: "prod" },
  ];

  it.each([
    ["dev@acme.io", true],
    ["  Dev@Acme.io ", true],
    ["dev@acme", false],
    ["dev@@acme.io", false],
    ["d ev@acme.io", false],
    ["@acme.io", false],
  ])("checks the invite address %j", (text, ok) => expect(emailLooksRight(text)).toBe(ok));

  it("describes what a role reaches and which changes take access away", () => {
    expect(accessText(roles[1], envs)).toBe("read-write access to test and staging, and read-only access to prod");
    expect(accessText(roles[0], envs)).toBe("read-write access to test, staging and prod");
    expect(accessText({ id: "r", name: "None", access: {} }, envs)).toBe("no access to any environment yet");
    expect(defaultRole(roles)?.name).toBe("Developer");
    expect(defaultRole(roles.filter((r) => r.name !== "Developer"))?.name).toBe("QA");
    expect(narrows(roles[1], roles[2], envs.map((e) => e.id))).toBe(true);
    expect(narrows(roles[2], roles[1], envs.map((e) => e.id))).toBe(false);
  });

  it("puts the old role back when a change fails, and checks a code it knows before sending it", async () => {
    membersWorld.members = seedMembers();
    await draw(createElement(MembersPane));
    await until(() => page().includes("Acme · 4 members · 4 environments"), "the members pane");
    expect(page()).toContain("Needs your action");
    expect(page()).toContain("tom@example.com");
    // A role change that the back end refuses restores the row.
    const zhou = membersWorld.members.find((m) => m.name === "Zhou Min")!;
    membersWorld.members = membersWorld.members.filter((m) => m !== zhou);
    const select = document.querySelector<HTMLButtonElement>('[aria-label="Zhou Min\'s role"]')!;
    act(() => select.click());
    const option = [...document.querySelectorAll<HTMLElement>("[role=option]")].find((o) => o.textContent?.includes("Developer"))!;
    act(() => option.click());
    await until(() => toasts.get().some((t) => t.level === "error"), "the failure toast");
    expect(document.querySelector('[aria-label="Zhou Min\'s role"]')!.textContent).toContain("QA");
    membersWorld.members = [...membersWorld.members, zhou];
    // The code check: a known mismatch disables the button before any request.
    act(() => button("Verify code…").click());
    pasteCode("1111");
    expect(button("Matches, add").disabled).toBe(true);
    expect(page()).toContain("Doesn't match the number on Ana's device");
    pasteCode(MOCK_MEMBER_CODE);
    act(() => button("Matches, add").click());
    await until(() => toasts.get().some((t) => t.text === "Ana Ruiz has joined and received the keys"), "the join");
    expect(calls.filter((c) => c.method === "team.confirmPairing").map((c) => c.params.code)).toEqual([MOCK_MEMBER_CODE]);
    expect(page()).toContain("Acme · 5 members");
  });
});

describe("audit log", () => {
  it.each([
    ["2026-12-16T09:05:07", "09:05:07"],
    ["2026-03-02T14:30:00", "03-02 14:30"],
    ["2025-12-31T23:59:00", "2025-12-31"],
  ])("shows %s as %s", (at, shown) => expect(auditTime(at, new Date("2026-12-16T18:00:00"))).toBe(shown));

  it("starts today at local midnight and the other periods that many days ago", () => {
    const now = new Date("2026-12-16T18:00:00");
    expect(new Date(periodStart("today", now)!).toString()).toBe(new Date("2026-12-16T00:00:00").toString());
    expect(periodStart("7", now)).toBe(new Date(now.getTime() - 7 * 86_400_000).toISOString());
    expect(periodStart("30", now)).toBe(new Date(now.getTime() - 30 * 86_400_000).toISOString());
    expect(periodStart("all", now)).toBeUndefined();
  });

  it("loads 50 records, then the next page from before the last one shown", async () => {
    membersWorld.audit = seedAudit();
    await draw(createElement(AuditPane));
    const week = membersWorld.audit.filter((r) => r.at >= periodStart("7")!).length;
    await until(() => page().includes(`Showing ${week}`), "the last seven days");
    expect(page()).not.toContain("Load 50 more");
    act(() => button("All time").click());
    await until(() => page().includes("Showing 50"), "the first page of all time");
    expect(calls.filter((c) => c.method === "team.audit").at(-1)!.params.filter).toEqual({ limit: 50 });
    act(() => button("Load 50 more").click());
    await until(() => page().includes("Showing 100"), "the second page");
    expect(calls.filter((c) => c.method === "team.audit").at(-1)!.params.filter).toEqual({ limit: 50, before: membersWorld.audit[49]!.at });
  });
});

describe("roles", () => {
  const cell = (role: string, env: string) => document.querySelector<HTMLElement>(`[role=radiogroup][aria-label="${role} in ${env}"]`)!;
  const checked = (role: string, env: string) => cell(role, env).querySelector('[aria-checked="true"]')?.getAttribute("data-value");

  it("saves a cell with every environment written out, and puts the cell back when the save fails", async () => {
    await draw(createElement(RolesPane));
    await until(() => Boolean(cell("QA", "prod")), "the matrix");
    expect(checked("Admin", "prod")).toBe("write");
    expect(cell("Admin", "prod").querySelector("button")!.disabled).toBe(true);
    expect(checked("QA", "prod")).toBe("none");
    const qa = MOCK_ROLES.find((r) => r.name === "QA")!;
    qa.builtin = true; // the back end refuses changes to it for now
    act(() => cell("QA", "prod").querySelector<HTMLButtonElement>('[data-value="write"]')!.click());
    expect(checked("QA", "prod")).toBe("write");
    await until(() => toasts.get().some((t) => t.level === "error"), "the refusal");
    expect(checked("QA", "prod")).toBe("none");
    qa.builtin = false;
    act(() => cell("QA", "prod").querySelector<HTMLButtonElement>('[data-value="read"]')!.click());
    await until(() => qa.access["env-prod"] === "read", "the saved cell");
    expect(qa.access).toEqual({ "env-test": "write", "env-staging": "read", "env-prod": "read", "env-billing": "none" });
    expect(checked("QA", "prod")).toBe("read");
    qa.access = { "env-test": "write", "env-staging": "read" };
  });
});

describe("dictation words", () => {
  const textArea = () => document.querySelector<HTMLTextAreaElement>("textarea")!;
  function typeArea(text: string): void {
    const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
    act(() => {
      setter.call(textArea(), text);
      textArea().dispatchEvent(new Event("input", { bubbles: true }));
    });
  }

  it.each([
    ["a,b", 10, 60, { problem: "Put one word or phrase per line, without commas." }],
    ["甲，乙", 10, 60, { problem: "Put one word or phrase per line, without commas." }],
    ["bad\u0007bell", 10, 60, { problem: "Put one word or phrase per line, without commas." }],
    ["Foo\nfoo\n\n  pg   Bouncer  ", 10, 60, { words: ["Foo", "pg Bouncer"] }],
    ["abcdef", 10, 5, { problem: "Keep each word under 6 characters." }],
    ["a\nb\nc", 2, 60, { problem: "Keep at most 2 words." }],
    ["a\nA\nb", 2, 60, { words: ["a", "b"] }],
  ])("checks %j (at most %d words of %d characters)", (text, max, chars, want) => {
    expect(checkWords(text, max, chars)).toEqual(want);
  });

  it.each([
    [["/usr/share/lanternix/licenses/speech/Apache-2.0.txt"], "/usr/share/lanternix/licenses/speech"],
    [["https://example.org/notices/ThirdPartyNotices.txt", "/opt/lx/share/lanternix/licenses/speech/MIT.txt"], "/opt/lx/share/lanternix/licenses/speech"],
    [["https://example.org/notices/ThirdPartyNotices.txt"], "share/lanternix/licenses/speech"],
    [[], "share/lanternix/licenses/speech"],
  ])("names the licence texts' folder from the files %j as %s", (files, want) => {
    expect(licenceFolder(files.map((file) => ({ name: file, file })))).toBe(want);
  });

  it("takes the default of a limit that is not a whole number of at least 1, and counts in the page's language", () => {
    expect(readVocabulary({ teamMaxWords: 0, myMaxWords: 2.5, maxChars: "9" })).toMatchObject({ teamMaxWords: 500, myMaxWords: 200, maxChars: 60, team: [], pairs: [] });
    expect(wordCount("a\n\n b\n", 200)).toBe("2 of 200");
    expect([seenText(1), seenText(3), forgetAllBody(1), forgetAllBody(4)]).toEqual(["seen once", "seen 3 times", "The one learned word goes. Your own words stay.", "All 4 learned words go. Your own words stay."]);
    setLanguage("zh");
    expect(checkWords("abcdef", 10, 5)).toEqual({ problem: "每个词不超过 5 个字符。" });
    expect(wordCount("a", 9)).toBe("1 / 9");
  });

  it("saves team words with the known version, tells a conflict, and forgets a learned pair after confirming", async () => {
    devicesWorld.words = seedVocabulary();
    await draw(createElement(DictationPane));
    await until(() => page().includes("Acme team words"), "the team words");
    expect(page()).toContain("added by Lin Wei");
    expect(page()).toContain("Already in the team"); // "lanternix" is a team word in another case
    expect(page().indexOf("red is → Redis")).toBeLessThan(page().indexOf("post gress → Postgres"));
    act(() => button("Edit").click());
    typeArea("Lanternix\nClickHouse, Redis");
    act(() => button("Save").click());
    expect(page()).toContain("without commas");
    devicesWorld.words.teamVersion = 9; // someone else saved meanwhile
    typeArea("Lanternix\nClickHouse\nRedis");
    act(() => button("Save").click());
    await until(() => page().includes("Someone else changed the team words."), "the conflict");
    expect(calls.find((c) => c.method === "speech.vocabulary.teamWords")!.params).toEqual({ words: ["Lanternix", "ClickHouse", "Redis"], version: 3 });
    act(() => button("Cancel").click());
    const pair = document.querySelector<HTMLElement>('[data-pair="pair_1"]')!;
    act(() => [...pair.querySelectorAll("button")].find((b) => b.textContent === "Remove")!.click());
    expect(page()).toContain("“post gress” will no longer be read as “Postgres”.");
    act(() => [...document.querySelectorAll<HTMLButtonElement>(".sui-dialog-actions button")].find((b) => b.textContent === "Remove")!.click());
    await until(() => !page().includes("post gress"), "the pair forgotten");
    expect(calls.at(-1)).toEqual({ method: "speech.vocabulary.forget", params: { pair: "pair_1" } });
  });
});

describe("tablets", () => {
  it.each([
    [{ kind: "pairing", outcome: "allowed" }, "Pairing: allowed"],
    [{ kind: "pairing", outcome: "expired" }, "Pairing: timed out"],
    [{ kind: "pairing", outcome: null }, "Pairing"],
    [{ kind: "pairing", outcome: "already paired" }, "Pairing: refused (this tablet is already paired)"],
    [{ kind: "refused", outcome: "env.save", disconnectedAt: "2026-12-16T10:00:00Z" }, "Refused: env.save (only done on the computer)"],
    [{ kind: "connection", outcome: "bad frame", disconnectedAt: "2026-12-16T10:00:00Z" }, "Disconnected (a frame failed to verify)"],
    [{ kind: "connection", outcome: "whatever", disconnectedAt: "2026-12-16T10:00:00Z" }, "Disconnected"],
    [{ kind: "connection", outcome: "revoked" }, "Connected"],
  ])("log entry %j says %s", (entry, want) => {
    expect(logWhat({ id: "e", ...entry })).toBe(want);
  });

  it("shows where a connection came from, else —, and fingerprints in groups of four", () => {
    expect(logFrom({ id: "e", kind: "connection", info: { city: "Berlin", country: "DE", ip: "203.0.113.7", colo: "FRA" } })).toEqual({ text: "Berlin, DE", title: "203.0.113.7 · FRA" });
    expect(logFrom({ id: "e", kind: "connection", info: { ip: "198.51.100.4" } }).text).toBe("198.51.100.4");
    expect(logFrom({ id: "e", kind: "connection" })).toEqual({ text: "—", title: "" });
    expect(fingerprintText("4821935706", "abc")).toBe("4821 9357 06");
    expect(fingerprintText(null, "abc")).toBe("abc");
    expect([platformWord("ios"), platformWord("beos"), platformWord(null)]).toEqual(["iPadOS", "beos", "—"]);
  });

  it("answers a pairing request, removes a tablet with a toast, and runs one action at a time", async () => {
    devicesWorld.tablets = seedTablets(true);
    await draw(createElement(DevicesPane));
    await until(() => page().includes("Studio iPad wants to pair"), "the request");
    expect(page()).toContain("318 274");
    expect(page()).toContain("Fingerprint 4821 9357 0615");
    await until(() => page().includes("Berlin, DE"), "the log");
    const screen = () => document.querySelector('[data-screen="scr_tab"]');
    act(() => button("Allow").click());
    act(() => screen()!.querySelector("button")!.click());
    act(() => button("Confirm remove").click());
    await until(() => page().includes("Paired tablets") && !page().includes("wants to pair"), "the request answered");
    expect(calls.filter((c) => c.method.startsWith("tablets.") && c.method !== "tablets.status" && c.method !== "tablets.log").map((c) => c.method)).toEqual(["tablets.allow"]);
    expect(page()).toContain("Galaxy Tab");
    await until(() => calls.filter((c) => c.method === "tablets.log").length >= 2, "the log reloaded for the new tablet");
    act(() => screen()!.querySelector("button")!.click());
    act(() => button("Confirm remove").click());
    await until(() => !screen(), "the tablet removed");
    expect(toasts.get().map((t) => t.text)).toContain("Galaxy Tab was removed: its key stops working now");
  });
});

describe("the pairing request sheet", () => {
  const req = (id: string, code = "111222") => ({ id, name: `Tab ${id}`, platform: "ios", code });
  it("replaces a request of the same id in place and drops the ones a status no longer lists", () => {
    const list = [req("a"), req("b")].reduce(withRequest, [] as ReturnType<typeof req>[]);
    expect(withRequest(list, req("a", "999000")).map((r) => [r.id, r.code])).toEqual([["a", "999000"], ["b", "111222"]]);
    expect(stillListed(list, { pairings: [req("b")] }).map((r) => r.id)).toEqual(["b"]);
  });

  it("shows the first of two requests, then the next after it was answered, and closes when a status drops it", async () => {
    devicesWorld.tablets = seedTablets(true);
    await draw(createElement(PairingSheet));
    await until(() => page().includes("Studio iPad wants to pair"), "the first request");
    let second!: { id: string };
    act(() => {
      second = askToPair(deliverEvent, "Kitchen iPad", "654321");
    });
    await settle();
    expect(page()).toContain("Studio iPad wants to pair");
    act(() => button("They match: allow").click());
    await until(() => page().includes("Kitchen iPad wants to pair"), "the next request");
    expect(page()).toContain("654 321");
    expect(toasts.get().map((t) => t.text)).toContain("Studio iPad is paired");
    devicesWorld.tablets.pairings = devicesWorld.tablets.pairings.filter((p) => p.id !== second.id);
    act(() => deliverEvent("tablets", { enabled: true, screens: [], pairings: devicesWorld.tablets.pairings }));
    await settle();
    expect(page()).not.toContain("wants to pair");
  });
});

describe("where the key of the saved secrets is", () => {
  it.each([
    ["keyring", "the key that encrypts them is in the system keychain"],
    ["file", "the key that encrypts them is in the file vault.key in Lanternix's data folder"],
  ])("with the vault in the %s, the models pane says so", async (vault, shown) => {
    await loadAll();
    act(() => appStore.set((v) => ({ ...v, app: v.app && { ...v.app, vault } })));
    await draw(createElement(ModelsPane));
    await until(() => page().includes("API keys are saved encrypted"), "the models pane");
    expect(page()).toContain(shown);
  });
});
