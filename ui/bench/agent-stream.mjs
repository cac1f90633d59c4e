// Benchmark of the agent panel: a streamed answer of 200 KB in 2,000 text deltas from the mock
// back end, measured in headless Chromium against the built page. Reports the frame intervals
// while it streams (median, p95, worst, and the share of frames under 30 per second), the time
// to the last delta drawn, and the element count of the panel against the elements in sight.
//
//   cd ui && npm run build && node bench/agent-stream.mjs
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
  const context = await browser.newContext({ viewport: { width: 1500, height: 900 }, locale: "en-US" });
  const page = await context.newPage();
  await page.goto(`${url}/?mock&lang=en&agentstep=2`);
  await page.locator(".agent .composer textarea").waitFor();
  await page.evaluate(() => {
    window.__frames = [];
    let last = performance.now();
    const tick = (now) => {
      window.__frames.push(now - last);
      last = now;
      if (!window.__stopFrames) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  const started = Date.now();
  await page.locator(".agent .composer textarea").fill("a long answer please");
  await page.keyboard.press("Enter");
  await page.locator(".agent .composer-stop").waitFor();
  await page.locator(".agent .composer-send").waitFor({ timeout: 600000 });
  const total = Date.now() - started;
  const stats = await page.evaluate(() => {
    window.__stopFrames = true;
    const f = window.__frames.slice(2).sort((a, b) => a - b);
    const at = (q) => f[Math.min(f.length - 1, Math.floor(q * f.length))];
    const slow = f.filter((ms) => ms > 1000 / 30).length;
    const panel = document.querySelector(".agent");
    const thread = document.querySelector(".agent .thread");
    const box = thread.getBoundingClientRect();
    let visible = 0;
    for (const el of panel.querySelectorAll("*")) {
      const r = el.getBoundingClientRect();
      if (r.bottom >= box.top && r.top <= box.bottom && r.height > 0) visible++;
    }
    const text = document.querySelector(".agent .msg.assistant:last-child")?.textContent?.length ?? 0;
    return { frames: f.length, median: at(0.5), p95: at(0.95), worst: f[f.length - 1], slowShare: slow / f.length, nodes: panel.querySelectorAll("*").length, visible, text };
  });
  console.log(
    `agent stream 200 KB / 2000 deltas: ${total} ms to done; frames ${stats.frames}, interval median ${stats.median.toFixed(1)} ms, p95 ${stats.p95.toFixed(1)} ms, worst ${stats.worst.toFixed(1)} ms, under 30 fps ${(stats.slowShare * 100).toFixed(1)} %; panel elements ${stats.nodes} (${stats.visible} in sight), answer text ${stats.text} chars`,
  );
  await context.close();
} finally {
  await browser.close();
  server.close();
}
