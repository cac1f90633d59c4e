// Ports for servers that must be told their port before they start (WebKitWebDriver's --port, the
// core's "mcp.configure"). They come from the test suite's own range, below the kernel's ephemeral
// range, so no outgoing connection on the machine takes one as its local port. A lease is a
// listener on the same port of 127.0.0.2, which keeps every other test process off the port while
// 127.0.0.1 stays free for the server; the C++ suites lease the same way from the same range
// (testing/harness/port_lease.hpp), so the two never hand out one port twice.

import { readFileSync } from "node:fs";
import { createServer } from "node:net";

const FIRST = 20000;
const COUNT = 3000;

/** A listener on host:port, or null when the port is taken there. */
function listenOn(host, port) {
  return new Promise((done) => {
    const server = createServer();
    server.once("error", () => done(null));
    server.listen({ host, port }, () => done(server.unref()));
  });
}

const closed = (server) => new Promise((done) => server.close(() => done()));

function outsideEphemeralRange() {
  let low, high;
  try {
    [low, high] = readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/).map(Number);
  } catch {
    return;
  }
  if (FIRST + COUNT - 1 >= low && FIRST <= high) throw new Error(`the test ports ${FIRST}-${FIRST + COUNT - 1} overlap the ephemeral ports ${low}-${high} (/proc/sys/net/ipv4/ip_local_port_range)`);
}

/** A port of the suite's range that no other holder leases and nothing listens on now: `{ port, release }`. */
export async function leasePort() {
  outsideEphemeralRange();
  const start = Math.floor(Math.random() * COUNT);
  for (let step = 0; step < COUNT; step++) {
    const port = FIRST + ((start + step) % COUNT);
    const marker = await listenOn("127.0.0.2", port);
    if (!marker) continue;
    const probe = await listenOn("127.0.0.1", port);
    if (!probe) {
      await closed(marker);
      continue;
    }
    await closed(probe);
    return { port, release: () => closed(marker) };
  }
  throw new Error(`every test port from ${FIRST} is leased or in use`);
}

/**
 * Turns the core's user-facing MCP server to a leased port (and `enabled`); a port someone else
 * took meanwhile is answered "port_in_use", and another one is leased. Answers the lease.
 */
export async function mcpOnOwnPort(host, enabled) {
  for (let attempt = 1; ; attempt++) {
    const lease = await leasePort();
    try {
      await host.call("mcp.configure", { port: lease.port, enabled });
      return lease;
    } catch (error) {
      await lease.release();
      if (error.code !== "port_in_use" || attempt === 3) throw error;
    }
  }
}
