// End-to-end tests of the built page in headless Chromium (Debian's, driven by playwright-core),
// the main roads also in WebKitGTK, the engine of the desktop window (see engines.mjs):
// the mock back end in both languages and themes, tabs, shortcuts, and the bridge mode against
// a stand-in core host and the real one; the query screens (connections, editor, runs, grid,
// table data) on the mock and, in realServers.mjs, on the real core with real database servers.
// Prints "e2e: N passed, M failed" last; a test whose servers are not installed here is skipped,
// except under CI (CI=true), where that fails it.
// The tests run side by side in worker processes (see runner.mjs).

import { join } from "node:path";
import { startCoreHost } from "./coreHost.mjs";
import { startFakeBridge } from "./fakeBridge.mjs";
import { assert, dist, everyLook, openPage, shots, test, tests, typeStatement, until, waitEventStream, waitTabs } from "./lib.mjs";
import { runTests } from "./runner.mjs";
import { serveDist } from "./server.mjs";
// The tests start in the order they are registered, so the files whose runs take longest come
// first and the short runs fill the gaps at the end.
import "./teamWorkspace.mjs";
import "./standInServers.mjs";
import "./settingsApprovals.mjs";
import "./elasticBrowser.mjs";
import "./sharing.mjs";
import "./realServers.mjs";
import "./realCoreNewcomer.mjs";
import "./realCoreScreens.mjs";
import "./smallWindow.mjs";
import "./tabletScreens.mjs";
import "./tabletKit.mjs";
import "./tabletRelay.mjs";
import "./tabletTeamControls.mjs";
import "./tabletLock.mjs";
import "./agentRealCore.mjs";
import "./agentPanel.mjs";
import "./redisBrowser.mjs";
import "./teamRequests.mjs";
import "./recovery.mjs";
import "./mongoBrowser.mjs";
import "./mongoDialogs.mjs";
import "./lanxShell.mjs";
import "./contentPolicy.mjs";
import "./dictation.mjs";
import "./windowFit.mjs";

test("the mock page loads in English with its seeded tabs", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock`);
  await waitTabs(page, 4);
  assert((await page.getAttribute("html", "lang")) === "en", "page language is English");
  assert((await page.getAttribute("html", "data-hue")) === "azure", "accent applied");
  await page.getByText("mysql-main").first().waitFor();
  assert((await page.locator(".status").innerText()).includes("MCP running · 127.0.0.1:7466"), "status line shows MCP");
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
});

/** Waits until the mock has saved `count` tabs, one of them holding `editor` if given: what a reload loads. */
async function waitMockSaved(page, count, editor) {
  await page.waitForFunction(
    ([count, editor]) =>
      Object.keys(localStorage).some((key) => {
        if (!key.startsWith("lanx-mock-tabs:")) return false;
        const tabs = JSON.parse(localStorage.getItem(key)).tabs ?? [];
        return tabs.length === count && (editor === undefined || tabs.some((tab) => tab.editor === editor));
      }),
    [count, editor],
  );
}

test("a connection opens a tab that survives a reload, and closing one sticks", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock`);
  await waitTabs(page, 4);
  await page.locator('.sui-sidebar [data-conn-id="pg-analytics-test"]').dblclick();
  await waitTabs(page, 5);
  assert((await page.locator(".tab.on .tab-title").innerText()) === "pg-analytics · analytics", "new tab is active with its automatic title");
  await page.locator(".editor .cm-content").click();
  await page.keyboard.type("select 1");
  await waitMockSaved(page, 5, "select 1");
  await page.reload();
  await waitTabs(page, 5);
  await page.locator(".editor .cm-content").getByText("select 1").waitFor();
  await page.locator(".tab.on .tab-x").click();
  await waitTabs(page, 4);
  await waitMockSaved(page, 4);
  await page.reload();
  await waitTabs(page, 4);
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
});

const WIDE = { width: 1800, height: 900 };

