// The query screen against the real core host and a real PostgreSQL, in the smallest window with
// the Agent panel open: the panel folds below the editor, a run on its way counts its time, Stop
// cancels it on the server and the results say so instead of showing the answer before it. A
// newcomer's first road with no model and a file vault, in both engines: the AI Editor says why
// Enter sends nothing, the export proposes the table's name and its notice goes when it ends, the
// saved keys are said to be in vault.key, and an MCP port another program held at the server's
// start is told inside Settings without sending the person there.

import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { withCoreAndPostgres } from "./coreWithPostgres.mjs";
import { assert, openPage, shots, test, typeStatement } from "./lib.mjs";
import { leasePort } from "./testPorts.mjs";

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

/** A listener on 127.0.0.1 at a leased port: another program holding it. */
async function holdPort(port) {
  const server = createServer();
  await new Promise((done, fail) => server.once("error", fail).listen({ host: "127.0.0.1", port }, done));
  return () => new Promise((done) => server.close(() => done()));
}

test("against the real core, a newcomer's first road without a model: the AI Editor says why Enter sends nothing, the export names the table and its notice goes, keys are said to be in vault.key, and a taken MCP port is told inside Settings", async ({ browser }) => {
  const saveDir = mkdtempSync(join(tmpdir(), "lanx-e2e-save-"));
  const orders = ["CREATE TABLE orders (id int PRIMARY KEY, status text NOT NULL)", "INSERT INTO orders VALUES (1, 'paid'), (2, 'paid'), (3, 'refunded')"];
  try {
    // The host runs the MCP servers as the program does (and finds no Claude Code to run).
    await withCoreAndPostgres({ postgresSql: orders, hostOptions: { saveDir, agent: true }, prefs: { agentOpen: true } }, async ({ host, served, undo }) => {
      // The server's port is held by another program when the server starts.
      const taken = await leasePort();
      undo.push(() => taken.release());
      const freeTaken = await holdPort(taken.port);
      undo.push(freeTaken);
      // The server starts in the background; the pane hears of its outcome whenever it comes.
      await host.call("prefs.set", { patch: { mcpPort: taken.port, mcpEnabled: true } });

      const { context, page, problems } = await openPage(browser, `${served.url}/?bridge=${encodeURIComponent(host.base)}&lang=en`, { width: 1024, height: 700 });
      undo.push(() => context.close());
      await page.locator(".sui-sidebar .item.sub", { hasText: "pg" }).click();
      await page.locator(".tab.on .tab-title").getByText("pg").waitFor();

      // No model: the drawer's bar names the reason, not the send key, beside a whole attach
      // button, and Enter keeps the text unsent.
      const composer = page.locator(".agent.drawer .composer");
      await composer.locator(".composer-bar .model-warn").waitFor();
      const bar = await composer.locator(".composer-bar").innerText();
      assert(!bar.includes("send"), `the bar promises no send key: ${JSON.stringify(bar)}`);
      const crossed = await composer.evaluate((el) => {
        const box = (part) => part.getBoundingClientRect();
        const [outer, attach, warn] = [box(el), box(el.querySelector(".composer-bar button")), box(el.querySelector(".model-warn"))];
        const whole = (b) => b.height > 0 && b.top >= outer.top - 0.5 && b.bottom <= outer.bottom + 0.5 && b.left >= outer.left - 0.5 && b.right <= outer.right + 0.5;
        const apart = attach.right <= warn.left || warn.right <= attach.left || attach.bottom <= warn.top || warn.bottom <= attach.top;
        return whole(attach) && whole(warn) && apart ? null : JSON.stringify({ outer, attach, warn });
      });
      await page.screenshot({ path: join(shots, "real-core-no-model-drawer.png") });
      assert(!crossed, `the warning line and the attach button show whole and apart: ${crossed}`);
      await composer.locator("textarea").click();
      await page.keyboard.type("Which orders are paid?");
      await page.keyboard.press("Enter");

      // The export proposes what the statement reads, and "Exporting…" goes once it has ended.
      await typeStatement(page, "SELECT id, status FROM orders ORDER BY id");
      await page.keyboard.press("Control+Enter");
      await page.locator(".res-head").getByText("3 rows").waitFor();
      await page.getByRole("button", { name: "Export" }).click();
      await page.getByRole("menuitem", { name: "Export CSV" }).click();
      await page.locator(".sui-toast").getByText(`Exported 3 rows → ${saveDir}/`).waitFor();
      assert((await page.locator(".sui-toast").getByText("Exporting…").count()) === 0, "the Exporting… notice went with the export's end");
      assert(JSON.stringify(readdirSync(saveDir)) === JSON.stringify(["orders.csv"]), `the proposed name is the table's: ${readdirSync(saveDir)}`);
      // By now a sent question would long have left the box for the thread.
      assert((await composer.locator("textarea").evaluate((el) => el.value)) === "Which orders are paid?", "Enter left the text where it was");
      assert((await page.locator(".agent .thread").getByText("Which orders are paid?").count()) === 0, "nothing was sent");

      // The vault is the file here: the texts say so instead of the system keychain.
      await page.getByRole("button", { name: /^Settings/ }).first().click();
      await page.getByRole("tab", { name: "Models", exact: true }).click();
      const pane = page.locator(".sui-settings-pane");
      await pane.getByText(/the key that encrypts them is in the file vault\.key in Lanternix's data folder/).waitFor();
      assert((await pane.getByText(/system keychain/).count()) === 0, "no text puts the key in the system keychain");

      // The port taken at the start is told where the person already is; once freed, applying the
      // same port starts the server and moves nothing, and another port is told as a move.
      await page.getByRole("tab", { name: "MCP & CLI" }).click();
      await pane.getByText("Couldn't start").waitFor();
      await pane.getByText(`Port ${taken.port} is used by another program. Try a different one (such as ${taken.port + 1})`).waitFor();
      assert(!(await pane.innerText()).includes("choose another in Settings"), "the pane does not send the person to Settings");
      await page.screenshot({ path: join(shots, "real-core-mcp-port-taken.png") });
      await freeTaken();
      await pane.getByRole("button", { name: "Apply" }).click();
      await pane.getByText("Running", { exact: true }).waitFor();
      assert((await page.locator(".sui-toast").getByText(/^MCP moved/).count()) === 0, "the same port applied again is no move");
      const next = await leasePort();
      undo.push(() => next.release());
      await pane.getByRole("textbox", { name: "Port" }).fill(String(next.port));
      await pane.getByRole("button", { name: "Apply" }).click();
      await page.locator(".sui-toast").getByText(`MCP moved to port ${next.port}. Update the URL in clients already set up`).waitFor();
      assert(problems.length === 0, problems.join("\n"));
    });
  } finally {
    rmSync(saveDir, { recursive: true, force: true });
  }
}, { webkit: true });
