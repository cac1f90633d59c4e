// A small client of the W3C WebDriver protocol for WebKitGTK: starts an X server of its own
// (Xvfb) and WebKitWebDriver on a loopback port, opens sessions of the MiniBrowser, and sends
// the commands the page adapter (webkitPage.mjs) needs. Errors the driver answers come back as
// WebDriverError with the protocol's error code, so callers can retry the ones that pass.

import { spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { leasePort } from "./testPorts.mjs";

export const WEBKIT_DRIVER = process.env.LANX_WEBKIT_DRIVER ?? "/usr/bin/WebKitWebDriver";
export const MINIBROWSER = process.env.LANX_MINIBROWSER ?? "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";


export class WebDriverError extends Error {
  constructor(code, message) {
    super(`${code}: ${message}`);
    this.code = code;
    /** Set when the command failed because the session's MiniBrowser had ended. */
    this.browserEnded = false;
  }
}

// The driver forgets a session whose MiniBrowser ended (crashed or was killed) and answers its
// commands with this code; a session this client closed is never asked again.
const SESSION_GONE = "invalid session id";

/** The last lines a child printed on stdout and stderr together, for a failure to quote. */
function recentLines(child, keep = 30) {
  const lines = [];
  let partial = "";
  const take = (chunk) => {
    const parts = (partial + chunk).split("\n");
    partial = parts.pop();
    lines.push(...parts.filter((line) => line.trim()));
    lines.splice(0, Math.max(0, lines.length - keep));
  };
  child.stdout.on("data", take);
  child.stderr.on("data", take);
  return () => (partial.trim() ? [...lines, partial] : lines).slice(-keep).join("\n");
}

const hasEnded = (child) => child.exitCode !== null || child.signalCode !== null;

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
  // The MiniBrowsers the driver starts print here too: what a browser said before it ended.
  const said = recentLines(child);
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 20_000;
  for (;;) {
    if (hasEnded(child)) throw Object.assign(new Error(`WebKitWebDriver ended: ${said()}`), { ended: true });
    const ready = await fetch(`${base}/status`).then((r) => r.ok, () => false);
    if (ready) return { child, base, said };
    if (Date.now() > deadline) {
      child.kill();
      throw new Error(`WebKitWebDriver did not answer on port ${port}: ${said()}`);
    }
    await new Promise((next) => setTimeout(next, 20));
  }
}

/** The processes a process started, and theirs, from /proc (empty once it has ended). */
function descendants(pid) {
  const children = [];
  try {
    for (const task of readdirSync(`/proc/${pid}/task`))
      children.push(...readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").split(" ").filter(Boolean).map(Number));
  } catch {
    return [];
  }
  return children.flatMap((child) => [child, ...descendants(child)]);
}

/** A process's name, state and the kernel call it waits in, as a hang's report shows them. */
function describeProcess(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const [, name, state] = stat.match(/^\d+ \((.*)\) (\S)/) ?? [];
    return `${pid} ${name} ${state} ${readFileSync(`/proc/${pid}/wchan`, "utf8") || "-"}`;
  } catch {
    return `${pid} gone`;
  }
}

async function stopProcess(child) {
  if (hasEnded(child)) return;
  const gone = new Promise((done) => child.once("exit", done));
  child.kill();
  await gone;
}

/** Ends a driver and every browser it started, and gives its port back. */
async function stopDriver(driver) {
  const browsers = descendants(driver.child.pid);
  await stopProcess(driver.child);
  for (const pid of browsers) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // ended with its driver
    }
  }
  await driver.lease.release();
}

// A MiniBrowser starts within a second or two; one the driver still waits for after this long
// will not come (the driver would wait for it without end).
const SESSION_START_LIMIT = 60_000;

/**
 * The driver and its display for one worker; `session()` opens a fresh MiniBrowser with its own
 * storage, `stop()` ends what was started. A browser that never comes up for a new session leaves
 * its driver waiting on it, so that driver and its browsers are ended and a new driver is asked
 * again; nothing of a test has run by then, so trying again repeats nothing.
 */
export async function startWebKit() {
  const xvfb = startXvfb();
  const display = await xvfb.display;
  let driver = await startDriver(display).catch((error) => {
    xvfb.child.kill();
    throw error;
  });
  const session = async () => {
    for (let attempt = 1; ; attempt++) {
      try {
        return await openSession(driver);
      } catch (error) {
        if (!(error instanceof SessionStartHung) || attempt === 3) throw error;
        console.error(`webkit: ${error.message}; starting the driver again`);
        await stopDriver(driver);
        driver = await startDriver(display);
      }
    }
  };
  const stop = async () => {
    await stopDriver(driver);
    await stopProcess(xvfb.child);
  };
  return { display, session, stop };
}

class SessionStartHung extends Error {}

/** POST /session within the limit; a hang names the driver's processes and what they wait in. */
async function newSession({ base, child, said }, capabilities) {
  try {
    return await send(base, "POST", "/session", { capabilities: { alwaysMatch: capabilities } }, AbortSignal.timeout(SESSION_START_LIMIT));
  } catch (error) {
    if (error?.name !== "TimeoutError") throw error;
    const processes = [child.pid, ...descendants(child.pid)].map(describeProcess).join("; ");
    throw new SessionStartHung(`no MiniBrowser came up for a new session within ${SESSION_START_LIMIT / 1000} s (processes: ${processes}; the driver's last lines: ${said() || "none"})`);
  }
}

async function send(base, method, path, body, signal) {
  const response = await fetch(`${base}${path}`, { method, headers: { "Content-Type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body), signal });
  const answer = await response.json().catch(() => ({ value: { error: "unknown error", message: `HTTP ${response.status} without JSON` } }));
  if (!response.ok || answer.value?.error) throw new WebDriverError(answer.value?.error ?? `HTTP ${response.status}`, answer.value?.message ?? "");
  return answer.value;
}

/**
 * One MiniBrowser window: its commands, named after the protocol's. A command its ended browser
 * cannot answer says so, with what the driver and its browsers printed last.
 */
async function openSession(driver) {
  const { base, said } = driver;
  const capabilities = {
    browserName: "MiniBrowser",
    pageLoadStrategy: "normal",
    "webkitgtk:browserOptions": { binary: MINIBROWSER, args: ["--automation"] },
  };
  const { sessionId } = await newSession(driver, capabilities);
  const at = (path) => `/session/${sessionId}${path}`;
  // A command in flight when the browser ends fails with some other error, so the session is
  // asked once more: the driver tells whether it still knows it.
  const sessionGone = async (error) =>
    error.code === SESSION_GONE || (await send(base, "GET", at("/url")).then(() => false, (probe) => probe instanceof WebDriverError && probe.code === SESSION_GONE));
  const command = (method, path, body) =>
    send(base, method, at(path), body).catch(async (error) => {
      if (error instanceof WebDriverError && (await sessionGone(error))) {
        error.browserEnded = true;
        error.message = `${error.message}the MiniBrowser of this session ended; the driver's last lines:\n${said() || "(none)"}`;
      }
      throw error;
    });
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
