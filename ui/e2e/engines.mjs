// The two browsers the runs drive: headless Chromium through playwright-core, and WebKitGTK (the
// engine of the desktop window) through WebDriver with the page adapter of webkitPage.mjs.
// LANX_E2E_ENGINE picks one ("chromium" by default, or "webkit").

import { chromium } from "playwright-core";
import { setPreload } from "./server.mjs";
import { startWebKit } from "./webdriver.mjs";
import { webkitBrowser } from "./webkitPage.mjs";

export const ENGINES = ["chromium", "webkit"];
export const ENGINE = process.env.LANX_E2E_ENGINE || "chromium";
if (!ENGINES.includes(ENGINE)) throw new Error(`LANX_E2E_ENGINE is ${ENGINE}, not one of ${ENGINES.join(", ")}`);

/** Starts the engine's browser; `chromiumArgs` adds switches to Chromium's. */
export async function launchBrowser(engine = ENGINE, { chromiumArgs = [] } = {}) {
  if (engine === "webkit") return webkitBrowser(await startWebKit(), (scripts) => setPreload(scripts.join("\n")));
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync", ...chromiumArgs],
  });
}
