// The MongoDB and Elasticsearch screens in bridge mode against the real core host and our
// stand-ins for those servers (neither can be installed here): a collection made with the object
// dialog, an NDJSON file with a blank line imported, field presence as the structure view rounds
// it, a new saved pipeline, and Elasticsearch paging that stops at the 10,000-hit window.

import { join } from "node:path";
import { startCoreHost } from "./coreHost.mjs";
import { assert, dist, openPage, shots, test, waitEventStream } from "./lib.mjs";
import { serveDist } from "./server.mjs";
import { startTestServers } from "./testServers.mjs";

/** Runs the page against a fresh core host and the stand-ins; `body` gets the page and the servers. */
async function withStandIns(browser, body) {
  const servers = await startTestServers({ mongo: true, elastic: true });
  let host = null;
  let served = null;
  let context = null;
  try {
    host = await startCoreHost();
    served = await serveDist(dist, host.origin);
    const env = await host.call("env.save", { env: { name: "local" } });
    const opened = await openPage(browser, `${served.url}/?bridge=${encodeURIComponent(host.base)}&lang=en`, { width: 1600, height: 900 });
    context = opened.context;
    // The bodies save connections through the core host: the page hears of them only once its
    // event stream is open.
    await waitEventStream(opened.page);
    await body({ ...opened, host, env, servers });
    assert(opened.problems.length === 0, opened.problems.join("\n"));
  } finally {
    await context?.close();
    served?.server.close();
    await host?.stop();
    await servers.stop();
  }
}

/**
 * The core host has no desktop, so its file dialog is answered in the page: the one request
 * "app.openDialog" gets the picked file's path and text, as the desktop answers it.
 */
async function pickFileOnce(page, path, text) {
  let answered = false;
  await page.route("**/rpc", (route) => {
    if (answered || route.request().postDataJSON()?.method !== "app.openDialog") return route.fallback();
    answered = true;
    return route.fulfill({ contentType: "application/json", body: JSON.stringify({ result: { path, text } }) });
  });
}

/** Runs the write the core asks to confirm (an unprotected environment still asks), then waits for `done`. */
async function confirmWrite(page, done) {
  await page.locator(".write-confirm").getByRole("button", { name: "Run", exact: true }).click();
  await done.waitFor({ timeout: 30_000 });
}

