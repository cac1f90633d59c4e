// The Redis key browser in a real browser: on the mock in both languages and themes at two window
// sizes (screenshots, no overflow, server values drawn as text), and on the real core host with a
// real redis-server: a pattern that matches nothing walks the whole keyspace in SCAN batches of
// 200 (never KEYS, as MONITOR shows), and a bulk delete over 25,000 keys deletes 10,000.

import { execFileSync, spawn } from "node:child_process";
import { join } from "node:path";
import { startCoreHost } from "./coreHost.mjs";
import { assert, dist, foldAgentDrawer, openPage, shots, test } from "./lib.mjs";
import { serveDist } from "./server.mjs";
import { startTestServers } from "./testServers.mjs";

/** Neither the page nor the browser's own box scrolls sideways. */
async function assertNoOverflow(page, what) {
  const wide = await page.evaluate(() => {
    const out = [];
    const doc = document.documentElement;
    if (doc.scrollWidth > doc.clientWidth + 1) out.push(`page ${doc.scrollWidth} > ${doc.clientWidth}`);
    for (const sel of [".rk", ".rk-bar-top", ".rk-main", ".rk-foot", ".rk-dhead"]) {
      const el = document.querySelector(sel);
      if (el && el.scrollWidth > el.clientWidth + 1) out.push(`${sel} ${el.scrollWidth} > ${el.clientWidth}`);
    }
    return out;
  });
  assert(wide.length === 0, `${what}: ${wide.join(", ")}`);
}

async function openRedisBrowse(page) {
  await foldAgentDrawer(page);
  await page.locator('.tab[data-tab-id="tseed2"]').click();
  await page.locator('.toolbar [role="radio"][data-value="browse"]').click();
  await page.locator(".rk-row[data-key]").first().waitFor();
}

