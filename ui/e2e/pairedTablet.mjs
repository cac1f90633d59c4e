// A computer and a tablet through the relay stand-in, both in headless Chromium: the computer's
// page on the real core host's bridge, signed in to the cloud stand-in, with a real PostgreSQL
// behind a connection "local/notes-db", and the tablet page in kit mode as the tablet app runs it.
// What the tablet runs on the real core share: starting both sides, and the pairing that shows
// the same six digits on both screens.

import { join } from "node:path";
import { computer } from "./computers.mjs";
import { saveConnection } from "./coreWithPostgres.mjs";
import { assert, openPage, shots } from "./lib.mjs";
import { callText, mcpTool } from "./settingsApprovals.mjs";
import { kitAddress, playTabletApp, tabletPageServer } from "./tabletKit.mjs";
import { mcpOnOwnPort } from "./testPorts.mjs";
import { startTestServers } from "./testServers.mjs";

/**
 * Starts PostgreSQL (after `postgresSql`) and the cloud stand-in, and Lin's computer on them with
 * tablets switched on: {servers, site, desk, env, conn}. What it starts goes onto `undo`.
 */
export async function startComputer(browser, undo, postgresSql) {
  const servers = await startTestServers({ postgres: true, cloud: true, postgresSql });
  undo.push(() => servers.stop());
  const site = servers.cloud.baseUrl;
  const desk = await computer(browser, site, { userId: "u-lin", name: "Lin", email: "lin@example.com" }, undo);
  const env = await desk.host.call("env.save", { env: { name: "local" } });
  const conn = await saveConnection(desk.host, env.id, "notes-db", "postgres", servers.postgres, true);
  await desk.host.call("tablets.enable", { on: true });
  return { servers, site, desk, env, conn };
}

/**
 * The tablet page at a tablet's size, opened in kit mode for the stand-in at `site`, inside the
 * tablet app (with `keyStore`'s key store and screen lock, and `listener`'s approval listener,
 * when given); `beforeOpen(page)` runs before it loads. Answers {page, problems, context, posted
 * (the paths of the app's site calls)}.
 */
export async function openTablet(browser, site, undo, { keyStore = null, listener = null, beforeOpen = async () => {} } = {}) {
  const served = await tabletPageServer(site);
  undo.push(() => served.server.close());
  const tablet = await openPage(browser, "about:blank", { width: 1180, height: 820 });
  undo.push(() => tablet.context.close());
  const { posted } = await playTabletApp(tablet.page, site, { keyStore, listener });
  await beforeOpen(tablet.page);
  await tablet.page.goto(kitAddress(served, site));
  return { ...tablet, posted };
}

/** Clicks Refresh until `row` shows, for the relay's list that the page reads when asked. */
async function refreshUntil(page, row, what) {
  for (let attempt = 0; attempt < 40; attempt++) {
    if (await row.waitFor({ timeout: 500 }).then(() => true, () => false)) return;
    await page.getByRole("button", { name: "Refresh" }).click();
  }
  throw new Error(`never showed: ${what}`);
}

/**
 * Signs the tablet in, finds the computer online and pairs: both screens show the same code (its
 * screenshot saved as `shot`), the person says so on the tablet and allows on the computer.
 */
export async function pairTablet(page, desk, shot) {
  const card = page.locator(".rm-pairing .rm-card");
  await card.getByRole("button", { name: "Sign in to Solvance" }).click();
  await card.getByText("lin@example.com").waitFor();
  const row = card.locator(".rm-host", { hasText: "online" });
  await refreshUntil(page, row, "the computer listed online");
  await row.getByRole("button", { name: "Pair" }).click();
  const tabletCode = page.locator(".rm-code-digits");
  await tabletCode.waitFor({ timeout: 30_000 });
  const deskCode = desk.page.locator(".pairing-code");
  await deskCode.waitFor({ timeout: 30_000 });
  const [shown, asked] = [(await tabletCode.innerText()).trim(), (await deskCode.innerText()).trim()];
  assert(/^\d{3} \d{3}$/.test(shown) && shown === asked, `the tablet shows ${shown}, the computer ${asked}`);
  await page.screenshot({ path: join(shots, shot) });
  await page.getByRole("button", { name: "They match", exact: true }).click();
  await desk.page.getByRole("button", { name: "They match: allow" }).click();
}

/**
 * An outside MCP client of the computer's personal workspace whose writes wait for an approval:
 * `write(statement)` answers the tool call once the write was answered, `read(statement)` the
 * text of a query's answer.
 */
export async function outsideClient(desk) {
  const { port } = await mcpOnOwnPort(desk.host, true);
  const { token } = await desk.host.call("mcp.tokens.create", { name: "Claude Code (PC)", envIds: null, readOnly: false, autoApproveWrites: false, expiresDays: null });
  const url = `http://127.0.0.1:${port}/mcp/personal`;
  return {
    write: (statement) => mcpTool(url, token, "execute", { connection: "local/notes-db", statement }),
    read: async (statement) => callText(await mcpTool(url, token, "query", { connection: "local/notes-db", statement })),
  };
}