test("tabs reorder by dragging", async ({ browser, url }) => {
  const { context, page } = await openPage(browser, `${url}/?mock`, WIDE);
  await waitTabs(page, 4);
  const ids = () => page.locator(".tabs .tab").evaluateAll((els) => els.map((el) => el.getAttribute("data-tab-id")));
  const before = await ids();
  await page.locator(`.tab[data-tab-id="${before[0]}"]`).dragTo(page.locator(`.tab[data-tab-id="${before[2]}"]`));
  const after = await ids();
  assert(JSON.stringify(after) === JSON.stringify([before[1], before[2], before[0], before[3]]), `order after drag: ${after}`);
  await context.close();
});

test("language and theme switch from the settings", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock`);
  await waitTabs(page, 4);
  await page.getByRole("button", { name: /^Settings: the team/ }).first().click();
  await page.getByRole("tab", { name: "Appearance & language" }).click();
  await page.getByRole("radio", { name: "中文" }).click();
  await page.waitForFunction(() => document.documentElement.lang === "zh-CN");
  await page.getByRole("tab", { name: "外观与语言" }).waitFor();
  await page.getByRole("radio", { name: "深色" }).click();
  await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "dark");
  await page.getByRole("radio", { name: "跟随系统" }).nth(1).click();
  await page.waitForFunction(() => !document.documentElement.hasAttribute("data-theme"));
  await page.keyboard.press("Escape");
  await page.locator(".sui-scrim").waitFor({ state: "detached" });
  assert((await page.locator(".status").innerText()).includes("MCP 运行中"), "status line in Chinese");
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
});

test("keyboard shortcuts act on tabs, sidebar and palette", async ({ browser, url }) => {
  const { context, page } = await openPage(browser, `${url}/?mock`, WIDE);
  await waitTabs(page, 4);
  const activeId = () => page.locator(".tab.on").getAttribute("data-tab-id");
  const ids = await page.locator(".tabs .tab").evaluateAll((els) => els.map((el) => el.getAttribute("data-tab-id")));
  await page.locator(".status").click();
  await page.keyboard.press("Control+9");
  assert((await activeId()) === ids[3], "Ctrl+9 goes to the last tab");
  await page.keyboard.press("Control+2");
  assert((await activeId()) === ids[1], "Ctrl+2 goes to the second tab");
  await page.keyboard.press("Control+5");
  assert((await activeId()) === ids[1], "Ctrl+5 with four tabs does nothing");
  await page.keyboard.press("Control+w");
  await waitTabs(page, 3);
  assert((await activeId()) === ids[2], "closing activates the tab to the right");
  await page.keyboard.press("Control+t");
  await waitTabs(page, 4);
  await page.keyboard.press("Control+b");
  await page.locator(".win.nopanel").waitFor();
  await page.locator(".sui-rail").waitFor();
  await page.keyboard.press("Control+b");
  await page.locator(".win.nopanel").waitFor({ state: "detached" });
  await page.keyboard.press("Control+l");
  await page.locator(".pal").waitFor();
  // The palette moves the focus to its search box once it is drawn; keys typed before that land elsewhere.
  await page.waitForFunction(() => document.activeElement?.matches(".pal input"));
  await page.keyboard.type("es-logs");
  const oneHit = await page
    .waitForFunction(() => document.querySelectorAll(".pal-item").length === 1, null, { timeout: 5000 })
    .then(() => true, () => false);
  assert(oneHit, "palette search finds the Elasticsearch tab");
  await page.keyboard.press("Enter");
  await page.locator(".pal").waitFor({ state: "detached" });
  assert((await page.locator(".tab.on .tab-title").innerText()).length > 0, "palette activated a tab");
  await context.close();
});

test("screens at 1340x880 and 1024x700 in both themes and languages do not overflow", async ({ browser, url }) => {
  await everyLook(browser, url, async ({ page, width, height, theme, lang, where }) => {
    assert((await page.getAttribute("html", "data-theme")) === theme, `theme ${theme}`);
    assert((await page.getAttribute("html", "lang")) === (lang === "zh" ? "zh-CN" : "en"), `language ${lang}`);
    const overflow = await page.evaluate(() => {
      const el = document.documentElement;
      const out = [];
      if (el.scrollWidth > innerWidth || el.scrollHeight > innerHeight) out.push(`page ${el.scrollWidth}x${el.scrollHeight}`);
      for (const sel of [".tabs", ".status", ".toolbar", ".sui-sidebar", ".agent"]) {
        const r = document.querySelector(sel)?.getBoundingClientRect();
        if (r && (r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5)) out.push(`${sel} ends at ${r.right}x${r.bottom}`);
      }
      return out;
    });
    assert(overflow.length === 0, `${where}: ${overflow.join(", ")}`);
    await page.screenshot({ path: join(shots, `main-${width}x${height}-${theme}-${lang}.png`) });
  });
}, { webkit: true });

test("bridge mode shows the core host's state and follows its events", async ({ browser, url }) => {
  // The start fails until the page has asked twice: once at start and once when its event
  // stream opened (every open reads the state again); only Retry may then bring it up.
  let starting = true;
  let stateCalls = 0;
  const tree = (name) => ({
    workspace: { id: "personal", name: "Personal", kind: "personal", isAdmin: true, canExport: true },
    envs: [{ id: "e1", name: "local", access: "write", protected: false, tunnels: [], connections: [{ id: "c1", name, kind: "postgres", host: "localhost", database: "app" }] }],
  });
  const bridge = await startFakeBridge("s3cret", {
    "app.state": () => {
      stateCalls++;
      if (starting) throw new Error("the start fails");
      return { version: "0.3.3", platform: "linux", account: { signedIn: false }, workspace: tree("").workspace, mcp: { running: false, enabled: false }, prefs: { theme: "light", lang: "en", accent: 298, agentOpen: false, sidebarCollapsed: false, autoLimit: { on: true, rows: 500 } } };
    },
    "tree.get": () => tree("pg-local"),
    "tabs.load": () => ({ tabs: [], activeId: null }),
    "tabs.save": () => ({}),
    "app.locale": () => ({}),
    "ws.list": () => [{ id: "personal", kind: "personal", name: "Personal" }],
  });
  const served = await serveDist(dist, bridge.origin);
  try {
    const { context, page } = await openPage(browser, `${served.url}/?bridge=${encodeURIComponent(bridge.base)}`);
    await page.getByText("Lanternix could not start").waitFor();
    await waitEventStream(page);
    await until(() => stateCalls >= 2, "the state read again when the event stream opened");
    await page.getByText("Lanternix could not start").waitFor();
    starting = false;
    await page.getByRole("button", { name: "Retry" }).click();
    await page.locator('.sui-sidebar [data-conn-id="c1"]').getByText("pg-local").waitFor();
    assert((await page.getAttribute("html", "data-hue")) === "h298", "numeric accent from the core's prefs");
    await page.getByText("Open a connection").waitFor();
    await waitEventStream(page);
    bridge.emit("tree", tree("pg-renamed"));
    await page.locator('.sui-sidebar [data-conn-id="c1"]').getByText("pg-renamed").waitFor();
    await context.close();
  } finally {
    served.server.close();
    bridge.close();
  }
});

test("bridge mode against the real core host shows its workspace and follows its changes", async ({ browser }) => {
  const host = await startCoreHost();
  const served = await serveDist(dist, host.origin);
  try {
    const env = await host.call("env.save", { env: { name: "local" } });
    const conn = await host.call("conn.save", { conn: { envId: env.id, name: "pg-local", kind: "postgres", host: "localhost", port: 5432 }, secrets: { readPassword: "pw" } });
    const { context, page, problems } = await openPage(browser, `${served.url}/?bridge=${encodeURIComponent(host.base)}`);
    const row = page.locator(`.sui-sidebar [data-conn-id="${conn.id}"]`);
    await row.getByText("pg-local").waitFor();
    // A change made elsewhere reaches the page through the core's "tree" event.
    await waitEventStream(page);
    await host.call("conn.save", { conn: { envId: env.id, id: conn.id, name: "pg-renamed", kind: "postgres", host: "localhost", port: 5432 } });
    await row.getByText("pg-renamed").waitFor();
    assert(problems.length === 0, problems.join("\n"));
    await context.close();
  } finally {
    served.server.close();
    await host.stop();
  }
});

test("a new connection is tested, saved, opened, run with Mod-Enter, paged as table data and exported", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock&personal&lang=en`);
  await page.locator('.sui-sidebar [data-env-id="env-local"] .item.env').click({ button: "right" });
  await page.getByRole("menuitem", { name: /^New connection/ }).click();
  const sheet = page.locator(".conn-sheet");
  await sheet.getByRole("textbox", { name: "Name", exact: true }).fill("shop-local");
  await sheet.getByRole("textbox", { name: "Host", exact: true }).fill("localhost");
  await sheet.getByRole("textbox", { name: "Default database" }).fill("shop");
  await sheet.getByRole("textbox", { name: "Read-only user name" }).fill("app_ro");
  await sheet.locator(".account").first().locator('input[type="password"]').fill("pw-never-stored-4711");
  await sheet.locator(".sheet-foot").getByRole("button", { name: "Test", exact: true }).click();
  await sheet.locator(".foot-line.ok").getByText(/^Connected/).waitFor();
  await page.screenshot({ path: join(shots, "connection-editor.png") });
  await sheet.getByRole("button", { name: "Save" }).click();
  await page.getByText("Saved shop-local").waitFor();
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  assert(!stored.includes("pw-never-stored-4711"), "the password never reaches browser storage");

  const conn = page.locator(".sui-sidebar .item.sub", { hasText: "shop-local" });
  await conn.click();
  await page.locator(".tab.on .tab-title").getByText("shop-local").waitFor();
  await page.locator(".obj", { hasText: "orders" }).waitFor();
  await typeStatement(page, "SELECT id, status FROM orders WHERE status = 'paid'");
  await page.keyboard.press("Control+Enter");
  await page.locator(".res-head").getByText("30 rows").waitFor();
  assert((await page.locator(".grid").getAttribute("aria-rowcount")) === "30", "thirty rows in the grid");
  assert((await page.locator(".grid-body .gr").first().innerText()).includes("paid"), "the grid shows the paid orders");
  await page.locator(".status").getByText("30 rows").waitFor();
  await page.screenshot({ path: join(shots, "query-results.png") });
  await page.getByRole("button", { name: "Export" }).click();
  await page.getByRole("menuitem", { name: "Export CSV" }).click();
  await page.getByText("Exported 30 rows → /tmp/").waitFor();

  await page.getByRole("radio", { name: "Data" }).click();
  await page.locator(".tdata-foot").getByText("Rows 1–60").waitFor();
  await page.getByRole("button", { name: "Add filter" }).click();
  await page.locator(".tf-col").click();
  await page.getByRole("menuitemradio", { name: "status" }).click();
  await page.locator(".tf-val").fill("refunded");
  await page.locator(".tf-val").press("Enter");
  await page.locator(".tdata-foot").getByText("Rows 1–10").waitFor();
  await page.getByRole("button", { name: "Count rows" }).click();
  await page.locator(".tdata-foot").getByText("10 total").waitFor();
  await page.screenshot({ path: join(shots, "table-data.png") });
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
});

