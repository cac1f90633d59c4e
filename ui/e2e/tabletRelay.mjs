// A tablet and a computer through the relay stand-in, both in headless Chromium: the computer's
// page on the real core host's bridge, with a real PostgreSQL behind it, and the tablet page in
// kit mode played as the tablet app runs it. The tablet signs in, finds the computer online,
// pairs with the same six digits on both screens, and then drives the app over the encrypted
// channel: a query typed on the tablet runs on PostgreSQL and shows its grid.

import { join } from "node:path";
import { computer } from "./computers.mjs";
import { saveConnection } from "./coreWithPostgres.mjs";
import { assert, dist, openPage, shots, test, typeStatement } from "./lib.mjs";
import { serveDist } from "./server.mjs";
import { playTabletApp } from "./tabletKit.mjs";
import { startTestServers } from "./testServers.mjs";

/** Clicks Refresh until `row` shows, for the relay's list that the page reads when asked. */
async function refreshUntil(page, row, what) {
  for (let attempt = 0; attempt < 40; attempt++) {
    if (await row.waitFor({ timeout: 500 }).then(() => true, () => false)) return;
    await page.getByRole("button", { name: "Refresh" }).click();
  }
  throw new Error(`never showed: ${what}`);
}

test("a tablet in kit mode pairs with a real core through the relay, the same six digits on both pages, and runs a query on PostgreSQL", async ({ browser }) => {
  const servers = await startTestServers({ postgres: true, cloud: true, postgresSql: ["CREATE TABLE notes (id int PRIMARY KEY, body text)", "INSERT INTO notes VALUES (1, 'from the tablet'), (2, 'second')"] });
  const undo = [() => servers.stop()];
  try {
    const site = servers.cloud.baseUrl;
    const desk = await computer(browser, site, { userId: "u-lin", name: "Lin", email: "lin@example.com" }, undo);
    const env = await desk.host.call("env.save", { env: { name: "local" } });
    const conn = await saveConnection(desk.host, env.id, "notes-db", "postgres", servers.postgres, false);
    await desk.host.call("tablets.enable", { on: true });

    const relay = site.replace(/^http/, "ws") + "/v1/remote";
    const served = await serveDist(dist, `${site} ${site.replace(/^http/, "ws")}`);
    undo.push(() => served.server.close());
    const tablet = await openPage(browser, "about:blank", { width: 1180, height: 820 });
    undo.push(() => tablet.context.close());
    const { page } = tablet;
    await playTabletApp(page, site);
    await page.goto(`${served.url}/?remote=kit&relay=${encodeURIComponent(relay + "/")}&site=${encodeURIComponent(site + "/")}&lang=en`);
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
    assert(tablet.problems.length === 0, tablet.problems.join("\n"));
    assert(desk.problems.length === 0, desk.problems.join("\n"));
  } finally {
    for (const step of undo.reverse()) await step();
  }
});
