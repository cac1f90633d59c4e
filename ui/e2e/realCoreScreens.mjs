// Screens a newcomer meets, against the real core host and real database servers: the routines
// and triggers of PostgreSQL and MariaDB as cards and tables, and what a MariaDB account that only
// reads is told about its empty lists; the removal of an API key and of an endpoint, which ask
// first, and the endpoint dialog without Claude Code; links: a web link reaches the core, a file
// link is text; the export's proposed file name, the editor split moved from the keyboard and the
// status line after a change of language; the smallest window with the Agent panel open, in both
// languages and themes.

import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { confirmedWrite, withCore, withCoreAndPostgres } from "./coreWithPostgres.mjs";
import { assert, openPage, queryScreenFaults, shots, test, typeStatement } from "./lib.mjs";

const PG_OBJECTS = [
  "CREATE TABLE orders (id int PRIMARY KEY, status text NOT NULL)",
  "CREATE FUNCTION add_tax(amount numeric) RETURNS numeric LANGUAGE sql IMMUTABLE AS $$ SELECT amount * 1.2 $$",
  "CREATE FUNCTION stamp_order() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN NEW.status := lower(NEW.status); RETURN NEW; END $$",
  "CREATE TRIGGER orders_stamp BEFORE INSERT OR UPDATE ON orders FOR EACH ROW EXECUTE FUNCTION stamp_order()",
];

const MARIA_SETUP = [
  ["mysql", "CREATE DATABASE shop"],
  ["shop", "CREATE TABLE orders (id int PRIMARY KEY, status varchar(20) NOT NULL)"],
  ["shop", "CREATE FUNCTION add_tax(x DECIMAL(10,2)) RETURNS DECIMAL(10,2) DETERMINISTIC RETURN x * 1.2"],
  ["shop", "CREATE TRIGGER orders_stamp BEFORE INSERT ON orders FOR EACH ROW SET NEW.status = LOWER(NEW.status)"],
  // An account that may only read the shop: MariaDB hides routines and triggers from it.
  ["mysql", "CREATE USER 'reader'@'127.0.0.1' IDENTIFIED BY 'reader-pw-1'"],
  ["mysql", "GRANT SELECT ON shop.* TO 'reader'@'127.0.0.1'"],
];

/** What each server's structure views show of the same function and trigger. */
const STRUCTURES = [
  { conn: "pg", pill: "Function · amount numeric", body: "SELECT amount * 1.2", timing: "BEFORE INSERT OR UPDATE", statement: "EXECUTE FUNCTION stamp_order()" },
  { conn: "maria", db: "shop", pill: "Function · x decimal(10,2)", body: "RETURN x * 1.2", timing: "BEFORE INSERT", statement: "SET NEW.status = LOWER(NEW.status)" },
];

/** What the account that only reads sees instead, view by view. */
const HIDDEN_FROM_READER = [
  { view: "Routines", line: "No stored procedures or functions visible.", note: "MySQL only lists the procedures and functions this account may execute or alter: a read-only account usually sees none (it needs SHOW_ROUTINE)." },
  { view: "Triggers", line: "No triggers visible.", note: "MySQL only lists triggers on tables this account has the TRIGGER privilege for: a read-only account usually sees none." },
];

/**
 * Opens a tab on the connection and waits until it is the active tab and its session is open: the
 * server's version shows beside the database crumb.
 */
async function openConnection(page, conn) {
  await page.locator(`.sui-sidebar [data-conn-id="${conn.id}"]`).click();
  await page.locator(".tab.on .tab-title").getByText(conn.name).waitFor();
  await page.locator(".tab-body .crumb.srv").waitFor();
}

