// What the page does with answers it cannot use and with answers that come too late: saved tabs
// and an AI policy that do not read, a region that fails to draw, a save that failed half-way,
// an SSH test answering after the form changed, and a cancelled run answering after the next one.

import { startFakeBridge } from "./fakeBridge.mjs";
import { assert, dist, openPage, test, waitTabs } from "./lib.mjs";
import { serveDist } from "./server.mjs";

test("saved tabs and an AI policy that do not read are mended, and a failing tab shows its error with a way back", async ({ browser }) => {
  const saves = [];
  const tree = {
    workspace: { id: "personal", name: "Personal", kind: "personal", isAdmin: true, canExport: true },
    envs: [{ id: "e1", name: "staging", access: "write", protected: true, aiPolicy: "readonly", tunnels: [], connections: [{ id: "c1", name: "pg-odd", kind: "postgres", host: "localhost", port: 5432, database: "app" }] }],
  };
  const bridge = await startFakeBridge("s3cret", {
    "app.state": () => ({ version: "0.3.3", platform: "linux", account: { signedIn: false }, workspace: tree.workspace, mcp: { running: false, enabled: false }, prefs: { theme: "light", lang: "en", accent: "azure", agentOpen: false, sidebarCollapsed: false, autoLimit: { on: true, rows: 500 } } }),
    "tree.get": () => tree,
    // Written by an older or damaged version: a tab without editor text, tabs without an id or a
    // connection, an id twice, and things that are not tabs at all.
    "tabs.load": () => ({
      tabs: [
        { id: "t-bare", envId: "e1", connId: "c1", db: "app", title: "Bare tab" },
        { id: 5, connId: "c1", editor: "numeric id" },
        { connId: "c1", editor: "no id" },
        "junk",
        null,
        { id: "t-full", envId: "e1", connId: "c1", db: "app", object: null, title: "Full tab", titleAuto: false, mode: "query", view: "browse", editor: "SELECT 1" },
        { id: "t-full", connId: "c1", editor: "the same id again" },
      ],
      activeId: "t-bare",
    }),
    "tabs.save": (params) => {
      saves.push(params);
      return {};
    },
    "app.locale": () => ({}),
    "ws.list": () => [{ id: "personal", kind: "personal", name: "Personal" }],
    "env.save": (params) => {
      saves.push(params);
      return { id: "e1", name: params.env.name };
    },
    "conn.open": () => ({ info: { kind: "postgres", version: { major: 16, minor: 2 }, account: "read", caps: {} }, databases: ["app"] }),
    "conn.live": () => ({ conns: {}, tunnels: {} }),
    // The second table has lost its name: searching the list trips over it.
    "conn.objects": () => [{ name: "orders", kind: "table", rows: 3 }, { kind: "table", rows: 1 }],
    "conn.structure": () => ({ columns: [{ name: "id", type: "int4", nullable: false }] }),
    "conn.completions": () => ({ tables: {} }),
    "history.list": () => [],
  });
  const served = await serveDist(dist, bridge.origin);
  try {
    const { context, page, problems } = await openPage(browser, `${served.url}/?bridge=${encodeURIComponent(bridge.base)}`);
    await waitTabs(page, 2);
    assert((await page.locator(".tab.on .tab-title").innerText()) === "Bare tab", "the tab without editor text opens as the active tab");
    await page.locator(".editor .cm-content").waitFor();
    const typed = await page.locator(".editor .cm-content").evaluate((el) => [...el.querySelectorAll(".cm-line")].map((l) => [...l.childNodes].filter((n) => !n.classList?.contains("cm-placeholder")).map((n) => n.textContent).join("")).join("\n"));
    assert(typed === "", `its editor starts empty: ${JSON.stringify(typed)}`);
    assert(!problems.some((p) => p.startsWith("page error")), problems.join("\n"));

    // The stored policy is kept as it is: nothing is chosen, the sheet says why, and a save
    // leaves the policy out so the core keeps it.
    await page.locator('.sui-sidebar [data-env-id="e1"] .item.env').click({ button: "right" });
    await page.getByRole("menuitem", { name: /^Edit environment staging/ }).click();
    const sheet = page.locator(".sui-sheet");
    await sheet.getByText('This environment\'s stored AI policy "readonly" is not one this version knows.', { exact: false }).waitFor();
    const checked = await sheet.getByRole("radiogroup", { name: "AI policy" }).getByRole("radio", { checked: true }).count();
    assert(checked === 0, `no AI policy is shown as chosen: ${checked}`);
    await sheet.getByRole("switch", { name: "Require TLS" }).click();
    await sheet.getByRole("button", { name: "Save" }).click();
    await page.getByText("Saved staging").waitFor();
    const envSave = saves.find((s) => s.env);
    assert(envSave && envSave.env.requireTls === true && !("aiPolicy" in envSave.env), `env.save keeps the unknown policy: ${JSON.stringify(envSave)}`);

    // A failure while drawing the tab stays inside the tab: the sidebar and the tab bar still
    // work, and Close tab leads back out.
    await page.locator(".obj", { hasText: "orders" }).waitFor();
    await page.getByPlaceholder("Search tables…").fill("ord");
    const card = page.locator(".tab-body .region-error");
    await card.getByText("Something went wrong in this tab").waitFor();
    await card.getByText("The rest of the window still works.", { exact: false }).waitFor();
    assert((await card.locator(".region-error-text").innerText()).includes("toLowerCase"), "the card names the failure");
    await page.locator('.sui-sidebar [data-conn-id="c1"]').waitFor();
    await waitTabs(page, 2);
    await card.getByRole("button", { name: "Close tab" }).click();
    await waitTabs(page, 1);
    assert((await page.locator(".tab.on .tab-title").innerText()) === "Full tab", "the other tab takes over");
    await page.locator(".editor .cm-content").getByText("SELECT 1").waitFor();
    // Every save holds only tabs that read; the last one holds the tab left open.
    const tabSaves = () => saves.filter((s) => Array.isArray(s.tabs));
    const savedIds = () => JSON.stringify(tabSaves().at(-1)?.tabs.map((t) => t.id));
    for (let i = 0; i < 100 && savedIds() !== '["t-full"]'; i++) await page.waitForTimeout(100);
    assert(savedIds() === '["t-full"]', `the tab left open is saved: ${savedIds()}`);
    assert(tabSaves().every((s) => s.tabs.every((t) => ["t-bare", "t-full"].includes(t.id) && typeof t.editor === "string")), "no tab that did not read is saved back");
    await context.close();
  } finally {
    served.server.close();
    bridge.close();
  }
});
