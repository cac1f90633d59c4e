// What the end-to-end tests share: the test list, assertions, fresh pages that record page
// errors and policy violations, and small steps the screens have in common.

import { mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { ENGINE } from "./engines.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const dist = resolve(here, "../dist");
// The WebKitGTK runs keep their screenshots beside Chromium's, in a folder of their own.
export const shots = join(process.env.LANX_SCREENSHOT_DIR ?? resolve(here, "../../build/ui-screenshots"), ENGINE === "webkit" ? "webkit" : "");
mkdirSync(shots, { recursive: true });

export const tests = [];
/**
 * Registers a run; `{ webkit: true }` runs it in WebKitGTK as well as in Chromium. The WebKitGTK
 * set is kept to the main roads, since its runs take longer. `{ webkit: true, chromium: false }`
 * leaves a run to WebKitGTK alone, for what headless Chromium does not draw (scroll bars).
 */
export const test = (name, run, { webkit = false, chromium = true } = {}) =>
  tests.push({ name, run, engines: [...(chromium ? ["chromium"] : []), ...(webkit ? ["webkit"] : [])] });

export function assert(condition, message) {
  if (!condition) throw new Error(message);
}

/** Waits until `check()` holds in this process (a fake peer's count, say), failing after `ms`. */
export async function until(check, what, ms = 15000) {
  for (const end = Date.now() + ms; !check(); await new Promise((done) => setTimeout(done, 25)))
    assert(Date.now() < end, `${what}: not within ${ms} ms`);
}

/** A fresh context and page that fails on page errors and policy violations. */
export async function openPage(browser, url, viewport = { width: 1340, height: 880 }, permissions = []) {
  const context = await browser.newContext({ viewport, locale: "en-US", permissions });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (msg) => {
    if (msg.type() === "error" && !msg.text().startsWith("Failed to load resource")) problems.push(`console: ${msg.text()}`);
  });
  page.on("response", (response) => {
    if (response.status() >= 400 && !response.url().endsWith("/favicon.ico")) problems.push(`HTTP ${response.status()} ${response.url()}`);
  });
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => console.error(`csp: ${e.violatedDirective} ${e.blockedURI}`));
    // Counts the event streams that opened, so a test can wait before it makes a change that
    // the page only hears of through an event.
    const Native = window.EventSource;
    if (Native)
      window.EventSource = class extends Native {
        constructor(...args) {
          super(...args);
          this.addEventListener("open", () => (window.__lanxStreamsOpened = (window.__lanxStreamsOpened ?? 0) + 1));
        }
      };
  });
  await page.goto(url);
  return { context, page, problems };
}

/** Parts of the element that reach past the window. */
export async function outside(page, selector) {
  return page.evaluate((sel) => {
    const out = [];
    for (const el of document.querySelectorAll(sel)) {
      const r = el.getBoundingClientRect();
      if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) out.push(`${sel} at ${Math.round(r.left)},${Math.round(r.top)}–${Math.round(r.right)},${Math.round(r.bottom)}`);
      if (el.scrollWidth > el.clientWidth + 1) out.push(`${sel} scrolls sideways`);
    }
    return out;
  }, selector);
}

/** Where two elements overlap, as texts; nothing when they do not. */
async function overlaps(page, over, unders) {
  return page.evaluate(
    ([top, list]) => {
      const a = document.querySelector(top)?.getBoundingClientRect();
      if (!a) return [`${top} is missing`];
      const out = [];
      for (const sel of list) {
        const b = document.querySelector(sel)?.getBoundingClientRect();
        if (!b) out.push(`${sel} is missing`);
        else if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5) out.push(`${top} covers ${sel}`);
      }
      return out;
    },
    [over, unders],
  );
}

/** Controls of `selector` that are cut off by the box they sit in or by the window. */
async function cutOff(page, selector, items) {
  return page.evaluate(
    ([sel, inner]) => {
      const box = document.querySelector(sel);
      if (!box) return [`${sel} is missing`];
      const r = box.getBoundingClientRect();
      const out = [];
      if (box.scrollWidth > box.clientWidth + 1) out.push(`${sel} scrolls sideways`);
      for (const el of box.querySelectorAll(inner)) {
        const e = el.getBoundingClientRect();
        if (e.left < r.left - 0.5 || e.right > Math.min(r.right, innerWidth) + 0.5) out.push(`${el.textContent} is cut off`);
      }
      return out;
    },
    [selector, items],
  );
}

