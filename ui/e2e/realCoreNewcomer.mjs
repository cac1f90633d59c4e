// The query screen against the real core host and a real PostgreSQL, in the smallest window with
// the Agent panel open: the panel folds below the editor, a run on its way counts its time, Stop
// cancels it on the server and the results say so instead of showing the answer before it.

import { startCoreHost } from "./coreHost.mjs";
import { assert, dist, openPage, test, typeStatement } from "./lib.mjs";
import { serveDist } from "./server.mjs";
import { startTestServers } from "./testServers.mjs";

test("against the real core in a 1024x700 window: Stop says the run was stopped and how long it ran, never the answer before it", async ({ browser }) => {
  const servers = await startTestServers({ postgres: true, postgresSql: ["CREATE TABLE orders (id int PRIMARY KEY, status text NOT NULL)", "INSERT INTO orders VALUES (1, 'paid'), (2, 'paid'), (3, 'refunded')"] });
  const undo = [() => servers.stop()];
  try {
    const host = await startCoreHost();
    undo.push(() => host.stop());
    const served = await serveDist(dist, host.origin);
    undo.push(() => served.server.close());
    const pg = servers.postgres;
    await host.call("prefs.set", { patch: { agentOpen: true } });
    const env = await host.call("env.save", { env: { name: "local" } });
    await host.call("conn.save", {
      conn: { envId: env.id, name: "pg", kind: "postgres", host: pg.host, port: pg.port, database: pg.database, readUser: pg.user, tls: "require", pinnedCert: pg.fingerprint },
      secrets: { readPassword: pg.password },
    });
    const { context, page, problems } = await openPage(browser, `${served.url}/?bridge=${encodeURIComponent(host.base)}&lang=en`, { width: 1024, height: 700 });
    undo.push(() => context.close());
    await page.locator(".sui-sidebar .item.sub", { hasText: "pg" }).click();
    await page.locator(".main.with-drawer .agent.drawer .composer").waitFor();
    await page.locator(".res-wrap .run-btn, .run-btn").first().waitFor();
    await page.locator(".res-wrap").waitFor();
    const cover = await page.evaluate(() => {
      const a = document.querySelector(".agent").getBoundingClientRect();
      return [".editor", ".run-btn", ".res-wrap"].filter((sel) => {
        const b = document.querySelector(sel)?.getBoundingClientRect();
        return !b || (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom);
      });
    });
    assert(cover.length === 0, `the drawer leaves the editor, Run and the results free: ${cover}`);

    await typeStatement(page, "SELECT id, status FROM orders ORDER BY id");
    await page.keyboard.press("Control+Enter");
    await page.locator(".res-head").getByText("3 rows").waitFor();

    await typeStatement(page, "SELECT pg_sleep(60)");
    await page.keyboard.press("Control+Enter");
    const head = page.locator(".res-head");
    await head.getByText("Running…").waitFor();
    // The time it has run counts up while it runs.
    await head.locator(".res-elapsed").getByText(/^[1-9][\d.]* s$/).waitFor({ timeout: 10000 });
    assert((await page.locator(".res-body .grid").count()) === 0, "the answer before it is not shown as this run's");
    await page.getByRole("button", { name: "Stop" }).click();
    await page.locator(".res-wrap").getByText("Canceled.").waitFor();
    await head.getByText(/^Canceled · ran [\d,]+ ms$/).waitFor();
    await page.locator(".status").getByText("Canceled", { exact: true }).waitFor();
    assert((await page.locator(".res-body .grid").count()) === 0, "no grid after Stop");

    // The server ended the statement: the next run answers at once on the same session.
    await typeStatement(page, "SELECT count(*) AS n FROM orders");
    await page.keyboard.press("Control+Enter");
    await page.locator(".res-head").getByText("1 row").waitFor({ timeout: 10000 });
    assert(problems.length === 0, problems.join("\n"));
  } finally {
    for (const step of undo.reverse()) await step();
  }
});
