// The lanx command set up from the MCP & CLI pane against the real core host, then used from a
// shell. Everything lives in a temporary home and config folder: the pane puts lanx on the PATH
// (a link in ~/.local/bin to the lanx beside the core host, LANTERNIX_LANX, default
// build/bin/lanx), writes its CLI token into the config folder, and a new shell's `lanx ls` lists
// the connections through the local MCP server.

import { spawn } from "node:child_process";
import { existsSync, realpathSync, statSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { startCoreHost } from "./coreHost.mjs";
import { assert, dist, openPage, shots, test } from "./lib.mjs";
import { serveDist } from "./server.mjs";
import { mcpOnOwnPort } from "./testPorts.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const LANX = process.env.LANTERNIX_LANX ?? resolve(here, "../../build/bin/lanx");

/** Runs a command line in a new shell with only the given environment. */
function shell(line, env) {
  return new Promise((done, fail) => {
    const child = spawn("/bin/sh", ["-c", line], { env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (chunk) => (out += chunk));
    child.stderr.on("data", (chunk) => (err += chunk));
    child.once("error", fail);
    child.once("exit", (code) => done({ code, out, err }));
  });
}

test("bridge mode: lanx put on the PATH and signed in from the MCP & CLI pane lists the connections in a shell", async ({ browser }) => {
  if (!existsSync(LANX)) throw new Error(`${LANX} is missing: build the project first (bash scripts/build)`);
  const undo = [];
  try {
    const paths = (home) => ({ bin: join(home, ".local", "bin"), config: join(home, "xdg") });
    const host = await startCoreHost({
      env: (home) => ({ PATH: `${paths(home).bin}:/usr/bin:/bin`, SHELL: "/bin/sh", XDG_CONFIG_HOME: paths(home).config }),
    });
    undo.push(() => host.stop());
    const { bin, config } = paths(host.home);
    const served = await serveDist(dist, host.origin);
    undo.push(() => served.server.close());
    const lease = await mcpOnOwnPort(host, false);
    undo.push(() => lease.release());
    const mcpPort = lease.port;
    // Connections that are only listed, never opened: nothing listens on their port.
    for (const [name, conn, kind] of [
      ["staging", "orders", "postgres"],
      ["warehouse", "ledger", "mysql"],
    ]) {
      const env = await host.call("env.save", { env: { name, protected: name === "warehouse" } });
      await host.call("conn.save", { conn: { envId: env.id, name: conn, kind, host: "127.0.0.1", port: 9, database: "shop", readUser: "reader" }, secrets: {} });
    }

    const { context, page, problems } = await openPage(browser, `${served.url}/?bridge=${encodeURIComponent(host.base)}`);
    undo.push(() => context.close());
    await page.locator(".status").getByText("MCP off").waitFor({ timeout: 15000 });
    await page.locator(".status-mcp").click();
    const pane = page.locator(".sui-settings-pane");
    await pane.getByText("(also turns the local MCP server on)", { exact: false }).waitFor({ timeout: 15000 });

    await pane.getByRole("button", { name: "Add to PATH" }).click();
    await page.getByText("lanx is on your PATH. Open a new terminal window and try lanx ls").waitFor();
    await pane.getByText(`Installed · ${join(bin, "lanx")}`).waitFor();
    assert(realpathSync(join(bin, "lanx")) === realpathSync(LANX), `the PATH link leads to the built lanx: ${realpathSync(join(bin, "lanx"))}`);

    await pane.getByRole("button", { name: "Set up", exact: true }).click();
    await page.getByText("lanx is ready: a new CLI token is in its config").waitFor();
    const configFile = join(config, "lanternix", "lanx.json");
    await pane.getByText("Set up: the CLI token is in", { exact: false }).waitFor();
    await pane.locator("code", { hasText: configFile }).first().waitFor();
    assert((statSync(configFile).mode & 0o077) === 0, "only its owner can read the config with the token");
    await pane.getByRole("button", { name: "Regenerate" }).waitFor();
    await page.screenshot({ path: join(shots, "lanx-setup-real-core.png") });
    await page.keyboard.press("Escape");
    await page.locator(".status").getByText(`MCP running · 127.0.0.1:${mcpPort}`).waitFor({ timeout: 15000 });

    const env = { HOME: host.home, XDG_CONFIG_HOME: config, PATH: `${bin}:/usr/bin:/bin` };
    const listed = await shell("lanx ls", env);
    assert(listed.code === 0, `lanx ls succeeds: ${listed.code} ${listed.err}`);
    for (const ref of ["staging/orders", "warehouse/ledger"]) assert(listed.out.includes(ref), `lanx ls lists ${ref}: ${listed.out} ${listed.err}`);

    // Revoking the CLI token from the apps pane stops the command right away.
    const tokens = await host.call("mcp.tokens", { all: true });
    const cli = tokens.find((t) => t.kind === "cli");
    assert(cli, `the CLI token is listed: ${JSON.stringify(tokens)}`);
    await host.call("mcp.tokens.revoke", { id: cli.id });
    const refused = await shell("lanx ls", env);
    assert(refused.code !== 0 && !refused.out.includes("staging/orders"), `a revoked token lists nothing: ${refused.code} ${refused.out}`);
    assert(problems.length === 0, problems.join("\n"));
  } finally {
    for (const step of undo.reverse()) await step();
  }
});