/**
 * What spoils the query screen once a run has answered: the Agent panel over the editor, Run, the
 * results or the object's head; buttons cut off in the view switch, the run bar or the results
 * toolbar; a toolbar grown past one row; results left without room. Nothing when all is well.
 */
export async function queryScreenFaults(page) {
  const faults = [
    ...(await overlaps(page, ".agent", [".editor", ".run-btn", ".res-wrap", ".ob-head"])),
    ...(await cutOff(page, ".ob-switch", "button")),
    ...(await cutOff(page, ".runbar", "button")),
    ...(await cutOff(page, ".res-head", "button")),
  ];
  const head = await page.locator(".res-head").boundingBox();
  if (head.height > 44) faults.push(`the results toolbar is ${Math.round(head.height)} px high`);
  const grid = await page.locator(".res-body").boundingBox();
  if (grid.height < 90) faults.push(`the results keep only ${Math.round(grid.height)} px`);
  return faults;
}

/** Waits until the page's event stream from the core is open. */
export async function waitEventStream(page) {
  await page.waitForFunction(() => (window.__lanxStreamsOpened ?? 0) > 0, null, { timeout: 15000 });
}

/** Open tabs: those drawn in the bar plus the hidden ones counted on the all-tabs button. */
export async function waitTabs(page, n) {
  await page.waitForFunction(
    (want) => {
      const drawn = document.querySelectorAll(".tabs .tab").length;
      const hidden = Number(document.querySelector(".tabs .kb-n")?.textContent ?? 0);
      return drawn > 0 === want > 0 && drawn + hidden === want;
    },
    n,
    { timeout: 15000 },
  );
}

/**
 * Runs `look` on the mock page at both window sizes, in both themes and both languages, once the
 * page shows its four tabs; `query` adds to the page's address. Each size has one page, whose
 * console problems fail the run once its looks are done.
 */
export async function everyLook(browser, url, look, query = "") {
  for (const [width, height] of [
    [1340, 880],
    [1024, 700],
  ]) {
    const { context, page, problems } = await openPage(browser, "about:blank", { width, height });
    for (const theme of ["light", "dark"])
      for (const lang of ["en", "zh"]) {
        await page.goto(`${url}/?mock&theme=${theme}&lang=${lang}${query}`);
        await waitTabs(page, 4);
        await look({ page, width, height, theme, lang, where: `${width}x${height} ${theme} ${lang}` });
      }
    assert(problems.length === 0, problems.join("\n"));
    await context.close();
  }
}

/**
 * Folds the agent where a narrow window shows it as a drawer over the tab. The drawer is drawn
 * with the tab bar once the tabs are loaded, so looking for it any earlier finds nothing and
 * leaves it to cover what the test clicks next.
 */
export async function foldAgentDrawer(page) {
  await page.locator(".tabs").waitFor();
  const hide = page.locator(".agent.drawer .agent-head .agent-hide");
  if (!(await hide.count())) return;
  await hide.click();
  await page.locator(".agent.drawer").waitFor({ state: "detached" });
}

/**
 * Waits until everything `selector` finds has stopped loading: no spinner or "Loading…" line of
 * the page's own is left in it, so a check sees the content and not its placeholder.
 */
export async function waitLoaded(page, selector) {
  await page.waitForFunction(
    (sel) => [...document.querySelectorAll(sel)].every((el) => !el.querySelector('[role=status][aria-label="Loading"], [role=status][aria-label="加载中"]') && !/Loading…|载入中…/.test(el.textContent)),
    selector,
  );
}

/**
 * The text on the clipboard. WebKitGTK lets a script read it only within a gesture of the user's,
 * so there the keys paste it into a field of its own.
 */
export async function clipboardText(page) {
  if (ENGINE !== "webkit") return page.evaluate(() => navigator.clipboard.readText());
  await page.evaluate(() => {
    const box = document.createElement("textarea");
    box.id = "lanx-e2e-paste";
    document.body.append(box);
    box.focus();
  });
  await page.keyboard.press("Control+v");
  await page.waitForFunction(() => document.getElementById("lanx-e2e-paste").value !== "", null, { timeout: 5000 });
  return page.evaluate(() => {
    const box = document.getElementById("lanx-e2e-paste");
    box.remove();
    return box.value;
  });
}

/** Types a statement into the active tab's editor, replacing what it held. */
export async function typeStatement(page, text) {
  await page.locator(".editor .cm-content").click();
  await page.keyboard.press("Control+a");
  await page.keyboard.press("Delete");
  await page.keyboard.insertText(text);
}
