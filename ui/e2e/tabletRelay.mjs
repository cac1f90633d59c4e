// A tablet and a computer through the relay stand-in, both in headless Chromium: the computer's
// page on the real core host's bridge, with a real PostgreSQL behind it, and the tablet page in
// kit mode played as the tablet app runs it. The tablet signs in, finds the computer online,
// pairs with the same six digits on both screens, and then drives the app over the encrypted
// channel: a query typed on the tablet runs on PostgreSQL and shows its grid, an outside MCP
// client's write waits for an approval that the tablet allows with its signed decision, and once
// the computer removes the tablet the tablet says so.

import { join } from "node:path";
import { assert, shots, test, typeStatement } from "./lib.mjs";
import { openTablet, outsideClient, pairTablet, startComputer } from "./pairedTablet.mjs";

test("a tablet in kit mode pairs with a real core through the relay, the same six digits on both pages, runs a query on PostgreSQL, allows an outside write with its signed decision and is removed", async ({ browser }) => {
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
    await asking.getByText("UPDATE notes SET body = 'allowed on the tablet' WHERE id = 1").waitFor({ timeout: 20_000 });
    await page.screenshot({ path: join(shots, "tablet-relay-approval.png") });
    await asking.getByRole("button", { name: "Allow once" }).click();
    const written = await write;
    assert(written.ok && !written.call?.isError, `the write allowed on the tablet succeeds: ${JSON.stringify(written).slice(0, 400)}`);
    const stored = await client.read("SELECT body FROM notes WHERE id = 1");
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