test("against the real core on PostgreSQL and MariaDB: a routine shows as a card and a trigger as a table, and an account that only reads is told why it sees none", async ({ browser }) => {
  await withCoreAndPostgres({ postgresSql: PG_OBJECTS, mariadb: true, write: true }, async ({ host, served, env, conn, maria, servers, undo }) => {
    for (const [db, stmt] of MARIA_SETUP) await confirmedWrite(host, maria.id, db, stmt);
    const reader = await host.call("conn.save", {
      conn: { envId: env.id, name: "shop-reader", kind: "mysql", host: servers.mariadb.host, port: servers.mariadb.port, database: "shop", readUser: "reader", tls: "require", pinnedCert: servers.mariadb.fingerprint },
      secrets: { readPassword: "reader-pw-1" },
    });
    const { context, page, problems } = await openPage(browser, `${served.url}/?bridge=${encodeURIComponent(host.base)}&lang=en`);
    undo.push(() => context.close());
    const conns = { pg: conn, maria };
    for (const want of STRUCTURES) {
      await openConnection(page, conns[want.conn]);
      if (want.db) {
        // The connection names no database: the chooser offers the server's own list.
        await page.locator(".db-crumb").click();
        await page.getByRole("menuitemradio", { name: want.db, exact: true }).click();
      }
      await page.locator(".obj", { hasText: "orders" }).waitFor();
      await page.getByRole("radio", { name: "Routines" }).click();
      const card = page.locator(".struct-card", { hasText: "add_tax" });
      await card.locator(".struct-card-head").getByText(want.pill, { exact: true }).waitFor();
      assert((await card.locator(".struct-code").innerText()).includes(want.body), `${want.conn}: the card shows the routine's definition`);
      assert((await page.locator(".obrowser .json-view").count()) === 0, `${want.conn}: routines are not raw JSON`);
      await page.getByRole("radio", { name: "Triggers" }).click();
      const row = page.locator(".struct .gr", { hasText: "orders_stamp" });
      await row.getByText(want.timing, { exact: true }).waitFor();
      // Long cells may break after punctuation, at zero-width spaces.
      const cells = (await row.innerText()).replaceAll("\u200b", "");
      assert(cells.includes(want.statement), `${want.conn}: the trigger's row holds its statement: ${cells}`);
      assert((await page.locator(".obrowser .json-view").count()) === 0, `${want.conn}: triggers are not raw JSON`);
    }

    await openConnection(page, reader);
    await page.locator(".obj", { hasText: "orders" }).waitFor();
    for (const want of HIDDEN_FROM_READER) {
      await page.getByRole("radio", { name: want.view }).click();
      const empty = page.locator(".struct-empty");
      await empty.getByText(want.line, { exact: true }).waitFor();
      await empty.locator(".struct-note").getByText(want.note, { exact: true }).waitFor();
      assert((await page.locator(".struct-card, .struct .gr").count()) === 0, `${want.view}: the reader is shown nothing it may not see`);
    }
    assert(problems.length === 0, problems.join("\n"));
  });
});

test("against the real core without Claude Code: removing an API key or an endpoint asks first, and the endpoint dialog says why Claude Code cannot run it", async ({ browser }) => {
  await withCore({}, async ({ host, served, undo }) => {
    await host.call("models.save", { model: { id: "k1", name: "Claude Sonnet 5.5 (API key)", baseUrl: "https://api.anthropic.com", model: "claude-sonnet-5-5", runner: "direct", authEnv: "ANTHROPIC_API_KEY" }, apiKey: "sk-ant-own" });
    await host.call("models.save", { model: { id: "m1", name: "Gateway", baseUrl: "http://127.0.0.1:9", model: "stand-in-model", runner: "direct", authEnv: "ANTHROPIC_API_KEY" }, apiKey: "sk-gateway" });
    const { context, page, problems } = await openPage(browser, `${served.url}/?bridge=${encodeURIComponent(host.base)}&lang=en`);
    undo.push(() => context.close());
    const models = async () => ((await host.call("agent.models")).custom ?? []).map((m) => m.id);
    const openModels = async () => {
      await page.getByRole("button", { name: /^Settings/ }).first().click();
      await page.getByText("Models", { exact: true }).first().click();
    };
    const edit = async (name, title) => {
      await page.locator(".row", { hasText: name }).getByRole("button", { name: "Edit…" }).click();
      return page.getByRole("dialog", { name: title });
    };

    await openModels();
    let dialog = await edit("Gateway", "Edit endpoint · Gateway");
    await dialog.locator(".runner-why").getByText("Claude Code wasn't found on this computer, so it can't run this endpoint.").waitFor();
    assert(await dialog.getByRole("radio", { name: "Claude Code", exact: true }).isDisabled(), "Claude Code cannot be chosen to run it");
    await dialog.getByRole("button", { name: "Set the Claude Code path" }).click();
    await page.getByRole("button", { name: "Set path manually…" }).waitFor();

    const removals = [
      { name: "Claude Sonnet 5.5 (API key)", id: "k1", title: "Edit Anthropic API key", action: "Remove", question: "Remove key?", done: "Removed Claude Sonnet 5.5" },
      { name: "Gateway", id: "m1", title: "Edit endpoint · Gateway", action: "Delete", question: "Delete endpoint?", done: "Deleted endpoint Gateway" },
    ];
    for (const want of removals) {
      await page.getByText("Models", { exact: true }).first().click();
      dialog = await edit(want.name, want.title);
      await dialog.getByRole("button", { name: want.action, exact: true }).click();
      const confirm = page.getByRole("dialog", { name: want.question });
      await confirm.getByRole("button", { name: "Cancel" }).click();
      await confirm.waitFor({ state: "detached" });
      assert((await models()).includes(want.id), `${want.name}: keeping it leaves it in place`);
      await dialog.getByRole("button", { name: want.action, exact: true }).click();
      await confirm.getByRole("button", { name: want.action, exact: true }).click();
      await page.getByText(want.done).waitFor();
      assert(!(await models()).includes(want.id), `${want.name}: the core no longer holds it`);
      await page.locator(".row", { hasText: want.name }).waitFor({ state: "detached" });
    }
    assert(problems.length === 0, problems.join("\n"));
  });
});

