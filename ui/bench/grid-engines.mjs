// Benchmark of the results grid in WebKitGTK (the desktop window's engine) beside headless
// Chromium, both driven by the browser runs' helpers (e2e/engines.mjs):
//
// - run answered → grid painted: the real core host runs a statement on a real PostgreSQL that
//   answers 10,000 rows x 20 columns; the time goes from the moment the page has the whole reply
//   of "run" (its body read) to the first frame drawn with grid rows, as the page's own clock
//   measures it. Median of 5 runs on fresh pages, after one warm-up run.
// - scroll frame time: the mock back end's 100,000 rows x 20 columns scroll 60 px a frame for 300
//   frames; the frame intervals (median / p95 / worst) and the grid's row and element counts.
// - the tallest box the engine lays out, and the grid's scroll height for 100,000 rows.
//
//   cd ui && npm run build && node bench/grid-engines.mjs [chromium|webkit]   (after the C++ build)
//
// Results vary with the machine; compare the two engines within one run.

import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { withCoreAndPostgres } from "../e2e/coreWithPostgres.mjs";
import { ENGINES, launchBrowser } from "../e2e/engines.mjs";
import { typeStatement } from "../e2e/lib.mjs";
import { serveDist } from "../e2e/server.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const VIEWPORT = { width: 1600, height: 1000 };
const WIDE = `SELECT ${Array.from({ length: 20 }, (_, i) => `g + ${i} AS c${i + 1}`).join(", ")} FROM generate_series(1, 10000) AS g`;

/** Marks, in the page's clock, when the reply of each "run" has been read whole. */
const MARK_RUN_ANSWERS = () => {
  const native = window.fetch;
  window.fetch = async (url, init) => {
    const response = await native(url, init);
    if (typeof init?.body !== "string" || !init.body.startsWith('{"method":"run"')) return response;
    const text = response.text.bind(response);
    response.text = async () => {
      const body = await text();
      window.__runAnswered = performance.now();
      return body;
    };
    return response;
  };
};

/** In the page: notes the time of the first frame drawn once grid rows are there. */
const WATCH_FIRST_FRAME_WITH_ROWS = () => {
  const look = () => {
    if (!document.querySelector(".grid-body .gr")) return false;
    requestAnimationFrame(() => setTimeout(() => (window.__gridPainted = performance.now())));
    return true;
  };
  const watch = new MutationObserver(() => look() && watch.disconnect());
  watch.observe(document.body, { subtree: true, childList: true });
};

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const p95 = (list) => [...list].sort((a, b) => a - b)[Math.min(list.length - 1, Math.floor(list.length * 0.95))];

async function answeredToPainted(browser, host, served) {
  const times = [];
  for (let round = 0; round < 6; round++) {
    const context = await browser.newContext({ viewport: VIEWPORT, locale: "en-US" });
    const page = await context.newPage();
    await page.addInitScript(MARK_RUN_ANSWERS);
    await page.goto(`${served.url}/?bridge=${encodeURIComponent(host.base)}&lang=en`);
    await page.locator(".sui-sidebar .item.sub", { hasText: "pg" }).click();
    await page.locator(".run-btn").waitFor();
    await typeStatement(page, `${WIDE} LIMIT 10000`);
    await page.evaluate(WATCH_FIRST_FRAME_WITH_ROWS);
    await page.keyboard.press("Control+Enter");
    await page.waitForFunction(() => window.__gridPainted, null, { timeout: 60_000 });
    await page.locator(".res-head").getByText("10,000 rows").waitFor();
    const { answered, painted } = await page.evaluate(() => ({ answered: window.__runAnswered, painted: window.__gridPainted }));
    if (round > 0) times.push(painted - answered);
    await context.close();
  }
  return times;
}

async function scrolling(browser, url) {
  const context = await browser.newContext({ viewport: VIEWPORT, locale: "en-US" });
  const page = await context.newPage();
  await page.goto(`${url}/?mock&personal&lang=en`);
  await page.locator('.sui-sidebar [data-conn-id="pg-local"]').click();
  await typeStatement(page, "SELECT * FROM generate_table(100000, 20)");
  await page.keyboard.press("Control+Enter");
  await page.locator(".res-head").getByText("100,000 rows").waitFor({ timeout: 300_000 });
  await page.locator(".grid-body .gr").first().waitFor();
  const seen = await page.evaluate(
    () =>
      new Promise((done) => {
        const grid = document.querySelector(".grid");
        const intervals = [];
        let last = 0;
        let frames = 0;
        let most = 0;
        const step = (now) => {
          if (last) intervals.push(now - last);
          last = now;
          most = Math.max(most, document.querySelectorAll(".grid-body .gr").length);
          if (frames++ === 300) return done({ intervals, most, elements: document.querySelector(".grid-body").getElementsByTagName("*").length, scrollHeight: grid.scrollHeight });
          grid.scrollTop += 60;
          requestAnimationFrame(step);
        };
        requestAnimationFrame(step);
      }),
  );
  // The tallest box the engine lays out: a box asked to be a billion px high.
  const tallest = await page.evaluate(() => {
    const box = document.createElement("div");
    box.style.height = "1000000000px";
    document.body.append(box);
    const height = box.getBoundingClientRect().height;
    box.remove();
    return height;
  });
  await context.close();
  return { ...seen, tallest };
}

const engines = process.argv[2] ? [process.argv[2]] : ENGINES;
const { server, url } = await serveDist(resolve(here, "../dist"));
try {
  await withCoreAndPostgres({}, async ({ host, served }) => {
    for (const engine of engines) {
      const browser = await launchBrowser(engine);
      try {
        const painted = await answeredToPainted(browser, host, served);
        const scroll = await scrolling(browser, url);
        console.log(
          `${engine}: run answered → grid painted (10,000 x 20) median ${median(painted).toFixed(0)} ms (${painted.map((ms) => ms.toFixed(0)).join(" / ")}); ` +
            `scroll over 100,000 x 20: frame median ${median(scroll.intervals).toFixed(1)} ms, p95 ${p95(scroll.intervals).toFixed(1)} ms, worst ${Math.max(...scroll.intervals).toFixed(1)} ms, ` +
            `at most ${scroll.most} rows and ${scroll.elements} elements in the grid body, scroll height ${scroll.scrollHeight} px; tallest box ${scroll.tallest} px`,
        );
      } finally {
        await browser.close();
      }
    }
  });
} finally {
  server.close();
}
