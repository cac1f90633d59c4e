// Runs the registered tests spread over the machine's cores: worker processes, each with its own
// browser and its own server of the built page, take the tests one at a time from the first
// process, which prints each result as it comes and "e2e: N passed, M failed" last.
// LANX_E2E_ENGINE picks the browser (engines.mjs): headless Chromium runs every test, WebKitGTK
// those registered for it. LANX_E2E_JOBS sets the number of workers (one per core this process
// may run on by default), LANX_E2E_ONLY keeps the tests whose name contains it.

import { fork } from "node:child_process";
import { availableParallelism } from "node:os";
import { uncleanExits } from "./coreHost.mjs";
import { ENGINE, launchBrowser, missingBrowser } from "./engines.mjs";
import { dist } from "./lib.mjs";
import { serveDist } from "./server.mjs";
import { SkipTest } from "./testServers.mjs";
import { WebDriverError } from "./webdriver.mjs";

const WORKER = "LANX_E2E_WORKER";

export function runTests(tests) {
  const role = process.env[WORKER] ? work(tests) : lead(tests);
  role.catch((error) => {
    console.error(error);
    if (!process.env[WORKER]) console.log("e2e: 0 passed, 1 failed");
    process.exit(1);
  });
}

async function lead(tests) {
  const only = process.env.LANX_E2E_ONLY ?? "";
  const queue = tests.flatMap((t, index) => (t.name.includes(only) && t.engines.includes(ENGINE) ? [index] : []));
  const jobs = Math.min(queue.length, Math.max(1, Number(process.env.LANX_E2E_JOBS) || availableParallelism()));
  const count = { passed: 0, failed: 0, skipped: 0 };
  const report = (index, { outcome, ms, detail }) => {
    count[outcome]++;
    const name = tests[index].name;
    if (outcome === "passed") console.log(`  ✓ ${name} (${ms} ms)`);
    else if (outcome === "skipped") console.log(`  - ${name} (skipped: ${detail})`);
    else console.log(`  ✗ ${name}\n    ${detail}`);
  };
  // Without the engine's browser no test can run: skipped here, failed under CI, where it is installed.
  const missing = missingBrowser(ENGINE);
  if (missing) for (const index of queue.splice(0)) report(index, { outcome: process.env.CI === "true" ? "failed" : "skipped", detail: missing });
  const settle = retryOnceIfTheBrowserEnded(queue, tests, report);
  await Promise.all(Array.from({ length: jobs }, () => feedWorkers(queue, settle)));
  for (const index of queue.splice(0)) report(index, { outcome: "failed", detail: "no worker was left to run it" });
  if (count.skipped) console.log(`e2e: ${count.skipped} skipped`);
  console.log(`e2e: ${count.passed} passed, ${count.failed} failed`);
  process.exit(count.failed ? 1 : 0);
}

/**
 * A test whose WebKitGTK browser ended under it (the MiniBrowser process crashed or was killed:
 * the driver no longer knows its session) is run once more, in a new browser, and its first
 * failure is printed as a note; a second failure is its result. A page that takes the browser
 * down every time still fails.
 */
function retryOnceIfTheBrowserEnded(queue, tests, report) {
  const retried = new Set();
  return (index, answer) => {
    if (answer.outcome !== "failed" || !answer.browserEnded || retried.has(index)) return report(index, answer);
    retried.add(index);
    console.log(`  ↻ ${tests[index].name}: its browser ended under it, so it runs again in a new one\n    ${answer.detail}`);
    queue.unshift(index);
  };
}

/** Keeps one worker busy until the queue is empty; a worker that dies fails its test and is replaced. */
async function feedWorkers(queue, report) {
  while (queue.length) {
    const worker = startWorker();
    if (!(await worker.next())?.ready) return;
    for (;;) {
      const index = queue.shift();
      if (index === undefined) return worker.stop();
      worker.send({ run: index });
      const answer = await worker.next();
      if (!answer) {
        report(index, { outcome: "failed", detail: `its worker ended (${worker.ended()})` });
        break;
      }
      report(index, answer);
    }
  }
}

/** A worker process and its messages, read in order; `next()` answers null once it has ended. */
function startWorker() {
  const child = fork(process.argv[1], process.argv.slice(2), { env: { ...process.env, [WORKER]: "1" }, stdio: "inherit" });
  const inbox = [];
  const waiting = [];
  let ended = null;
  child.on("message", (message) => (waiting.length ? waiting.shift()(message) : inbox.push(message)));
  const exited = new Promise((done) =>
    child.once("exit", (code, signal) => {
      ended = signal ? `signal ${signal}` : `exit code ${code}`;
      for (const wake of waiting.splice(0)) wake(null);
      done();
    }),
  );
  return {
    next: () => (inbox.length ? Promise.resolve(inbox.shift()) : ended ? Promise.resolve(null) : new Promise((done) => waiting.push(done))),
    send: (message) => child.send(message),
    stop: async () => {
      child.send({ stop: true });
      await exited;
    },
    ended: () => ended,
  };
}

/**
 * A failure's message, up to 40 lines (a browser driver puts its reason and call log there, often
 * several lines down), and the first frames of where it was thrown.
 */
function failureDetail(error) {
  if (!(error instanceof Error)) return String(error);
  const frames = (error.stack ?? "").split("\n").filter((line) => line.trimStart().startsWith("at "));
  // A failed fetch says only "fetch failed"; what failed under it is its cause.
  const cause = error.cause ? `\ncaused by ${error.cause.name ?? "error"}: ${error.cause.message ?? error.cause}` : "";
  const message = `${error.name}: ${error.message}${cause}`.split("\n").slice(0, 40);
  return [...message, ...frames.slice(0, 5)].join("\n    ");
}

async function work(tests) {
  const browser = await launchBrowser();
  const { server, url } = await serveDist(dist);
  process.on("message", async ({ run, stop }) => {
    if (stop) {
      server.close();
      await browser.close();
      process.exit(0);
    }
    const started = Date.now();
    const cleanSoFar = uncleanExits.length;
    // A core host that crashed mid-test usually shows first as a wait that timed out: its end is
    // told beside the failure, so the crash is not taken for a slow page.
    const uncleanEnds = () => {
      const unclean = uncleanExits.slice(cleanSoFar);
      return unclean.length ? `the core host did not end cleanly: ${unclean.join("; ")}` : null;
    };
    try {
      await tests[run].run({ browser, url });
      const unclean = uncleanEnds();
      if (unclean) process.send({ outcome: "failed", detail: unclean });
      else process.send({ outcome: "passed", ms: Date.now() - started });
    } catch (error) {
      const unclean = uncleanEnds();
      if (error instanceof SkipTest) process.send({ outcome: "skipped", detail: error.message });
      else
        process.send({
          outcome: "failed",
          detail: unclean ? `${unclean}\n    ${failureDetail(error)}` : failureDetail(error),
          browserEnded: error instanceof WebDriverError && error.browserEnded,
        });
    }
  });
  process.send({ ready: true });
}
