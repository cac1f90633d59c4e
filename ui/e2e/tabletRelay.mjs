// A tablet and a computer through the relay stand-in, both in headless Chromium: the computer's
// page on the real core host's bridge, with a real PostgreSQL behind it, and the tablet page in
// kit mode played as the tablet app runs it. The tablet signs in, finds the computer online,
// pairs with the same six digits on both screens, and then drives the app over the encrypted
// channel: a query typed on the tablet runs on PostgreSQL and shows its grid, an outside MCP
// client's write waits for an approval that the tablet allows with its signed decision, and once
// the computer removes the tablet the tablet says so.

import { join } from "node:path";
import { computer } from "./computers.mjs";
import { saveConnection } from "./coreWithPostgres.mjs";
import { assert, freePort, openPage, shots, test, typeStatement } from "./lib.mjs";
import { callText, mcpTool } from "./settingsApprovals.mjs";
import { kitAddress, playTabletApp, tabletPageServer } from "./tabletKit.mjs";
import { startTestServers } from "./testServers.mjs";

/** Clicks Refresh until `row` shows, for the relay's list that the page reads when asked. */
async function refreshUntil(page, row, what) {
  for (let attempt = 0; attempt < 40; attempt++) {
    if (await row.waitFor({ timeout: 500 }).then(() => true, () => false)) return;
    await page.getByRole("button", { name: "Refresh" }).click();
  }
  throw new Error(`never showed: ${what}`);
}

test("a tablet in kit mode pairs with a real core through the relay, the same six digits on both pages, runs a query on PostgreSQL, allows an outside write with its signed decision and is removed", async ({ browser }) => {
  const servers = await startTestServers({ postgres: true, cloud: true, postgresSql: ["CREATE TABLE notes (id int PRIMARY KEY, body text)", "INSERT INTO notes VALUES (1, 'from the tablet'), (2, 'second')"] });
  const undo = [() => servers.stop()];
  try {
    const site = servers.cloud.baseUrl;
    const desk = await computer(browser, site, { userId: "u-lin", name: "Lin", email: "lin@example.com" }, undo);
    const env = await desk.host.call("env.save", { env: { name: "local" } });
    const conn = await saveConnection(desk.host, env.id, "notes-db", "postgres", servers.postgres, true);
    await desk.host.call("tablets.enable", { on: true });

    const served = await tabletPageServer(site);
    undo.push(() => served.server.close());
    const tablet = await openPage(browser, "about:blank", { width: 1180, height: 820 });
    undo.push(() => tablet.context.close());
    const { page } = tablet;
    await playTabletApp(page, site);
    await page.goto(kitAddress(served, site));
    const card = page.locator(".rm-pairing .rm-card");
    await card.getByRole("button", { name: "Sign in to Solvance" }).click();
    await card.getByText("lin@example.com").waitFor();
    const row = card.locator(".rm-host", { hasText: "online" });
    await refreshUntil(page, row, "the computer listed online");

    // Both screens show the same code; the person says so on the tablet and allows on the computer.
    await row.getByRole("button", { name: "Pair" }).click();
    const tabletCode = page.locator(".rm-code-digits");
    await tabletCode.waitFor({ timeout: 30_000 });
    const deskCode = desk.page.locator(".pairing-code");
    await deskCode.waitFor({ timeout: 30_000 });
    const [shown, asked] = [(await tabletCode.innerText()).trim(), (await deskCode.innerText()).trim()];
    assert(/^\d{3} \d{3}$/.test(shown) && shown === asked, `the tablet shows ${shown}, the computer ${asked}`);
    await page.screenshot({ path: join(shots, "tablet-relay-code.png") });
    await page.getByRole("button", { name: "They match", exact: true }).click();
    await desk.page.getByRole("button", { name: "They match: allow" }).click();

    // The app on the tablet, driven over the channel: the computer's connection, a query, its grid.
    const connRow = page.locator(`.sui-sidebar [data-conn-id="${conn.id}"]`);
    await connRow.waitFor({ timeout: 30_000 });
    await connRow.click();
    await page.locator(".tab.on .tab-title").getByText("notes-db").waitFor();
    await typeStatement(page, "SELECT body FROM notes ORDER BY id");
    await page.keyboard.press("Control+Enter");
    await page.locator(".res-head").getByText("2 rows").waitFor({ timeout: 30_000 });
    await page.locator(".grid-body .gc", { hasText: /^from the tablet$/ }).waitFor();
    await page.screenshot({ path: join(shots, "tablet-relay-query.png") });

    // An outside client's write waits for an approval; the tablet answers it with its own key.
    const mcpPort = await freePort();
    await desk.host.call("mcp.configure", { port: mcpPort, enabled: true });
    const { token } = await desk.host.call("mcp.tokens.create", { name: "Claude Code (PC)", envIds: null, readOnly: false, autoApproveWrites: false, expiresDays: null });
    const mcpUrl = `http://127.0.0.1:${mcpPort}/mcp/personal`;
    const write = mcpTool(mcpUrl, token, "execute", { connection: "local/notes-db", statement: "UPDATE notes SET body = 'allowed on the tablet' WHERE id = 1" });
    const asking = page.locator(".approval-dialog");
    await asking.getByText("UPDATE notes SET body = 'allowed on the tablet' WHERE id = 1").waitFor({ timeout: 20_000 });
    await page.screenshot({ path: join(shots, "tablet-relay-approval.png") });
    await asking.getByRole("button", { name: "Allow once" }).click();
    const written = await write;
    assert(written.ok && !written.call?.isError, `the write allowed on the tablet succeeds: ${JSON.stringify(written).slice(0, 400)}`);
    const stored = callText(await mcpTool(mcpUrl, token, "query", { connection: "local/notes-db", statement: "SELECT body FROM notes WHERE id = 1" }));
    assert(stored.includes("allowed on the tablet"), `the row holds the write: ${stored.slice(0, 300)}`);

    // Removed in the computer's tablet settings, the tablet says who removed it.
    await desk.page.locator(".status-mcp").click();
    await desk.page.getByRole("dialog").getByRole("tab", { name: "Tablets", exact: true }).click();
    const paired = desk.page.locator(".row", { hasText: "can sign approvals" });
    await paired.waitFor();
    await paired.getByRole("button", { name: "Remove" }).click();
    await paired.getByRole("button", { name: "Confirm remove" }).click();
    await page.getByText(/removed this tablet: its key no longer works there\. Pair again to use it\./).waitFor({ timeout: 20_000 });
    await page.screenshot({ path: join(shots, "tablet-relay-removed.png") });
    assert(tablet.problems.length === 0, tablet.problems.join("\n"));
    assert(desk.problems.length === 0, desk.problems.join("\n"));
  } finally {
    for (const step of undo.reverse()) await step();
  }
});
