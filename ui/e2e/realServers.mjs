// The query screens in bridge mode against the real core host and real database servers: the
// connection editor with a self-signed certificate, a run with Mod-Enter, the grid, the CSV
// export through the host's save dialog and the table data browser on PostgreSQL; on MariaDB the
// editor's test, the trust of the certificate from the tab's error view and the database choice.

import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startCoreHost } from "./coreHost.mjs";
import { assert, clipboardText, dist, openPage, shots, test, typeStatement } from "./lib.mjs";
import { serveDist } from "./server.mjs";
import { startTestServers } from "./testServers.mjs";

const ORDERS = [
  "CREATE TABLE orders (id int PRIMARY KEY, status text NOT NULL, amount numeric(10,2), note text)",
  "INSERT INTO orders SELECT i, CASE WHEN i % 5 = 0 THEN 'refunded' ELSE 'paid' END, i * 1.5, NULL FROM generate_series(1, 250) AS i",
  "UPDATE orders SET note = E'two\\tcols' WHERE id = 3",
  "UPDATE orders SET note = E'two\\nlines' WHERE id = 4",
];

/** The real core host with a save folder, its page served beside it, and one environment. */
async function startBridge(browser) {
  const saveDir = mkdtempSync(join(tmpdir(), "lanx-e2e-save-"));
  const undo = [() => rmSync(saveDir, { recursive: true, force: true })];
  const stop = async () => {
    for (const step of undo.reverse()) await step();
  };
  try {
    const host = await startCoreHost({ saveDir });
    undo.push(() => host.stop());
    const served = await serveDist(dist, host.origin);
    undo.push(() => served.server.close());
    const env = await host.call("env.save", { env: { name: "local" } });
    const opened = await openPage(browser, `${served.url}/?bridge=${encodeURIComponent(host.base)}`, undefined, ["clipboard-read", "clipboard-write"]);
    undo.push(() => opened.context.close());
    return { ...opened, host, env, saveDir, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

/**
 * Fills a new connection in the environment's editor and tests it until the server's self-signed
 * certificate is asked about; checks that the fingerprint shown is the server's own.
 */
async function fillAndTest(page, env, { kind, name, server, database }) {
  await page.locator(`.sui-sidebar [data-env-id="${env.id}"] .item.env`).click({ button: "right" });
  await page.getByRole("menuitem", { name: /^New connection/ }).click();
  const sheet = page.locator(".conn-sheet");
  // The core host runs on Linux, so the configuration stays on this computer, not a Mac.
  await sheet.getByText("Personal workspace: config is stored only on this computer").waitFor();
  if (kind !== "MySQL") {
    await sheet.getByRole("button", { name: "Type", exact: true }).click();
    await page.getByRole("option", { name: kind, exact: true }).click();
  }
  await sheet.getByRole("textbox", { name: "Name", exact: true }).fill(name);
  await sheet.getByRole("textbox", { name: "Host", exact: true }).fill(server.host);
  await sheet.getByRole("textbox", { name: "Port", exact: true }).fill(String(server.port));
  if (database) await sheet.getByRole("textbox", { name: "Database", exact: true }).fill(database);
  await sheet.getByRole("textbox", { name: "Read-only user name" }).fill(server.user);
  await sheet.locator(".account").first().locator('input[type="password"]').fill(server.password);
  await sheet.locator(".sheet-foot").getByRole("button", { name: "Test", exact: true }).click();
  await sheet.locator(".foot-line").getByText("Self-signed certificate: confirm the fingerprint").waitFor();
  await sheet.locator(".account").first().getByText("First connection: confirm the server certificate under TLS below").waitFor();
  const trust = sheet.locator(".trust-box");
  await trust.getByText("The server uses a self-signed certificate (first connection)").waitFor();
  const shown = await trust.locator("code.fp").allInnerTexts();
  assert(shown.includes(server.fingerprint), `the trust block shows the server's fingerprint: ${shown.join(" / ")}`);
  return { sheet, trust };
}

test("bridge mode with a real PostgreSQL: a connection is trusted, saved, run, exported and paged", async ({ browser }) => {
  const servers = await startTestServers({ postgres: true, postgresSql: ORDERS });
  const bridge = await startBridge(browser).catch(async (error) => {
    await servers.stop();
    throw error;
  });
  const { page, problems, env, saveDir } = bridge;
  try {
    const { sheet, trust } = await fillAndTest(page, env, { kind: "PostgreSQL", name: "pg-e2e", server: servers.postgres, database: "postgres" });
    await trust.getByRole("button", { name: "Trust this certificate" }).click();
    await sheet.locator(".foot-line.ok").getByText(/^Connected · \d+ ms$/).waitFor();
    await sheet.locator(".slot-ok").getByText("TLS · Pinned certificate").waitFor();
    await sheet.locator(".fp-line").getByText("Applies on save").waitFor();
    await page.screenshot({ path: join(shots, "bridge-connection-editor.png") });
    await sheet.getByRole("button", { name: "Save" }).click();
    await page.getByText("Saved pg-e2e").waitFor();
    await sheet.waitFor({ state: "detached" });

    await page.locator(".sui-sidebar .item.sub", { hasText: "pg-e2e" }).click();
    await page.locator(".tab.on .tab-title").getByText("pg-e2e").waitFor();
    await page.locator(".obj", { hasText: "orders" }).waitFor();
    await page.locator(".tab-body").getByText(/15\.\d+/).first().waitFor();
    // A fresh table has no planner estimate yet; the structure's own count fills the summary.
    await page.locator(".ob-summary").getByText("orders · PostgreSQL · 250 rows · 4 columns").waitFor();

    // Tabs and line breaks inside cells never split the copied table.
    await typeStatement(page, "SELECT id, note FROM orders WHERE id IN (3, 4, 5) ORDER BY id");
    await page.keyboard.press("Control+Enter");
    await page.locator(".res-head").getByText("3 rows").waitFor();
    await page.getByRole("button", { name: "Export" }).click();
    await page.getByRole("menuitem", { name: /^Copy as TSV/ }).click();
    await page.getByText("Copied", { exact: true }).waitFor();
    const tsv = await clipboardText(page);
    assert(tsv === "id\tnote\n3\ttwo\\tcols\n4\ttwo\\nlines\n5\tNULL", `copied TSV: ${JSON.stringify(tsv)}`);

    await typeStatement(page, "SELECT generate_series(1,20000)");
    await page.keyboard.press("Control+Enter");
    const head = page.locator(".res-head");
    await head.getByText("500 rows").waitFor();
    await head.getByText("Auto LIMIT 500").waitFor();
    assert((await page.locator(".grid").getAttribute("aria-rowcount")) === "500", "the grid holds the 500 rows of the automatic limit");
    await page.locator(".grid").evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.locator(".grid-body .gc", { hasText: /^500$/ }).waitFor();
    await page.locator(".grid").evaluate((el) => (el.scrollTop = 250 * 30));
    await page.locator(".grid-body .gc", { hasText: /^251$/ }).waitFor();
    assert((await page.locator(".grid-body .gr").count()) < 80, "only about the visible rows are in the page");
    await page.locator(".status").getByText("500 rows").waitFor();

    // A statement of the same run with its own LIMIT got none added, and says none.
    await typeStatement(page, "SELECT generate_series(1,20000);\nSELECT generate_series(1,20000) LIMIT 5");
    await page.keyboard.press("Control+Enter");
    await head.getByText("Auto LIMIT 500").waitFor();
    await head.getByRole("radio", { name: "Result 2" }).click();
    await head.getByText("5 rows").waitFor();
    assert(!(await head.innerText()).includes("Auto LIMIT"), "the statement with its own LIMIT shows no automatic one");

    // The server's hint follows its place, which the editor marks in the text that ran.
    await typeStatement(page, "SELECT 1;\nSELECT length(1, 2)");
    await page.keyboard.press("Control+Enter");
    const failure = page.locator(".res-error-msg");
    await failure.getByText("at line 2, column 8. Hint: No function matches the given name and argument types.", { exact: false }).waitFor();
    const mark = page.locator(".editor .cm-error-mark");
    await mark.waitFor();
    assert((await mark.innerText()) === "length", `the editor marks ${JSON.stringify(await mark.innerText())}`);
    await page.screenshot({ path: join(shots, "bridge-error-place.png") });

    // The plan is the server's JSON, readable, not one cut line in a cell.
    await typeStatement(page, "SELECT * FROM orders WHERE status = 'paid'");
    await page.getByRole("button", { name: "Explain", exact: true }).click();
    await page.locator(".res-body .json-view").getByText('"Node Type"', { exact: false }).first().waitFor();
    assert((await page.locator(".res-body .grid").count()) === 0, "the plan is not drawn as a grid");
    await page.screenshot({ path: join(shots, "bridge-explain.png") });

    // Back to the run whose rows the export writes.
    await typeStatement(page, "SELECT generate_series(1,20000)");
    await page.keyboard.press("Control+Enter");
    await head.getByText("500 rows").waitFor();

    // The export runs the statement again under the export cap, so the file holds every row.
    await page.getByRole("button", { name: "Export" }).click();
    await page.getByRole("menuitem", { name: "Export CSV" }).click();
    await page.getByText(`Exported 20,000 rows → ${saveDir}/`).waitFor({ timeout: 20000 });
    const files = readdirSync(saveDir);
    assert(files.length === 1 && files[0].endsWith(".csv"), `one CSV file in the save folder: ${files}`);
    const lines = readFileSync(join(saveDir, files[0]), "utf8").split("\n");
    assert(lines.length === 20002 && lines[20001] === "", `20,000 records, a header and a final line end: ${lines.length}`);
    assert(lines[0] === "generate_series" && lines[1] === "1" && lines[20000] === "20000", `CSV content: ${lines.slice(0, 3)} … ${lines[20000]}`);

    await page.getByRole("radio", { name: "Data" }).click();
    const foot = page.locator(".tdata-foot");
    await foot.getByText("Rows 1–100").waitFor();
    await page.getByRole("button", { name: "Next page" }).click();
    await foot.getByText("Rows 101–200").waitFor();
    await page.getByRole("button", { name: "Add filter" }).click();
    await page.locator(".tf-col").click();
    await page.getByRole("menuitemradio", { name: "status" }).click();
    await page.locator(".tf-val").fill("refunded");
    await page.locator(".tf-val").press("Enter");
    await foot.getByText("Rows 1–50").waitFor();
    await page.getByRole("button", { name: "Count rows" }).click();
    await foot.getByText("50 total").waitFor();
    const idHead = page.locator(".tdata .gh", { hasText: /^id/ });
    await idHead.click();
    await idHead.getByText("↑").waitFor();
    await idHead.click();
    await idHead.getByText("↓").waitFor();
    await page.locator(".tdata .grid-body .gr").first().getByText("250", { exact: true }).waitFor();
    const cells = await page.locator(".tdata .grid-body .gr").first().locator(".gc").allInnerTexts();
    assert(JSON.stringify(cells) === JSON.stringify(["250", "refunded", "375.00", "NULL"]), `first row sorted by the core: ${cells}`);
    await page.screenshot({ path: join(shots, "bridge-table-data.png") });
    assert(problems.length === 0, problems.join("\n"));
  } finally {
    await bridge.stop();
    await servers.stop();
  }
}, { webkit: true });

test("bridge mode with a real MariaDB: an untrusted certificate is trusted from the tab, which then opens", async ({ browser }) => {
  const servers = await startTestServers({ mariadb: true });
  const bridge = await startBridge(browser).catch(async (error) => {
    await servers.stop();
    throw error;
  });
  const { page, problems } = bridge;
  try {
    const { sheet } = await fillAndTest(page, bridge.env, { kind: "MySQL", name: "maria-e2e", server: servers.mariadb });
    await sheet.getByRole("button", { name: "Save" }).click();
    await page.getByText("Saved maria-e2e").waitFor();

    // Saved without trusting: the tab explains the certificate and trusts it on request.
    await page.locator(".sui-sidebar .item.sub", { hasText: "maria-e2e" }).click();
    const card = page.locator(".conn-error-card");
    await card.getByText("Server certificate isn't verified by a CA").waitFor();
    await card.getByText("This is a self-signed certificate (common with Docker).").waitFor();
    assert((await card.locator(".fp-box").innerText()).includes(servers.mariadb.fingerprint), "the error view shows the server's fingerprint");
    await card.getByRole("button", { name: "Trust and connect" }).click();
    await page.locator(".tab-body .crumb.srv").getByText(/10\.11/).waitFor();

    // Without a default database the tab asks for one; the server's own list offers it.
    const crumb = page.locator(".db-crumb");
    await crumb.getByText("Choose database").waitFor();
    await crumb.click();
    await page.getByRole("menuitemradio", { name: "mysql", exact: true }).click();
    await crumb.getByText("mysql").waitFor();
    await page.locator(".obj", { hasText: /^global_priv/ }).waitFor();
    assert(problems.length === 0, problems.join("\n"));
  } finally {
    await bridge.stop();
    await servers.stop();
  }
});