test("a new connection sheet with something typed keeps its close button, stays on a click outside and closes on Escape, asking first when a password was typed", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock&personal&lang=en`);
  const sheet = page.locator(".conn-sheet");
  const open = async () => {
    await page.locator('.sui-sidebar [data-env-id="env-local"] .item.env').click({ button: "right" });
    await page.getByRole("menuitem", { name: /^New connection/ }).click();
    await sheet.getByRole("textbox", { name: "Name", exact: true }).fill("shop-local");
  };
  const close = sheet.locator(".sui-dialog-h").getByRole("button", { name: "Close" });
  await open();
  assert(await close.isVisible(), "the close button stays once a name is typed");
  await page.mouse.click(6, 6);
  assert(await sheet.isVisible(), "a click outside keeps the sheet");
  await page.keyboard.press("Escape");
  await sheet.waitFor({ state: "detached" });
  await open();
  await close.click();
  await sheet.waitFor({ state: "detached" });

  // A typed password is not dropped without a word: Escape and × ask, and keeping on keeps it.
  await open();
  const password = sheet.locator(".account").first().locator('input[type="password"]');
  await password.fill("pw-typed-4711");
  const ask = page.locator("[role=dialog]", { hasText: "Discard the password or key you typed?" });
  await page.keyboard.press("Escape");
  await ask.waitFor();
  await page.keyboard.press("Escape");
  await ask.waitFor({ state: "detached" });
  assert(await sheet.isVisible(), "Escape in the question keeps the sheet");
  assert((await password.evaluate((el) => el.value)) === "pw-typed-4711", "the typed password is still there");
  await close.click();
  await ask.getByRole("button", { name: "Keep editing" }).click();
  assert(await sheet.isVisible(), "Keep editing keeps the sheet");
  await page.keyboard.press("Escape");
  await ask.getByRole("button", { name: "Discard" }).click();
  await sheet.waitFor({ state: "detached" });
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
}, { webkit: true });

test("a write in a protected environment asks for its name and refuses a wrong one", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=en`);
  await waitTabs(page, 4);
  await page.locator('.sui-sidebar [data-env-id="env-prod"] .item.env').click();
  await page.locator('.sui-sidebar [data-conn-id="mysql-main-prod"]').click();
  await page.locator(".obj", { hasText: "orders" }).waitFor();
  await typeStatement(page, "DELETE FROM orders WHERE id = 1001");
  await page.keyboard.press("Control+Enter");
  const dialog = page.locator(".write-confirm");
  await dialog.getByText("Will affect about 1 row").waitFor();
  const run = dialog.getByRole("button", { name: "Run", exact: true });
  const name = dialog.getByRole("textbox", { name: "Environment name" });
  await name.fill("Prod");
  assert(await run.isDisabled(), "a wrong name keeps Run disabled");
  await name.press("Enter");
  assert(await dialog.isVisible(), "Enter with a wrong name does not run");
  await page.screenshot({ path: join(shots, "write-confirm.png") });
  await name.fill("prod");
  await run.click();
  await page.getByText("Done · 1 row affected").waitFor();
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
});

