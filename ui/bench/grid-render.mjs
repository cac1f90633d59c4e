// Benchmark of the results grid: 100,000 rows x 20 columns from the mock back end, measured in
// headless Chromium against the built page. Reports the time from pressing Mod-Enter to the
// first painted grid rows, the rows kept in the page, and the page's JS heap afterwards.
//
//   cd ui && npm run build && node bench/grid-render.mjs
//
// Results vary with the machine; compare runs on the same one.

import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { serveDist } from "../e2e/server.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const { server, url } = await serveDist(resolve(here, "../dist"));
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--no-sandbox", "--disable-gpu", "--enable-precise-memory-info"] });
try {
  const runs = [];
  let rowsInPage = 0;
  let heap = null;
  for (let i = 0; i < 3; i++) {
    const context = await browser.newContext({ viewport: { width: 1600, height: 1000 }, locale: "en-US" });
    const page = await context.newPage();
    await page.goto(`${url}/?mock&personal&lang=en`);
    await page.locator('.sui-sidebar [data-conn-id="pg-local"]').click();
    await page.locator(".editor .cm-content").click();
    await page.keyboard.insertText("SELECT * FROM generate_table(100000, 20)");
    const started = await page.evaluate(() => performance.now());
    await page.keyboard.press("Control+Enter");
    await page.locator(".res-head").getByText("100,000 rows").waitFor({ timeout: 120000 });
    await page.locator(".grid-body .gr").first().waitFor();
    const painted = await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done(performance.now()))));
    runs.push(painted - started);
    rowsInPage = await page.locator(".grid-body .gr").count();
    heap = await page.evaluate(() => performance.memory?.usedJSHeapSize ?? null);
    await context.close();
  }
  console.log(`grid 100000x20: first paint ${runs.map((ms) => ms.toFixed(0)).join(" / ")} ms (incl. the mock's run and copy), rows in page ${rowsInPage}, JS heap ${heap ? (heap / 2 ** 20).toFixed(1) + " MiB" : "n/a"}`);
} finally {
  await browser.close();
  server.close();
}
