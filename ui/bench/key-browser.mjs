// Benchmark of the Redis key browser on the mock with 1,000,000 keys: scrolling a page of 500
// keys (frame intervals while scrolling, rows kept in the page) and opening a 10 MB JSON string
// value (time from the click to the painted JSON view).
//
//   cd ui && npm run build && node bench/key-browser.mjs
//
// Results vary with the machine; compare runs on the same one.

import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { serveDist } from "../e2e/server.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const { server, url } = await serveDist(resolve(here, "../dist"));
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--no-sandbox", "--disable-gpu"] });
try {
  const context = await browser.newContext({ viewport: { width: 1340, height: 880 }, locale: "en-US" });
  const page = await context.newPage();
  await page.goto(`${url}/?mock&lang=en&redisKeys=1000000&bigJson=10`);
  await page.locator('.tab[data-tab-id="tseed2"]').click();
  await page.locator('.toolbar [role="radio"][data-value="browse"]').click();
  await page.locator(".rk-row[data-key]").first().waitFor({ timeout: 120000 });
  const total = await page.getByTestId("rk-scanline").innerText();

  // A page of 500 keys, scrolled top to bottom while frames are timed.
  await page.locator(".rk-foot").getByRole("button", { name: "100 per page" }).click();
  await page.getByRole("menuitemradio", { name: "500 per page" }).click();
  await page.locator(".rk-foot").getByRole("button", { name: "500 per page" }).waitFor();
  await page.waitForFunction(() => document.querySelector(".rk-list")?.getAttribute("aria-rowcount") === "500", null, { timeout: 120000 });
  const frames = await page.evaluate(
    () =>
      new Promise((done) => {
        const list = document.querySelector(".rk-list");
        const gaps = [];
        let last = performance.now();
        let rows = 0;
        const step = () => {
          const now = performance.now();
          gaps.push(now - last);
          last = now;
          list.scrollTop += 60;
          rows = Math.max(rows, list.querySelectorAll(".rk-row[data-key]").length);
          if (list.scrollTop + list.clientHeight < list.scrollHeight - 1) requestAnimationFrame(step);
          else done({ gaps: gaps.slice(1), rows });
        };
        requestAnimationFrame(step);
      }),
  );
  const sorted = [...frames.gaps].sort((a, b) => a - b);
  const p = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))].toFixed(1);
  console.log(`key list, 1,000,000 keys in the db, page of 500: ${frames.gaps.length} scrolled frames, interval median ${p(0.5)} ms / p95 ${p(0.95)} ms / max ${p(1)} ms, most rows in the page ${frames.rows} (${total})`);

  // A 10 MB JSON string value: found by its pattern (the scan then stopped), clicked, read and drawn.
  await page.locator(".rk-pattern").fill("big:*");
  await page.locator(".rk-pattern").press("Enter");
  await page.locator('.rk-row[data-key="big:json"]').waitFor();
  await page.locator(".rk-bar-top").getByRole("button", { name: "Stop" }).click();
  const started = await page.evaluate(() => performance.now());
  await page.locator('.rk-row[data-key="big:json"]').click({ force: true, noWaitAfter: true, timeout: 120000 }).catch(() => undefined);
  const shown = await page
    .waitForFunction(() => (document.querySelector(".rk-detail .json-long .json-line")?.textContent?.length ?? 0) > 0, null, { timeout: 120000, polling: 50 })
    .then(() => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done(performance.now())))))
    .catch(() => null);
  console.log(shown === null ? "10 MB JSON value: not painted within 120 s" : `10 MB JSON value: click to painted JSON view ${(shown - started).toFixed(0)} ms (incl. the mock's read and copy)`);
  await context.close();
} finally {
  await browser.close();
  server.close();
}
