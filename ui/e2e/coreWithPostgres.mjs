// The real core host with the built page served beside it and, for most runs, a real PostgreSQL
// (and MariaDB) with one environment "local" holding a connection "pg" to it (its certificate
// pinned): what the browser runs against the real core set up before they open a page.

import { startCoreHost } from "./coreHost.mjs";
import { dist } from "./lib.mjs";
import { serveDist } from "./server.mjs";
import { startTestServers } from "./testServers.mjs";

/** A connection named `name` of `kind` in the environment to `server`, its certificate pinned. */
export function saveConnection(host, envId, name, kind, server, write) {
  return host.call("conn.save", {
    conn: { envId, name, kind, host: server.host, port: server.port, database: server.database, readUser: server.user, ...(write ? { writeUser: server.user } : {}), tls: "require", pinnedCert: server.fingerprint },
    secrets: { readPassword: server.password, ...(write ? { writePassword: server.password } : {}) },
  });
}

/**
 * Runs `use({host, served, undo})` against a fresh core host and stops everything afterwards;
 * `hostOptions` go to the core host (see startCoreHost), `prefs` patches the settings first, and a
 * test pushes what it starts itself (a browser context) onto `undo`.
 */
export async function withCore({ hostOptions = {}, prefs = null } = {}, use, undo = []) {
  try {
    const host = await startCoreHost(hostOptions);
    undo.push(() => host.stop());
    const served = await serveDist(dist, host.origin);
    undo.push(() => served.server.close());
    if (prefs) await host.call("prefs.set", { patch: prefs });
    await use({ host, served, undo });
  } finally {
    for (const step of undo.reverse()) await step();
  }
}

/**
 * As withCore, with the servers started first: `use({servers, host, served, env, conn, maria,
 * undo})`; `write` gives the connections the server's account as their write account too,
 * `mariadb` also starts a real MariaDB with a connection "maria" to it, and `messages` starts the
 * Messages API stand-in with that script.
 */
export async function withCoreAndPostgres({ postgresSql = [], write = false, mariadb = false, hostOptions = {}, prefs = null, messages = null }, use) {
  const servers = await startTestServers({ postgres: true, mariadb, postgresSql, messages });
  await withCore(
    { hostOptions, prefs },
    async ({ host, served, undo }) => {
      const env = await host.call("env.save", { env: { name: "local" } });
      const conn = await saveConnection(host, env.id, "pg", "postgres", servers.postgres, write);
      const maria = mariadb ? await saveConnection(host, env.id, "maria", "mysql", servers.mariadb, write) : null;
      await use({ servers, host, served, env, conn, maria, undo });
    },
    [() => servers.stop()],
  );
}

/** Runs a write through the core as a person who confirms it, outside any tab. */
export async function confirmedWrite(host, connId, db, stmt) {
  const params = { tabId: null, connId, db, stmt, autoLimit: false };
  try {
    return await host.call("run", params);
  } catch (error) {
    if (error.code !== "needs_confirm") throw error;
    return host.call("run", { ...params, confirm: { token: error.data.token } });
  }
}