test("bridge mode with the MongoDB stand-in: a new collection, an NDJSON import with a blank line, presence figures, a new saved pipeline", async ({ browser }) => {
  await withStandIns(browser, async ({ page, host, env, servers }) => {
    const conn = await host.call("conn.save", { conn: { envId: env.id, name: "docs-local", kind: "mongo", host: "127.0.0.1", port: servers.mongo.port, tls: "disable", database: "test" }, secrets: {} });
    await page.locator(`.sui-sidebar [data-conn-id="${conn.id}"]`).dblclick();
    await page.getByText("No collections in this database").waitFor({ timeout: 30_000 });

    // Cancelling the write confirmation leaves everything as it was.
    await page.getByRole("button", { name: "New collection / view" }).click();
    await page.getByRole("menuitem", { name: "New collection…" }).click();
    await page.getByRole("dialog").getByLabel("Name").fill("scratch");
    await page.getByRole("dialog").getByRole("button", { name: "Create" }).click();
    await page.locator(".write-confirm").getByRole("button", { name: "Cancel" }).click();
    await page.locator(".write-confirm").waitFor({ state: "detached" });
    assert((await page.locator(".ob-name").innerText()) === "—", "no collection was opened");
    assert((await page.locator(".obj[data-object]").count()) === 0, "no collection was made");

    await page.getByRole("button", { name: "New collection / view" }).click();
    await page.getByRole("menuitem", { name: "New collection…" }).click();
    const form = page.getByRole("dialog");
    await form.getByLabel("Name").fill("people");
    assert((await form.locator(".mg-form-preview pre").innerText()) === 'db.createCollection("people")', "the statement is shown before it runs");
    await form.getByRole("button", { name: "Create" }).click();
    await confirmWrite(page, page.locator(".ob-name", { hasText: "people" }));

    await pickFileOnce(page, "/home/me/people.ndjson", '{"name": "Ann", "plan": "pro"}\n\n{"name": "Bob"}\n{"name": "Cy", "plan": "free"}\n');
    await page.locator(".mg-bar2").getByRole("button", { name: "Import" }).click();
    await page.getByRole("menuitem", { name: "JSON / NDJSON file…" }).click();
    await confirmWrite(page, page.locator(".mg-bar2").getByText("3 docs · 3 on this page"));

    await page.locator(".ob-switch").getByRole("radio", { name: "Fields" }).click();
    const grid = page.locator(".ob-body .grid");
    await grid.getByText("present in 67%").waitFor({ timeout: 30_000 });
    await page.screenshot({ path: join(shots, "mongo-standin-fields.png") });

    // A new pipeline from the example the prompt offers, kept by the core for the collection.
    await page.locator(".ob-switch").getByRole("radio", { name: "Pipelines" }).click();
    await page.getByText("No saved pipelines for people yet.").waitFor();
    await page.getByRole("button", { name: "New pipeline" }).click();
    await page.getByRole("dialog", { name: "New aggregation pipeline" }).getByRole("button", { name: "Next" }).click();
    const naming = page.getByRole("dialog", { name: "Pipeline name" });
    await naming.getByRole("textbox").fill("By plan");
    await naming.getByRole("button", { name: "OK" }).click();
    const card = page.locator(".struct-card", { hasText: "By plan" });
    await card.getByText("3 stages", { exact: true }).waitFor();
    assert((await card.locator(".struct-code").innerText()).includes("$group"), "the card shows the saved stages");
    const saved = await host.call("mongo.pipelines", { connId: conn.id, db: "test", coll: "people" });
    assert(saved.length === 1 && saved[0].name === "By plan", `the core keeps the pipeline: ${JSON.stringify(saved)}`);
  });
});

test("bridge mode with the Elasticsearch stand-in: paging over 25,000 hits stops at the 10,000-hit window", async ({ browser }) => {
  await withStandIns(browser, async ({ page, host, env, servers }) => {
    const lines = [];
    for (let i = 0; i < 25_000; i++) lines.push(JSON.stringify({ index: { _index: "logs-2026.11", _id: String(i) } }), JSON.stringify({ level: i % 7 ? "info" : "error", n: i }));
    const bulk = await fetch(`http://127.0.0.1:${servers.elastic.port}/_bulk`, { method: "POST", headers: { "Content-Type": "application/x-ndjson" }, body: lines.join("\n") + "\n" });
    assert(bulk.ok, `bulk load: ${bulk.status}`);
    const conn = await host.call("conn.save", { conn: { envId: env.id, name: "logs-local", kind: "elastic", host: "127.0.0.1", port: servers.elastic.port, tls: "disable" }, secrets: {} });
    await page.locator(`.sui-sidebar [data-conn-id="${conn.id}"]`).dblclick();
    await page.locator(".es-count").getByText("25,000").waitFor({ timeout: 60_000 });
    const pager = page.getByTestId("es-pager");
    await pager.getByRole("button", { name: "50 per page" }).click();
    await page.getByRole("menuitemradio", { name: "100 per page" }).click();
    const next = pager.getByRole("button", { name: "Next ›" });
    for (let i = 0; i < 99; i++) {
      await next.click();
      await pager.getByText(new RegExp(`^${(i + 1) * 100 + 1}–`)).waitFor({ timeout: 30_000 });
    }
    await pager.getByText(/^9901–10000 \/ 25000 hits · \d+ ms$/).waitFor();
    assert(await next.isDisabled(), "Next stops at the 10,000-hit window");
    assert((await next.getAttribute("title")) === "Past 10,000 hits, page with search_after in DSL", "the window is explained");
    await page.screenshot({ path: join(shots, "elastic-standin-window.png") });
  });
});
