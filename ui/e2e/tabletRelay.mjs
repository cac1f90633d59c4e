// A tablet and a computer through the relay stand-in, both in headless Chromium: the computer's
// page on the real core host's bridge, with a real PostgreSQL behind it, and the tablet page in
// kit mode played as the tablet app runs it. The tablet signs in, finds the computer online,
// pairs with the same six digits on both screens, and then drives the app over the encrypted
// channel: a query typed on the tablet runs on PostgreSQL and shows its grid, an outside MCP
// client's write waits for an approval that the tablet allows with its signed decision, the
// tablets pane on the tablet shows the computer's log with this connection, the computer keeps
// no push registration for a tablet app without a listener, a relay that says "unpaired" takes
// no pairing away, once the computer removes the tablet the tablet says so, and a relay that then
// poses as the computer, its "pair-ok" proven with its own key, pairs nobody the person does not
// confirm.

import { join } from "node:path";
import { post } from "./computers.mjs";
import { assert, shots, test, typeStatement } from "./lib.mjs";
import { openTablet, outsideClient, pairTablet, startComputer } from "./pairedTablet.mjs";
import { dialogAfterCall } from "./settingsApprovals.mjs";

test("a tablet in kit mode pairs with a real core through the relay, the same six digits on both pages, runs a query on PostgreSQL, allows an outside write with its signed decision, shows its connection in the computer's log and is removed", async ({ browser }) => {
  const undo = [];
  try {
    const { site, desk, conn } = await startComputer(browser, undo, ["CREATE TABLE notes (id int PRIMARY KEY, body text)", "INSERT INTO notes VALUES (1, 'from the tablet'), (2, 'second')"]);
    const tablet = await openTablet(browser, site, undo);
    const { page } = tablet;
    // Both screens show the same code; the person says so on the tablet and allows on the computer.
    await pairTablet(page, desk, "tablet-relay-code.png");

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
    const client = await outsideClient(desk);
    const write = client.write("UPDATE notes SET body = 'allowed on the tablet' WHERE id = 1");
    const asking = page.locator(".approval-dialog");
    await asking.getByText("UPDATE notes SET body = 'allowed on the tablet' WHERE id = 1").waitFor(dialogAfterCall);
    await page.screenshot({ path: join(shots, "tablet-relay-approval.png") });
    await asking.getByRole("button", { name: "Allow once" }).click();
    const written = await write;
    assert(written.ok && !written.call?.isError, `the write allowed on the tablet succeeds: ${JSON.stringify(written).slice(0, 400)}`);
    const stored = await client.read("SELECT body FROM notes WHERE id = 1");
    assert(stored.includes("allowed on the tablet"), `the row holds the write: ${stored.slice(0, 300)}`);

    // The tablets pane on the tablet reads the computer's log: this connection is there, open.
    // An app without a listener takes no pushes, so the computer keeps none for it.
    const status = await desk.host.call("tablets.status");
    assert(status.screens.length === 1 && status.screens[0].push === null, `no push registration: ${JSON.stringify(status.screens)}`);
    await page.getByRole("button", { name: /^Settings/ }).first().click();
    const settings = page.getByRole("dialog");
    await settings.getByRole("tab", { name: "Tablets", exact: true }).click();
    const pane = page.locator(".devices-pane");
    await pane.getByText(`${status.name}'s connection log`).waitFor();
    const rows = pane.locator(".devices-log tbody tr");
    await rows.first().waitFor({ timeout: 20_000 });
    const cells = await rows.evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.innerText.trim())));
    const open = cells.filter(([, tablet, what]) => tablet === status.screens[0].name && what === "Connected");
    assert(open.length === 1, `the log shows this connection: ${JSON.stringify(cells)}`);
    await page.screenshot({ path: join(shots, "tablet-relay-log.png") });
    await page.keyboard.press("Escape");
    await settings.waitFor({ state: "detached" });

    // The relay drops the link and then says the computer does not know this tablet: only the
    // computer's own word inside the channel unpairs, so the tablet keeps the pairing, says what
    // it heard, and connects again once the relay stops saying it.
    await post(`${site}/_test/relay/lie`, { unpaired: true });
    await post(`${site}/_test/relay/close-tablets`, { code: 4000, reason: "relay restart" });
    const computerRow = page.locator(".rm-pairing .rm-host", { hasText: "paired" });
    await computerRow.getByRole("button", { name: "Connect" }).click();
    await page.locator(".rm-pairing").getByText(/doesn't recognise this tablet\. The pairing stays here/).waitFor({ timeout: 20_000 });
    await page.screenshot({ path: join(shots, "tablet-relay-unpaired.png") });
    await post(`${site}/_test/relay/lie`, { unpaired: false });
    await computerRow.getByRole("button", { name: "Connect" }).click();
    // The app comes back on the tab it had open, whose tables it reads from the computer again.
    await page.locator(".rm-pairing").waitFor({ state: "detached", timeout: 30_000 });
    await page.locator('.obj[data-object="notes"]').waitFor({ timeout: 30_000 });

    // Removed in the computer's tablet settings, the tablet says who removed it.
    await desk.page.locator(".status-mcp").click();
    await desk.page.getByRole("dialog").getByRole("tab", { name: "Tablets", exact: true }).click();
    const paired = desk.page.locator(".row", { hasText: "can sign approvals" });
    await paired.waitFor();
    await paired.getByRole("button", { name: "Remove" }).click();
    await paired.getByRole("button", { name: "Confirm remove" }).click();
    await page.getByText(/removed this tablet: its key no longer works there\. Pair again to use it\./).waitFor({ timeout: 20_000 });
    await page.screenshot({ path: join(shots, "tablet-relay-removed.png") });

    // The relay plays the computer, down to a "pair-ok" its own key proves. The tablet shows a code
    // the computer never shows and, the relay's allow notwithstanding, only asks the person, who
    // cancels: no pin is kept.
    await post(`${site}/_test/relay/lie`, { poseProven: true });
    const again = page.locator(".rm-pairing .rm-host").getByRole("button", { name: "Pair" });
    await again.waitFor({ timeout: 20_000 });
    await again.click();
    const posed = page.getByRole("dialog");
    await posed.locator(".rm-code-digits").waitFor({ timeout: 30_000 });
    await posed.getByRole("button", { name: "They match", exact: true }).waitFor();
    const asked = await desk.host.call("tablets.status");
    assert(asked.pairings.length === 0, `the computer was never asked: ${JSON.stringify(asked.pairings)}`);
    assert(!/allow/i.test(await posed.locator(".rm-note").allInnerTexts().then((t) => t.join(" "))), "the tablet says nothing of an allow before the person compared");
    await page.screenshot({ path: join(shots, "tablet-relay-posed.png") });
    await posed.getByRole("button", { name: "Cancel" }).click();
    await posed.waitFor({ state: "detached" });
    const pins = await page.evaluate(() => localStorage.getItem("lanternix.remote.pins"));
    assert(Object.keys(JSON.parse(pins ?? "{}")).length === 0, `no pin is kept: ${pins}`);
    await post(`${site}/_test/relay/lie`, { poseProven: false });
    assert(tablet.problems.length === 0, tablet.problems.join("\n"));
    assert(desk.problems.length === 0, desk.problems.join("\n"));
  } finally {
    for (const step of undo.reverse()) await step();
  }
});