for (const [lang, theme] of [
  ["en", "light"],
  ["zh", "dark"],
  ["en", "dark"],
  ["zh", "light"],
]) {
  test(`the Redis key browser on the mock (${lang}, ${theme}) fits 1340x880 and 1024x700`, async ({ browser, url }) => {
    for (const size of [
      { width: 1340, height: 880 },
      { width: 1024, height: 700 },
    ]) {
      const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=${lang}&theme=${theme}`, size);
      await openRedisBrowse(page);
      await page.locator(".rk-dhead .rk-chip").waitFor();
      await assertNoOverflow(page, `${lang} ${theme} ${size.width}x${size.height}`);
      await page.screenshot({ path: join(shots, `redis-browser-${lang}-${theme}-${size.width}x${size.height}.png`) });
      assert(problems.length === 0, problems.join("\n"));
      await context.close();
    }
  }, { webkit: true });
}

test("the Redis key browser shows values as text, edits a hash through the run and filters by type", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=en`);
  await openRedisBrowse(page);
  const scanline = page.getByTestId("rk-scanline");
  await scanline.getByText(/found · scanned/).waitFor();
  // A string value that looks like markup stays text.
  await page.locator('.rk-pattern').fill("config:*");
  await page.locator('.rk-pattern').press("Enter");
  await page.locator('.rk-row[data-key="config:feature-flags"]').click();
  await page.locator(".rk-detail .rk-text").getByText("<b>not markup</b>").waitFor();
  assert((await page.locator(".rk-detail b").count()) === 0, "no element came from the value");
  // zset scores of 1000 or more are grouped.
  await page.locator('.rk-pattern').fill("leader*");
  await page.locator('.rk-pattern').press("Enter");
  await page.locator('.rk-row[data-key="leaderboard"]').click();
  await page.locator(".rk-value td").getByText("2,400,000.123457").waitFor();
  // Pages: a pattern matching nothing ends with the complete text.
  await page.locator('.rk-pattern').fill("nothing:*");
  await page.locator('.rk-pattern').press("Enter");
  await page.getByTestId("rk-empty").getByText("No keys match nothing:*", { exact: true }).waitFor();
  await page.locator(".rk-foot").getByText(/Scan complete/).waitFor();
  // Edit one hash: change one field, drop another; the preview shows HSET and HDEL.
  await page.locator('.rk-pattern').fill("user:1");
  await page.locator('.rk-pattern').press("Enter");
  await page.locator('.rk-row[data-key="user:1"]').click();
  await page.locator(".rk-dhead").getByRole("button", { name: "Edit value" }).click();
  const dialog = page.getByRole("dialog");
  const box = dialog.locator("textarea");
  await box.waitFor();
  await box.fill('{ "name": "Renamed", "email": "user1@example.com" }');
  await dialog.locator(".rk-preview").getByText('HSET user:1 name Renamed\nHDEL user:1 plan').waitFor();
  await dialog.getByRole("button", { name: "Save" }).click();
  await page.getByText(/^Done/).first().waitFor();
  await page.locator(".rk-value td").getByText("Renamed").waitFor();
  assert((await page.locator(".rk-value td", { hasText: "plan" }).count()) === 0, "the removed field is gone");
  await page.screenshot({ path: join(shots, "redis-browser-edited.png") });
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
}, { webkit: true });

const REDIS_CLI = "/usr/bin/redis-cli";

test("bridge mode with a real Redis 7: SCAN batches of 200 over 50,000 keys, never KEYS; bulk delete stops at 10,000", async ({ browser }) => {
  const servers = await startTestServers({ redis: true });
  const cli = (...args) => execFileSync(REDIS_CLI, ["-h", "127.0.0.1", "-p", String(servers.redis.port), ...args], { encoding: "utf8" }).trim();
  let monitor = null;
  let host = null;
  let served = null;
  let context = null;
  try {
    cli("EVAL", "for i = 1, 25000 do redis.call('SET', 'del:' .. i, i); redis.call('SET', 'keep:' .. i, i) end", "0");
    assert(cli("DBSIZE") === "50000", "50,000 keys loaded");
    let watched = "";
    monitor = spawn(REDIS_CLI, ["-h", "127.0.0.1", "-p", String(servers.redis.port), "MONITOR"], { stdio: ["ignore", "pipe", "ignore"] });
    monitor.stdout.on("data", (chunk) => (watched += chunk));
    await new Promise((done) => monitor.stdout.once("data", done));

    host = await startCoreHost();
    served = await serveDist(dist, host.origin);
    const env = await host.call("env.save", { env: { name: "local" } });
    const conn = await host.call("conn.save", { conn: { envId: env.id, name: "cache-local", kind: "redis", host: "127.0.0.1", port: servers.redis.port, tls: "disable", database: "0" }, secrets: {} });
    const opened = await openPage(browser, `${served.url}/?bridge=${encodeURIComponent(host.base)}&lang=en`);
    context = opened.context;
    const { page, problems } = opened;
    await page.locator(`.sui-sidebar [data-conn-id="${conn.id}"]`).dblclick();
    await page.locator(".rk-row[data-key]").first().waitFor();

    await page.locator(".rk-pattern").fill("nomatch:*");
    await page.locator(".rk-pattern").press("Enter");
    await page.getByTestId("rk-empty").getByText("No keys match nomatch:*", { exact: true }).waitFor({ timeout: 120_000 });
    await page.locator(".rk-foot").getByText(/Scan complete/).waitFor();
    const scanline = await page.getByTestId("rk-scanline").locator("span").first().innerText();
    assert(/^0 found · scanned [\d,]+ \/ 50,000$/.test(scanline), `the scan line: ${scanline}`);
    await page.screenshot({ path: join(shots, "redis-browser-real-nomatch.png") });
    const scans = watched.split("\n").filter((l) => /"SCAN"/i.test(l) && l.includes('"nomatch:*"'));
    assert(scans.length >= 250, `SCAN batches seen: ${scans.length}`);
    assert(scans.every((l) => /"COUNT" "200"/.test(l)), `every SCAN asks for COUNT 200: ${scans.find((l) => !/"COUNT" "200"/.test(l))}`);
    assert(!/"KEYS"/i.test(watched), "KEYS never reaches the server");

    await page.locator(".rk-pattern").fill("del:*");
    await page.locator(".rk-pattern").press("Enter");
    await page.locator(".rk-row[data-key]").first().waitFor();
    await page.getByRole("button", { name: "Bulk actions" }).click();
    await page.getByRole("menuitem", { name: "Delete in bulk…" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByTestId("bulk-summary").getByText(/^10,000 matching keys \(scanned [\d,]+\); at most 10,000 per run$/).waitFor({ timeout: 120_000 });
    await page.screenshot({ path: join(shots, "redis-bulk-delete-real.png") });
    const bulkScans = watched.split("\n").filter((l) => /"SCAN"/i.test(l) && l.includes('"del:*"') && /"COUNT" "1000"/.test(l));
    assert(bulkScans.length > 0, "the bulk dialog scans with COUNT 1000");
    await dialog.getByRole("button", { name: "Delete 10,000" }).click();
    // A test environment may ask once more, with the estimate.
    const confirm = page.getByRole("dialog").getByRole("button", { name: "Run", exact: true });
    const done = page.getByText(/^Done/).first();
    await Promise.race([confirm.waitFor({ timeout: 120_000 }).then(() => confirm.click()), done.waitFor({ timeout: 120_000 })]);
    await done.waitFor({ timeout: 120_000 });
    assert(cli("DBSIZE") === "40000", `10,000 keys deleted, ${cli("DBSIZE")} left`);
    assert(!/"KEYS"/i.test(watched), "KEYS never reaches the server");
    assert(problems.length === 0, problems.join("\n"));
  } finally {
    await context?.close();
    served?.server.close();
    await host?.stop();
    monitor?.kill();
    await servers.stop();
  }
}, { webkit: true });
