// A real PostgreSQL, the real core host with one environment "local" holding a connection "pg"
// to that server (its certificate pinned), and the built page served beside the host: what the
// browser runs against the real core set up before they open a page.

import { startCoreHost } from "./coreHost.mjs";
import { dist } from "./lib.mjs";
import { serveDist } from "./server.mjs";
import { startTestServers } from "./testServers.mjs";

/**
 * Runs `use({servers, host, served, env, conn, undo})` and stops everything afterwards; `write`
 * gives the connection the server's account as its write account too, `prefs` patches the
 * settings first, `messages` starts the Messages API stand-in with that script, and a test pushes
 * what it starts itself (a browser context) onto `undo`.
 */
export async function withCoreAndPostgres({ postgresSql = [], write = false, prefs = null, messages = null }, use) {
  const servers = await startTestServers({ postgres: true, postgresSql, messages });
  const undo = [() => servers.stop()];
  try {
    const host = await startCoreHost();
    undo.push(() => host.stop());
    const served = await serveDist(dist, host.origin);
    undo.push(() => served.server.close());
    if (prefs) await host.call("prefs.set", { patch: prefs });
    const pg = servers.postgres;
    const env = await host.call("env.save", { env: { name: "local" } });
    const conn = await host.call("conn.save", {
      conn: { envId: env.id, name: "pg", kind: "postgres", host: pg.host, port: pg.port, database: pg.database, readUser: pg.user, ...(write ? { writeUser: pg.user } : {}), tls: "require", pinnedCert: pg.fingerprint },
      secrets: { readPassword: pg.password, ...(write ? { writePassword: pg.password } : {}) },
    });
    await use({ servers, host, served, env, conn, undo });
  } finally {
    for (const step of undo.reverse()) await step();
  }
}
