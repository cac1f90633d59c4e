// The query screen against the real core host and a real PostgreSQL, in the smallest window with
// the Agent panel open: the panel folds below the editor, a run on its way counts its time, Stop
// cancels it on the server and the results say so instead of showing the answer before it.

import { withCoreAndPostgres } from "./coreWithPostgres.mjs";
import { assert, openPage, test, typeStatement } from "./lib.mjs";

test("against the real core in a 1024x700 window: Stop says the run was stopped and how long it ran, never the answer before it", async ({ browser }) => {
  const orders = ["CREATE TABLE orders (id int PRIMARY KEY, status text NOT NULL)", "INSERT INTO orders VALUES (1, 'paid'), (2, 'paid'), (3, 'refunded')"];
  await withCoreAndPostgres({ postgresSql: orders, prefs: { agentOpen: true } }, async ({ host, served, undo }) => {
    const { context, page, problems } = await openPage(browser, `${served.url}/?bridge=${encodeURIComponent(host.base)}&lang=en`, { width: 1024, height: 700 });
    undo.push(() => context.close());
    await page.locator(".sui-sidebar .item.sub", { hasText: "pg" }).click();
    await page.locator(".tab.on .tab-title").getByText("pg").waitFor();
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
  });
});

test("against the real core: a tab is named by the chosen custom endpoint after its first run", async ({ browser }) => {
  const script = [{ when: "Name this tab", answer: { id: "msg_title", type: "message", role: "assistant", model: "stand-in-model", content: [{ type: "text", text: "Title: Paid orders." }], stop_reason: "end_turn", usage: { input_tokens: 1, output_tokens: 3 } } }];
  await withCoreAndPostgres({ postgresSql: ["CREATE TABLE orders (id int PRIMARY KEY, status text NOT NULL)"], messages: script }, async ({ servers, host, served, undo }) => {
    await host.call("models.save", { model: { id: "m1", name: "Gateway", baseUrl: servers.messages.baseUrl, model: "stand-in-model", runner: "direct", authEnv: "ANTHROPIC_API_KEY", tested: true }, apiKey: "sk-title" });
    await host.call("prefs.set", { patch: { model: { kind: "custom", id: "m1" } } });
    const { context, page, problems } = await openPage(browser, `${served.url}/?bridge=${encodeURIComponent(host.base)}&lang=en`);
    undo.push(() => context.close());
    await page.locator(".sui-sidebar .item.sub", { hasText: "pg" }).click();
    await page.locator(".run-btn").waitFor();
    await typeStatement(page, "SELECT id FROM orders WHERE status = 'paid'");
    await page.keyboard.press("Control+Enter");
    await page.locator(".res-head").getByText("0 rows").waitFor();
    await page.locator(".tab.on .tab-title").getByText("Paid orders", { exact: true }).waitFor({ timeout: 20000 });
    assert(problems.length === 0, problems.join("\n"));
  });
});

test("against the real core: an approval without a statement and a stored answer without parts take nothing down", async ({ browser }) => {
  await withCoreAndPostgres({ prefs: { agentOpen: true } }, async ({ host, served, undo }) => {
    const { context, page, problems } = await openPage(browser, "about:blank", { width: 1340, height: 880 });
    undo.push(() => context.close());
    // The core's answers pass through here, with one bad record slipped into each list.
    const good = { id: "ap_good", source: "agent", envName: "local", connName: "pg", statement: "UPDATE orders SET status = 'paid'", estimate: 2, createdAt: new Date().toISOString() };
    const bad = { id: "ap_bad", source: "agent", envName: "local", createdAt: new Date(Date.now() - 1000).toISOString() };
    await page.route(`${host.base}/rpc`, async (route) => {
      const { method } = JSON.parse(route.request().postData() ?? "{}");
      if (method === "approval.pending") return route.fulfill({ json: { result: [bad, good] } });
      if (method === "agent.history") return route.fulfill({ json: { result: [{ id: "m_bad", role: "assistant", at: "2026-01-01T00:00:00Z" }, { id: "m_user", role: "user", text: "Which orders are paid?", at: "2026-01-01T00:00:00Z" }] } });
      return route.continue();
    });
    await page.goto(`${served.url}/?bridge=${encodeURIComponent(host.base)}&lang=en`);
    const dialog = page.locator(".approval-dialog");
    await dialog.getByText("UPDATE orders SET status = 'paid'").waitFor();
    // The core does not know this approval, so denying it removes it; the bad one never queued.
    await dialog.getByRole("button", { name: "Deny" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.locator(".sui-sidebar .item.sub", { hasText: "pg" }).click();
    await page.locator(".tab.on .tab-title").getByText("pg").waitFor();
    await page.locator(".agent .thread").getByText("Which orders are paid?").waitFor();
    assert((await page.locator(".region-error").count()) === 0, "no region shows an error card");
    assert((await page.locator(".agent .composer").count()) === 1, "the panel keeps its composer");
    assert(problems.length === 0, problems.join("\n"));
  });
});