test("100,000 rows keep only about the visible rows in the page while the grid scrolls to the middle and the end", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock&personal&lang=en`);
  await page.locator('.sui-sidebar [data-conn-id="pg-local"]').click();
  await page.locator(".editor .cm-content").waitFor();
  await typeStatement(page, "SELECT generate_series(1, 100000) LIMIT 100000");
  await page.keyboard.press("Control+Enter");
  await page.locator(".res-head").getByText("100,000 rows").waitFor({ timeout: 15000 });
  const grid = page.locator(".grid");
  assert((await grid.evaluate((el) => el.scrollHeight)) === 30 + 100_000 * 30, "the body is as tall as the rows under the head");
  // The scroll position (null: the end), the row it brings into sight.
  for (const [top, row] of [
    [0, /^1$/],
    [1_500_000, /^50,0\d\d$/],
    [null, /^100,000$/],
  ]) {
    await grid.evaluate((el, top) => (el.scrollTop = top ?? el.scrollHeight), top);
    await page.locator(".grid-body .gc", { hasText: row }).first().waitFor();
    const rows = await page.locator(".grid-body .gr").count();
    const elements = await page.locator(".grid-body").evaluate((el) => el.getElementsByTagName("*").length);
    assert(rows < 80 && elements < 160, `rows and elements in the page at ${top ?? "the end"}: ${rows}, ${elements}`);
  }
  await page.screenshot({ path: join(shots, "grid-100k.png") });
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
}, { webkit: true });

runTests(tests);