test("against the real core: a web link reaches the core to open, and a licence link of another scheme is shown as text only", async ({ browser }) => {
  await withCore({ hostOptions: { printLinks: true } }, async ({ host, served, undo }) => {
    const { context, page, problems } = await openPage(browser, "about:blank");
    undo.push(() => context.close());
    // The core on this computer has no voice input, so its licence list is played here, with one
    // entry pointing at a local file.
    const licences = [
      { name: "speech-model", version: "2.1", license: "Apache-2.0", url: "https://example.org/speech-model" },
      { name: "local-notice", version: "1.0", license: "MIT", url: "file:///etc/passwd" },
    ];
    await page.route(`${host.base}/rpc`, async (route) => {
      const { method } = JSON.parse(route.request().postData() ?? "{}");
      return method === "speech.licenses" ? route.fulfill({ json: { result: licences } }) : route.continue();
    });
    await page.goto(`${served.url}/?bridge=${encodeURIComponent(host.base)}&lang=en`);
    await page.getByRole("button", { name: /^Settings/ }).first().click();
    await page.getByText("Claude Code", { exact: true }).first().click();
    await page.getByRole("button", { name: "Install guide" }).click();
    const opened = await host.nextLink();
    assert(opened.startsWith("https://"), `the core opens the guide as a web link: ${opened}`);

    await page.getByText("Dictation words", { exact: true }).first().click();
    await page.getByRole("button", { name: "Open-source licences" }).click();
    const list = page.locator(".dict-licences");
    await list.locator("li", { hasText: "speech-model" }).locator("a").getByText("example.org/speech-model").waitFor();
    await list.locator("li", { hasText: "local-notice" }).getByText("local-notice (1.0) · MIT", { exact: true }).waitFor();
    assert((await list.locator("li", { hasText: "local-notice" }).locator("a").count()) === 0, "the file link is not offered");
    assert(problems.length === 0, problems.join("\n"));
  });
});

const ORDERS = ["CREATE TABLE orders (id int PRIMARY KEY, status text NOT NULL)", "INSERT INTO orders VALUES (1, 'paid'), (2, 'paid'), (3, 'refunded')"];

