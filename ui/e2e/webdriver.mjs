// A small client of the W3C WebDriver protocol for WebKitGTK: starts an X server of its own
// (Xvfb) and WebKitWebDriver on a loopback port, opens sessions of the MiniBrowser, and sends
// the commands the page adapter (webkitPage.mjs) needs. Errors the driver answers come back as
// WebDriverError with the protocol's error code, so callers can retry the ones that pass.

import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { leasePort } from "./testPorts.mjs";

export const WEBKIT_DRIVER = process.env.LANX_WEBKIT_DRIVER ?? "/usr/bin/WebKitWebDriver";
export const MINIBROWSER = process.env.LANX_MINIBROWSER ?? "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";


export class WebDriverError extends Error {
  constructor(code, message) {
    super(`${code}: ${message}`);
    this.code = code;
  }
}

/** Starts Xvfb on the first free display; it names the display on the descriptor it is given. */
function startXvfb() {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"], { stdio: ["ignore", "ignore", "pipe", "pipe"] });
  let errors = "";
  child.stderr.on("data", (chunk) => (errors += chunk));
  const display = new Promise((done, fail) => {
    createInterface({ input: child.stdio[3] }).once("line", (line) => done(`:${line.trim()}`));
    child.once("exit", (code) => fail(new Error(`Xvfb exited with ${code}: ${errors.trim()}`)));
  });
  return { child, display };
}

/**
 * Starts WebKitWebDriver on the display and waits until its port answers. It says nothing when it
 * is ready, so its status is asked until it answers (or the driver ends). A driver that ends at
 * once may have met a port someone else took: it is started again on another port.
 */
async function startDriver(display) {
  for (let attempt = 1; ; attempt++) {
    const lease = await leasePort();
    try {
      return { ...(await driverOn(display, lease.port)), lease };
    } catch (error) {
      await lease.release();
      if (!error.ended || attempt === 3) throw error;
    }
  }
}

async function driverOn(display, port) {
  const child = spawn(WEBKIT_DRIVER, [`--port=${port}`, "--host=127.0.0.1"], {
    env: { ...process.env, DISPLAY: display, GDK_BACKEND: "x11", NO_AT_BRIDGE: "1", LANG: "en_US.UTF-8", LANGUAGE: "en_US" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let said = "";
  child.stdout.on("data", (chunk) => (said += chunk));
  child.stderr.on("data", (chunk) => (said += chunk));
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 20_000;
  for (;;) {
    if (child.exitCode !== null || child.signalCode !== null) throw Object.assign(new Error(`WebKitWebDriver ended: ${said.trim()}`), { ended: true });
    const ready = await fetch(`${base}/status`).then((r) => r.ok, () => false);
    if (ready) return { child, base };
    if (Date.now() > deadline) {
      child.kill();
      throw new Error(`WebKitWebDriver did not answer on port ${port}: ${said.trim()}`);
    }
    await new Promise((next) => setTimeout(next, 20));
  }
}

/**
 * The driver and its display for one worker; `session()` opens a fresh MiniBrowser with its own
 * storage, `stop()` ends what was started.
 */
export async function startWebKit() {
  const xvfb = startXvfb();
  const display = await xvfb.display;
  const driver = await startDriver(display).catch((error) => {
    xvfb.child.kill();
    throw error;
  });
  const stop = async () => {
    for (const child of [driver.child, xvfb.child]) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      const gone = new Promise((done) => child.once("exit", done));
      child.kill();
      await gone;
    }
    await driver.lease.release();
  };
  return { display, session: () => openSession(driver.base), stop };
}

async function send(base, method, path, body) {
  const response = await fetch(`${base}${path}`, { method, headers: { "Content-Type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body) });
  const answer = await response.json().catch(() => ({ value: { error: "unknown error", message: `HTTP ${response.status} without JSON` } }));
  if (!response.ok || answer.value?.error) throw new WebDriverError(answer.value?.error ?? `HTTP ${response.status}`, answer.value?.message ?? "");
  return answer.value;
}

/** One MiniBrowser window: its commands, named after the protocol's. */
async function openSession(base) {
  const capabilities = {
    browserName: "MiniBrowser",
    pageLoadStrategy: "normal",
    "webkitgtk:browserOptions": { binary: MINIBROWSER, args: ["--automation"] },
  };
  const { sessionId } = await send(base, "POST", "/session", { capabilities: { alwaysMatch: capabilities } });
  const at = (path) => `/session/${sessionId}${path}`;
  const command = (method, path, body) => send(base, method, at(path), body);
  await command("POST", "/timeouts", { script: 600_000, pageLoad: 60_000, implicit: 0 });
  return {
    navigate: (url) => command("POST", "/url", { url }),
    refresh: () => command("POST", "/refresh", {}),
    execute: (script, args = []) => command("POST", "/execute/sync", { script, args }),
    executeAsync: (script, args = []) => command("POST", "/execute/async", { script, args }),
    actions: (actions) => command("POST", "/actions", { actions }),
    releaseActions: () => command("DELETE", "/actions"),
    screenshot: () => command("GET", "/screenshot"),
    windowRect: (rect) => command("POST", "/window/rect", rect),
    close: () => send(base, "DELETE", at("")),
  };
}
