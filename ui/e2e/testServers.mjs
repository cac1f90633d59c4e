// Starts real database servers for a test through the test tool lanternix-test-servers
// (LANTERNIX_TEST_SERVERS, default build/bin/lanternix-test-servers) and hands back their
// addresses and accounts from the one JSON line it prints. The tool stops its servers when its
// standard input closes, so a crashed runner leaves nothing behind.

import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";

const here = dirname(fileURLToPath(import.meta.url));
export const TEST_SERVERS = process.env.LANTERNIX_TEST_SERVERS ?? resolve(here, "../../build/bin/lanternix-test-servers");

/** The tool's exit status when a server's programs are not installed here. */
const UNAVAILABLE = 3;

/** A test that cannot run on this machine; the runner reports it as skipped. */
export class SkipTest extends Error {}

/**
 * A program a test needs (the pinned Claude Code program, say) is missing: a skip on a developer's
 * machine, a failure under CI (CI=true), where everything is installed.
 */
export function missingProgram(message) {
  return process.env.CI === "true" ? new Error(message) : new SkipTest(message);
}

/**
 * Starts the servers named in `want` ({postgres, mariadb, redis, and our stand-ins mongo, elastic
 * and cloud, the vendor's site and workspace API}); `postgresSql` statements run on the database "postgres" before the answer; `messages`,
 * a list of scripted replies, starts the Messages API stand-in (see the tool's --messages). Answers
 * {postgres?, mariadb?, redis?, mongo?, elastic?, messages?: {baseUrl}, cloud?: {baseUrl}, stop}, each server as
 * {host, port, user, password, database, fingerprint}.
 */
export async function startTestServers({ postgres = false, mariadb = false, redis = false, mongo = false, elastic = false, cloud = false, postgresSql = [], messages = null } = {}) {
  if (!existsSync(TEST_SERVERS)) throw new Error(`${TEST_SERVERS} is missing: build the project first (bash scripts/build)`);
  const args = [...(postgres ? ["--postgres"] : []), ...(mariadb ? ["--mariadb"] : []), ...(redis ? ["--redis"] : []), ...(mongo ? ["--mongo"] : []), ...(elastic ? ["--elastic"] : []), ...(cloud ? ["--cloud"] : []), ...postgresSql.flatMap((sql) => ["--postgres-sql", sql]), ...(messages ? ["--messages", JSON.stringify(messages)] : [])];
  const child = spawn(TEST_SERVERS, args, { stdio: ["pipe", "pipe", "pipe"] });
  let errors = "";
  child.stderr.on("data", (chunk) => (errors += chunk));
  const exited = new Promise((done) => child.once("exit", (code) => done(code)));
  const servers = await new Promise((done, fail) => {
    createInterface({ input: child.stdout }).once("line", (line) => {
      try {
        done(JSON.parse(line));
      } catch {
        fail(new Error(`unexpected first line: ${line}`));
      }
    });
    exited.then((code) => {
      const message = `test servers exited with ${code}: ${errors.trim()}`;
      fail(code === UNAVAILABLE ? missingProgram(message) : new Error(message));
    });
  });
  const stop = async () => {
    child.stdin.end();
    await exited;
  };
  return { ...servers, stop };
}