test("against the real core: an export proposes the name of the table it reads, and a change of language rewrites the status line at once", async ({ browser }) => {
  const saveDir = mkdtempSync(join(tmpdir(), "lanx-e2e-save-"));
  try {
    await withCoreAndPostgres({ postgresSql: ORDERS, hostOptions: { saveDir } }, async ({ host, served, conn, undo }) => {
      // English from the browser's locale: a language in the address would override the setting.
      const { context, page, problems } = await openPage(browser, `${served.url}/?bridge=${encodeURIComponent(host.base)}`);
      undo.push(() => context.close());
      await openConnection(page, conn);
      // A new tab's hint is one sentence with its keys inside the line, not a word to a line.
      const hint = page.locator(".res-hint-run", { hasText: /^Press Ctrl↵ to run the statement/ });
      await hint.waitFor();
      const [sentence, key] = [await hint.boundingBox(), await hint.locator("kbd").first().boundingBox()];
      assert(key.y - sentence.y < key.height, `the keys sit on the hint's first line: ${JSON.stringify({ sentence, key })}`);
      await typeStatement(page, "SELECT id, status FROM orders ORDER BY id");
      await page.keyboard.press("Control+Enter");
      await page.locator(".res-head").getByText("3 rows").waitFor();
      // Without a model the core names the tab by the statement's first words, cut with "…".
      await page.locator(".tab.on .tab-title").getByText("SELECT id, stat…", { exact: true }).waitFor({ timeout: 20000 });
      await page.getByRole("button", { name: "Export" }).click();
      await page.getByRole("menuitem", { name: "Export CSV" }).click();
      await page.getByText(`Exported 3 rows → ${saveDir}/`).waitFor();
      const files = readdirSync(saveDir);
      // The proposed name comes from what the statement reads, not from the tab's cut title.
      assert(JSON.stringify(files) === JSON.stringify(["orders.csv"]), `the proposed name is the table's: ${files}`);

      // The editor split moves from the keyboard, as a separator.
      const editor = page.locator(".editor.cm");
      const tall = (await editor.boundingBox()).height;
      await page.getByRole("separator", { name: "Editor height" }).focus();
      await page.keyboard.press("ArrowDown");
      const taller = (await editor.boundingBox()).height;
      assert(Math.round(taller - tall) === 16, `one step down grows the editor by 16 px: ${tall} → ${taller}`);

      const status = page.locator(".status");
      await status.getByText("3 rows", { exact: true }).waitFor();
      await page.getByRole("button", { name: /^Settings/ }).first().click();
      await page.getByRole("tab", { name: "Appearance & language" }).click();
      await page.getByRole("radio", { name: "中文" }).click();
      await page.waitForFunction(() => document.documentElement.lang === "zh-CN");
      await page.keyboard.press("Escape");
      await page.locator(".sui-scrim").waitFor({ state: "detached" });
      await status.getByText("3 行", { exact: true }).waitFor();
      assert((await status.getByText("3 rows").count()) === 0, "no English text is left in the status line");
      assert(problems.length === 0, problems.join("\n"));
    });
  } finally {
    rmSync(saveDir, { recursive: true, force: true });
  }
});

test("against the real core in a 1024x700 window with the Agent panel open, in both languages and themes: the panel folds below the editor and the run, its results and the object views stay whole", async ({ browser }) => {
  await withCoreAndPostgres({ postgresSql: ORDERS, prefs: { agentOpen: true } }, async ({ host, served, conn, undo }) => {
    const { context, page, problems } = await openPage(browser, "about:blank", { width: 1024, height: 700 });
    undo.push(() => context.close());
    for (const theme of ["light", "dark"])
      for (const lang of ["en", "zh"]) {
        const where = `${theme} ${lang}`;
        await host.call("prefs.set", { patch: { theme, lang } });
        await page.goto(`${served.url}/?bridge=${encodeURIComponent(host.base)}`);
        await page.waitForFunction(([t, l]) => document.documentElement.getAttribute("data-theme") === t && document.documentElement.lang === l, [theme, lang === "zh" ? "zh-CN" : "en"]);
        // The tab opened in the first look comes back with the saved tabs in the others; the
        // drawer comes with the tab bar.
        if (where === "light en") await openConnection(page, conn);
        else await page.locator(".tab.on").waitFor();
        await page.locator(".tab-body .crumb.srv").waitFor();
        await page.locator(".main.with-drawer .agent.drawer .composer").waitFor();
        await typeStatement(page, "SELECT id, status FROM orders ORDER BY id");
        await page.keyboard.press("Control+Enter");
        await page.locator(".res-head").getByText(lang === "zh" ? "3 行" : "3 rows").waitFor();
        await page.screenshot({ path: join(shots, `real-core-small-window-${theme}-${lang}.png`) });
        const faults = await queryScreenFaults(page);
        assert(faults.length === 0, `${where}: ${faults.join(", ")}`);
      }
    assert(problems.length === 0, problems.join("\n"));
  });
});
