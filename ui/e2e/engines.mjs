// The two browsers the runs drive: headless Chromium through playwright-core, and WebKitGTK (the
// engine of the desktop window) through WebDriver with the page adapter of webkitPage.mjs.
// LANX_E2E_ENGINE picks one ("chromium" by default, or "webkit").

import { existsSync } from "node:fs";
import { chromium } from "playwright-core";
import { setPreload } from "./server.mjs";
import { startWebKit, WEBKIT_DRIVER } from "./webdriver.mjs";
import { webkitBrowser } from "./webkitPage.mjs";

export const ENGINES = ["chromium", "webkit"];
export const ENGINE = process.env.LANX_E2E_ENGINE || "chromium";
if (!ENGINES.includes(ENGINE)) throw new Error(`LANX_E2E_ENGINE is ${ENGINE}, not one of ${ENGINES.join(", ")}`);

const CHROMIUM = "/usr/bin/chromium";

/** Why the engine's browser cannot start here (a program is missing), or null. */
export function missingBrowser(engine) {
  if (engine === "webkit" && !existsSync(WEBKIT_DRIVER)) return `${WEBKIT_DRIVER} is missing: install the Debian package webkit2gtk-driver`;
  if (engine === "chromium" && !existsSync(CHROMIUM)) return `${CHROMIUM} is missing: install the Debian package chromium`;
  return null;
}

/** Starts the engine's browser; `chromiumArgs` adds switches to Chromium's. */
export async function launchBrowser(engine = ENGINE, { chromiumArgs = [] } = {}) {
  if (engine === "webkit") return webkitBrowser(await startWebKit(), (scripts) => setPreload(scripts.join("\n")));
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync", ...chromiumArgs],
  });
}
