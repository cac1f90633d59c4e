// Starts the real core host (LANTERNIX_CORE_HOST, default build/bin/lanternix-core-host) on a
// fresh data folder and hands back its bridge address, parsed from the first line it prints:
// "bridge http://127.0.0.1:N/<secret>". With `saveDir` its save dialog answers the proposed file
// name in that folder. With `agent` the host runs the agent's MCP server and looks for Claude Code.
// `env(home)` adds variables to the host's (and so Claude Code's) environment, given its home folder.
// With `teams` the core reaches the team cloud (see the host's --teams). With `printLinks` the links
// the core would open in a browser reach `nextLink()`, so that the test can play the browser (the
// account sign-in).

import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";

const here = dirname(fileURLToPath(import.meta.url));
export const CORE_HOST = process.env.LANTERNIX_CORE_HOST ?? resolve(here, "../../build/bin/lanternix-core-host");

/** Every host that did not exit with status 0 on SIGTERM (a crash or a sanitizer report at its
 * end), as "{args}: {code or signal}"; the runner fails the run when any is listed. */
export const uncleanExits = [];

export async function startCoreHost({ saveDir, agent = false, env, teams = false, printLinks = false } = {}) {
  if (!existsSync(CORE_HOST)) throw new Error(`${CORE_HOST} is missing: build the project first (bash scripts/build)`);
  const home = mkdtempSync(join(tmpdir(), "lanx-core-host-"));
  const child = spawn(CORE_HOST, ["--data", join(home, "data"), "--port", "0", ...(saveDir ? ["--save-dir", saveDir] : []), ...(agent ? ["--agent"] : []), ...(teams ? ["--teams"] : []), ...(printLinks ? ["--print-links"] : [])], {
    env: { PATH: "/usr/bin:/bin", HOME: home, LANTERNIX_VAULT: "file", ...(env ? env(home) : {}) },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout });
  const links = [];
  const linkWaiters = [];
  const base = await new Promise((done, fail) => {
    lines.once("line", (line) => {
      const found = /^bridge (http:\/\/127\.0\.0\.1:\d+\/\S+)$/.exec(line);
      found ? done(found[1]) : fail(new Error(`unexpected first line: ${line}`));
      lines.on("line", (next) => {
        if (!next.startsWith("open ")) return;
        const link = next.slice(5);
        const waiter = linkWaiters.shift();
        waiter ? waiter(link) : links.push(link);
      });
    });
    child.once("exit", (code) => fail(new Error(`core host exited with ${code}`)));
  });
  /** The next link the core opened, in order. */
  const nextLink = () => (links.length ? Promise.resolve(links.shift()) : new Promise((done) => linkWaiters.push(done)));
  const call = async (method, params = {}) => {
    const answer = await (await fetch(`${base}/rpc`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ method, params }) })).json();
    if (answer.error) throw Object.assign(new Error(`${method}: ${answer.error.code} ${answer.error.message}`), { code: answer.error.code, data: answer.error.data });
    return answer.result;
  };
  const args = child.spawnargs.slice(1).join(" ");
  const stop = async () => {
    const ended = child.exitCode !== null || child.signalCode !== null;
    const exited = ended ? Promise.resolve({ code: child.exitCode, signal: child.signalCode }) : new Promise((done) => child.once("exit", (code, signal) => done({ code, signal })));
    child.kill("SIGTERM");
    const { code, signal } = await exited;
    if (code !== 0) uncleanExits.push(`${args}: ${signal ?? `exit code ${code}`}`);
    // Children the host started (Claude Code) may still be writing their last logs into home for
    // a few seconds; a folder that will not go is left in the temporary directory.
    for (let attempt = 0; attempt < 20; attempt += 1) {
      try {
        rmSync(home, { recursive: true, force: true });
        return;
      } catch {
        await new Promise((done) => setTimeout(done, 500));
      }
    }
    console.warn(`left ${home} behind: its files kept changing`);
  };
  return { base, origin: new URL(base).origin, home, call, stop, nextLink };
}
