// The agent panel against the real core host, the real Claude Code program aimed at the Messages
// API stand-in (scripted replies) and a real PostgreSQL: a question streams an answer whose query
// tool ran on the server, a proposal card puts its statement into the editor, the Agent button and
// the rail carry the busy mark through turns that never write text, stop ends a turn that never
// finishes, and the conversation is still there after a reload.

import { existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { startCoreHost } from "./coreHost.mjs";
import { assert, dist, openPage, shots, test, typeStatement } from "./lib.mjs";
import { serveDist } from "./server.mjs";
import { missingProgram, startTestServers } from "./testServers.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const CLAUDE = process.env.LANTERNIX_CLAUDE ?? resolve(here, "../../testing/npm/node_modules/.bin/claude");

const QUESTION = "How many orders are paid?";
const COUNT = "SELECT status, count(*) AS n FROM orders GROUP BY status ORDER BY status";
const PROPOSED = "SELECT id, amount FROM orders WHERE status = 'paid' ORDER BY amount DESC LIMIT 10";
const SLOW = "A question the model never finishes";
const QUIET = "Count the orders without a word";

// Each reply waits for the request it belongs to: the question, then the tool results by their ids.
const SCRIPT = [
  { when: QUESTION, tool: { id: "toolu_count", name: "mcp__lanx__query", input: { statement: COUNT } } },
  { when: "toolu_count", tool: { id: "toolu_propose", name: "mcp__lanx__propose_query", input: { statement: PROPOSED, explanation: "The ten largest paid orders." } } },
  { when: "toolu_propose", text: ["Of the 5 orders, ", "**3 are paid** and 2 refunded.", " The proposal lists the largest paid ones."] },
  { when: QUIET, tool: { id: "toolu_quiet", name: "mcp__lanx__query", input: { statement: "SELECT count(*) AS n FROM orders" } } },
  { when: "toolu_quiet", text: [] },
  { when: SLOW, stall: true },
];

/** Waits until the core holds the page's tabs and active tab, which a reload loads again. */
async function waitTabsStored(page, host) {
  const shown = JSON.stringify(await page.evaluate(() => ({ ids: [...document.querySelectorAll(".tabs .tab")].map((el) => el.dataset.tabId), active: document.querySelector(".tab.on")?.dataset.tabId })));
  let stored = "";
  for (const deadline = Date.now() + 30_000; Date.now() < deadline; await new Promise((done) => setTimeout(done, 50))) {
    const { tabs, activeId } = await host.call("tabs.load");
    stored = JSON.stringify({ ids: tabs.map((tab) => tab.id), active: activeId });
    if (stored === shown) return;
  }
  throw new Error(`the core holds the tabs ${stored}, the page shows ${shown}`);
}

async function ask(page, text) {
  const box = page.locator(".agent .composer textarea");
  await box.click();
  await box.fill(text);
  await page.keyboard.press("Enter");
}

test("the agent on the real core: Claude Code queries PostgreSQL, proposes a statement, stops, and the conversation survives a reload", async ({ browser }) => {
  if (!existsSync(CLAUDE)) throw missingProgram(`Claude Code is not installed at ${CLAUDE}`);
  const servers = await startTestServers({
    postgres: true,
    postgresSql: ["CREATE TABLE orders (id int PRIMARY KEY, status text NOT NULL, amount numeric(10,2))", "INSERT INTO orders VALUES (1, 'paid', 10), (2, 'paid', 25), (3, 'refunded', 7), (4, 'paid', 40), (5, 'refunded', 3)"],
    messages: SCRIPT,
  });
  const undo = [() => servers.stop()];
  try {
    const host = await startCoreHost({ agent: true, env: () => ({ DISABLE_AUTOUPDATER: "1", DISABLE_TELEMETRY: "1" }) });
    undo.push(() => host.stop());
    const served = await serveDist(dist, host.origin);
    undo.push(() => served.server.close());
    const pg = servers.postgres;
    await host.call("prefs.set", { patch: { claudePath: CLAUDE } });
    await host.call("claude.refresh");
    await host.call("models.save", {
      model: { id: "m1", name: "Stand-in", baseUrl: servers.messages.baseUrl, model: "stand-in-model", runner: "claude", authEnv: "ANTHROPIC_API_KEY" },
      apiKey: "sk-stand-in",
    });
    await host.call("prefs.set", { patch: { model: { kind: "custom", id: "m1" }, agentOpen: true } });
    const env = await host.call("env.save", { env: { name: "local" } });
    await host.call("conn.save", {
      conn: { envId: env.id, name: "pg", kind: "postgres", host: pg.host, port: pg.port, database: pg.database, readUser: pg.user, writeUser: pg.user, tls: "require", pinnedCert: pg.fingerprint },
      secrets: { readPassword: pg.password, writePassword: pg.password },
    });

    const { context, page, problems } = await openPage(browser, `${served.url}/?bridge=${encodeURIComponent(host.base)}&lang=en`, { width: 1500, height: 900 });
    undo.push(() => context.close());
    // A tab opened before the saved tabs have loaded is replaced by them: open it once the tab bar is drawn.
    await page.locator(".tabs").waitFor();
    await page.locator(".sui-sidebar .item.sub", { hasText: "pg" }).click();
    await page.locator(".tab.on .tab-title").getByText("pg").waitFor();
    await page.locator(".agent .composer textarea").waitFor();

    await ask(page, QUESTION);
    const answer = page.locator(".agent .msg.assistant").last();
    await answer.locator(".proposal").waitFor({ timeout: 120000 });
    await answer.getByText("3 are paid").waitFor({ timeout: 120000 });
    await page.locator(".agent .composer-send").waitFor({ timeout: 120000 });
    // The query ran on the server: its tool row says how many rows came back, and opens on them.
    await answer.locator(".steps-head").click();
    const row = answer.locator(".tool-row").first();
    await row.getByText(/2 rows/).waitFor();
    await row.locator(".tool-line").click();
    const detail = row.locator(".tool-detail");
    await detail.locator("table").waitFor();
    const cells = await detail.locator("td").allInnerTexts();
    assert(cells.join(" ").includes("paid") && cells.join(" ").includes("refunded") && cells.includes("3"), `the counts from PostgreSQL: ${cells.join(" | ")}`);
    assert((await answer.locator("strong").allInnerTexts()).includes("3 are paid"), "the answer's bold text is drawn");

    await answer.getByText("Proposed query · read-only").waitFor();
    await answer.getByRole("button", { name: "Insert into editor" }).click();
    await answer.getByRole("button", { name: "In editor" }).waitFor();
    assert((await page.locator(".editor .cm-content").innerText()).includes("WHERE status = 'paid'"), "the proposed statement is in the editor");
    await page.screenshot({ path: join(shots, "agent-real-core.png") });

    // A turn that runs a tool and ends without a word carries the busy mark on the Agent button
    // until it ends. The page itself watches for the mark: a turn this short can begin and end
    // between two looks from outside.
    const busyButton = page.locator(".sui-sidebar .sui-iconbtn[data-busy]");
    await page.evaluate(() => {
      window.__busySeen = false;
      const look = () => {
        if (document.querySelector(".sui-sidebar .sui-iconbtn[data-busy]")) window.__busySeen = true;
      };
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-busy"] });
    });
    const answers = await page.locator(".agent .msg.assistant").count();
    await ask(page, QUIET);
    await page.locator(".agent .msg.assistant").nth(answers).locator(".steps-head").waitFor({ timeout: 120000 });
    await page.locator(".agent .composer-send").waitFor({ timeout: 120000 });
    assert(await page.evaluate(() => window.__busySeen), "the Agent button was marked busy during the turn");
    await busyButton.waitFor({ state: "detached" });
    assert((await page.locator(".agent .msg.assistant").nth(answers).locator(".msg-error").count()) === 0, "the quiet turn ended without an error");

    // A turn the model never finishes, with the sidebar hidden: the rail's Agent button is marked
    // busy although no event has come, and stop clears the mark, leaves the panel idle and ends
    // the turn in the core.
    await page.getByRole("button", { name: "Hide the sidebar" }).click();
    const busyRail = page.locator(".sui-rail .sui-iconbtn[data-busy]");
    await ask(page, SLOW);
    await page.locator(".agent .composer-stop").waitFor();
    await page.waitForTimeout(1500);
    await busyRail.waitFor();
    await page.locator(".agent .composer-stop").click();
    await page.locator(".agent .composer-send").waitFor();
    await busyRail.waitFor({ state: "detached" });
    assert((await page.locator(".agent .typing").count()) === 0, "idle after stop");
    await page.getByRole("button", { name: /^Connections:/ }).click();
    await page.locator(".sui-sidebar").waitFor();

    // A failed statement goes to the agent with its error; a result's rows become the draft's context.
    await typeStatement(page, "SELECT * FROM no_such_table");
    await page.keyboard.press("Control+Enter");
    await page.getByRole("button", { name: "Fix with Agent" }).click();
    await page.locator(".agent .msg.user").last().getByText("This statement failed. Can you help me fix it?").waitFor();
    await page.locator(".agent .composer-send").waitFor({ timeout: 120000 });
    await typeStatement(page, "SELECT id, status FROM orders ORDER BY id");
    await page.keyboard.press("Control+Enter");
    await page.locator(".res-head").getByText("5 rows").waitFor();
    await page.getByRole("button", { name: "Ask about this data" }).click();
    await page.locator(".agent .ctx-chip").getByText("First 5 rows of the result").waitFor();
    assert((await page.locator(".agent .composer textarea").getAttribute("placeholder")).startsWith("Ask about this data"), "the composer asks about the rows");

    // After a reload the tab comes back with its conversation from the core.
    await waitTabsStored(page, host);
    await page.reload();
    await page.locator(".agent .msg.assistant .proposal").waitFor({ timeout: 30000 });
    // Text content, not innerText: WebKitGTK gives no innerText for a message out of sight, whose
    // drawing content-visibility skips.
    const users = await page.locator(".agent .msg.user").allTextContents();
    assert(users.some((t) => t.includes(QUESTION)), `the question is kept: ${users.join(" / ")}`);
    await page.locator(".agent .msg.assistant").first().getByText("3 are paid").waitFor();
    assert(problems.length === 0, problems.join("\n"));
  } finally {
    for (const step of undo.reverse()) await step();
  }
}, { webkit: true });
