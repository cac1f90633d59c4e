// The settings panes and the requests that reach a person. On the mock: every pane at both
// window sizes, in both themes and languages, without overflow; the approval dialog of a
// protected environment and the MCP port checks. On the real core host with a real PostgreSQL:
// an outside MCP client (the official SDK) asks to write, the dialog in the page allows it and
// the row changes, a second write is denied and the row stays; changing the MCP port from the
// pane moves the status line with the server.

import { spawn } from "node:child_process";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { withCoreAndPostgres } from "./coreWithPostgres.mjs";
import { assert, everyLook, openPage, shots, test, waitLoaded } from "./lib.mjs";
import { leasePort, mcpOnOwnPort } from "./testPorts.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const SDK_CLIENT = resolve(here, "../../testing/mcp_client/sdk_client.mjs");

const PANES = {
  en: ["Team", "Members", "Roles & permissions", "Audit", "Connected apps", "Dictation words", "Solvance account", "Queries", "Claude Code", "MCP & CLI", "Tablets", "Updates", "Appearance & language"],
  zh: ["团队", "成员", "角色与权限", "审计", "连接的应用", "听写词汇", "Solvance 账号", "查询", "Claude Code", "MCP 与 CLI", "平板", "更新", "外观与语言"],
};

/** Elements of the open settings pane that reach past its right edge. */
async function paneOverflow(page) {
  return page.evaluate(() => {
    const pane = document.querySelector(".sui-settings-pane");
    if (!pane) return ["no pane"];
    const edge = pane.getBoundingClientRect().right + 0.5;
    const out = [];
    if (pane.scrollWidth > pane.clientWidth + 1) out.push(`pane scrolls sideways ${pane.scrollWidth}>${pane.clientWidth}`);
    for (const el of pane.querySelectorAll(".row, .snippet, button, code")) {
      const r = el.getBoundingClientRect();
      if (r.width && r.right > edge) out.push(`${el.className || el.tagName} ends at ${Math.round(r.right)} > ${Math.round(edge)}`);
    }
    const dialog = document.querySelector(".sui-dialog");
    const d = dialog?.getBoundingClientRect();
    if (d && (d.right > innerWidth + 0.5 || d.bottom > innerHeight + 0.5)) out.push(`dialog ends at ${d.right}x${d.bottom}`);
    return out.slice(0, 5);
  });
}

test("every settings pane at 1340x880 and 1024x700 in both themes and languages fits without overflow", async ({ browser, url }) => {
  await everyLook(browser, url, async ({ page, width, height, theme, lang, where }) => {
    await page.locator(".status-mcp").click();
    for (const name of PANES[lang]) {
      await page.getByRole("tab", { name, exact: true }).click();
      await page.locator(".sui-settings-pane h2").first().waitFor();
      await waitLoaded(page, ".sui-settings-pane");
      const out = await paneOverflow(page);
      assert(out.length === 0, `${where} ${name}: ${out.join(", ")}`);
      if (width === 1024 || theme === "light")
        await page.screenshot({ path: join(shots, `settings-${PANES.en[PANES[lang].indexOf(name)].replace(/[^A-Za-z0-9]+/g, "_")}-${width}x${height}-${theme}-${lang}.png`) });
    }
    await page.keyboard.press("Escape");
  }, "&update=available");
}, { webkit: true });

test("the approval dialog of a protected environment allows only after its exact name, then shows the next", async ({ browser, url }) => {
  for (const [width, height, lang] of [
    [1340, 880, "en"],
    [1024, 700, "zh"],
  ]) {
    const { context, page, problems } = await openPage(browser, `${url}/?mock&approve&lang=${lang}`, { width, height });
    const dialog = page.locator(".approval-dialog");
    await dialog.waitFor();
    const allow = dialog.getByRole("button", { name: lang === "en" ? "Allow once" : "允许这一次" });
    assert(await allow.isDisabled(), "Allow once starts disabled");
    const field = dialog.getByRole("textbox");
    await field.fill("Prod");
    assert(await allow.isDisabled(), "a wrong name keeps it disabled");
    await page.screenshot({ path: join(shots, `approval-${width}x${height}-${lang}.png`) });
    await field.fill("prod");
    await allow.click();
    await dialog.getByText(lang === "en" ? "Cursor wants to write to staging" : "Cursor 请求写入 Acme 的 staging").waitFor();
    const box = await dialog.boundingBox();
    assert(box && box.x + box.width <= width && box.y + box.height <= height, `the dialog fits the window: ${JSON.stringify(box)}`);
    await dialog.getByRole("button", { name: lang === "en" ? "Deny" : "拒绝" }).click();
    await dialog.waitFor({ state: "detached" });
    assert(problems.length === 0, problems.join("\n"));
    await context.close();
  }
});

/** Whether the topmost dialog reaches past the window. */
async function dialogOverflow(page) {
  return page.evaluate(() => {
    const all = [...document.querySelectorAll(".sui-dialog")];
    const r = all[all.length - 1]?.getBoundingClientRect();
    if (!r) return "no dialog";
    return r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5 || r.left < 0 || r.top < 0 ? `dialog at ${r.left},${r.top} to ${r.right}x${r.bottom}` : null;
  });
}

test("the consent request, the command-line offer, a new token and copying to a team fit both sizes in both languages", async ({ browser, url }) => {
  for (const [width, height, lang, theme] of [
    [1340, 880, "en", "light"],
    [1024, 700, "zh", "dark"],
  ]) {
    const en = lang === "en";
    const shot = (name) => page.screenshot({ path: join(shots, `${name}-${width}x${height}-${lang}.png`) });
    const { context, page, problems } = await openPage(browser, `${url}/?mock&consent&offer&personal&lang=${lang}&theme=${theme}`, { width, height });
    const consent = page.locator(".consent-dialog");
    await consent.waitFor();
    assert((await dialogOverflow(page)) === null, `consent ${await dialogOverflow(page)}`);
    await shot("consent");
    await consent.getByRole("button", { name: en ? "Allow" : "允许", exact: true }).click();
    await consent.waitFor({ state: "detached" });

    const offer = page.locator(".cli-offer");
    await offer.waitFor();
    assert((await dialogOverflow(page)) === null, `offer ${await dialogOverflow(page)}`);
    await shot("cli-offer");
    for (const box of await offer.getByRole("checkbox").all()) await box.uncheck();
    assert(await offer.getByRole("button", { name: en ? "Install" : "安装", exact: true }).isDisabled(), "nothing ticked disables Install");
    await offer.getByRole("button", { name: en ? "Not now" : "以后再说" }).click();
    await offer.waitFor({ state: "detached" });

    await page.locator(".status-mcp").click();
    await page.getByRole("tab", { name: en ? "Connected apps" : "连接的应用" }).click();
    await page.getByRole("button", { name: en ? "New token…" : "新建 token…" }).click();
    await page.getByRole("button", { name: en ? "Create" : "创建", exact: true }).click();
    const token = await page.locator(".token-text").innerText();
    assert((await dialogOverflow(page)) === null, `token ${await dialogOverflow(page)}`);
    await shot("token-created");
    await page.keyboard.press("Escape");
    assert(await page.locator(".token-text").isVisible(), "Escape does not close the shown token");
    await page.getByRole("button", { name: en ? "Done" : "完成" }).click();
    await page.locator(".token-text").waitFor({ state: "detached" });
    assert(!(await page.content()).includes(token), "the token is gone from the page once closed");
    await page.keyboard.press("Escape");

    await page.locator('.sui-sidebar [data-conn-id="pg-local"]').click({ button: "right" });
    await page.getByRole("menuitem", { name: en ? "Copy to team…" : "复制到团队…" }).click();
    const sheet = page.locator(".copy-sheet");
    await sheet.getByText(en ? "AI: structure + data" : "AI：结构 + 数据").waitFor();
    assert((await dialogOverflow(page)) === null, `copy ${await dialogOverflow(page)}`);
    await shot("copy-to-team");
    await sheet.getByRole("button", { name: en ? "Copy" : "复制", exact: true }).click();
    await page.getByText(en ? "Copied to Acme · test" : "已复制到 Acme · test").waitFor();
    assert(problems.length === 0, problems.join("\n"));
    await context.close();
  }
});

/** Runs the SDK client once: it connects with the token, calls one tool and prints what it saw. */
export function mcpTool(url, token, tool, args) {
  return new Promise((done, fail) => {
    const child = spawn(process.execPath, [SDK_CLIENT, url, token, tool, JSON.stringify(args)], { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (chunk) => (out += chunk));
    child.stderr.on("data", (chunk) => (err += chunk));
    child.once("error", fail);
    child.once("exit", () => {
      try {
        done(JSON.parse(out.trim().split("\n").pop()));
      } catch {
        fail(new Error(`sdk client printed ${out} ${err}`));
      }
    });
  });
}

// A write's dialog waits for `mcpTool`'s new Node process to load the SDK, connect and call: slow
// on a busy machine, so its wait is long.
export const dialogAfterCall = { timeout: 60_000 };

export const callText = (seen) => (seen.call?.content ?? []).map((c) => c.text ?? "").join("\n");

test("bridge mode with a real PostgreSQL: an outside MCP client's write waits for the dialog, is allowed once and denied once", async ({ browser }) => {
  const notes = ["CREATE TABLE notes (id int PRIMARY KEY, body text)", "INSERT INTO notes VALUES (1, 'old')"];
  await withCoreAndPostgres({ postgresSql: notes, write: true }, async ({ host, served, env, undo }) => {
    const lease = await mcpOnOwnPort(host, true);
    undo.push(() => lease.release());
    const mcpPort = lease.port;
    const { token } = await host.call("mcp.tokens.create", { name: "Claude Code (PC)", envIds: null, readOnly: false, autoApproveWrites: false, expiresDays: null });
    const mcpUrl = `http://127.0.0.1:${mcpPort}/mcp/personal`;

    const { context, page, problems } = await openPage(browser, `${served.url}/?bridge=${encodeURIComponent(host.base)}`);
    undo.push(() => context.close());
    await page.locator(".status").getByText(`MCP running · 127.0.0.1:${mcpPort}`).waitFor({ timeout: 15000 });
    const dialog = page.locator(".approval-dialog");
    const body = async () => callText(await mcpTool(mcpUrl, token, "query", { connection: "local/pg", statement: "SELECT body FROM notes WHERE id = 1" }));

    const allowed = mcpTool(mcpUrl, token, "execute", { connection: "local/pg", statement: "UPDATE notes SET body = 'allowed' WHERE id = 1" });
    await dialog.getByText("Claude Code wants to write to local").waitFor(dialogAfterCall);
    await dialog.getByText("UPDATE notes SET body = 'allowed' WHERE id = 1").waitFor();
    await page.screenshot({ path: join(shots, "approval-real-core.png") });
    await dialog.getByRole("button", { name: "Allow once" }).click();
    await dialog.waitFor({ state: "detached" });
    const allowedSeen = await allowed;
    assert(allowedSeen.ok && !allowedSeen.call?.isError, `the allowed write succeeds: ${JSON.stringify(allowedSeen).slice(0, 400)}`);
    const afterAllow = await body();
    assert(afterAllow.includes("allowed"), `the row holds the allowed write: ${afterAllow.slice(0, 300)}`);

    const denied = mcpTool(mcpUrl, token, "execute", { connection: "local/pg", statement: "UPDATE notes SET body = 'denied' WHERE id = 1" });
    await dialog.getByText("UPDATE notes SET body = 'denied' WHERE id = 1").waitFor(dialogAfterCall);
    await dialog.getByRole("button", { name: "Deny" }).click();
    await dialog.waitFor({ state: "detached" });
    const deniedSeen = await denied;
    assert(deniedSeen.call?.isError === true, `the denied write reports an error to the client: ${JSON.stringify(deniedSeen).slice(0, 400)}`);
    const afterDeny = await body();
    assert(afterDeny.includes("allowed") && !afterDeny.includes("denied"), `the row is untouched by the denied write: ${afterDeny.slice(0, 300)}`);

    // Once the environment is protected, the dialog allows only after its name is typed.
    await host.call("env.save", { env: { id: env.id, name: "local", protected: true } });
    const guarded = mcpTool(mcpUrl, token, "execute", { connection: "local/pg", statement: "UPDATE notes SET body = 'guarded' WHERE id = 1" });
    await dialog.getByText("UPDATE notes SET body = 'guarded' WHERE id = 1").waitFor(dialogAfterCall);
    const allowOnce = dialog.getByRole("button", { name: "Allow once" });
    const name = dialog.getByRole("textbox", { name: "Environment name" });
    await name.fill("Local");
    assert(await allowOnce.isDisabled(), "a wrong name keeps Allow once disabled");
    await name.fill("local");
    await allowOnce.click();
    await dialog.waitFor({ state: "detached" });
    const guardedSeen = await guarded;
    assert(guardedSeen.ok && !guardedSeen.call?.isError, `the protected write goes through once its name is typed: ${JSON.stringify(guardedSeen).slice(0, 400)}`);
    assert((await body()).includes("guarded"), "the row holds the protected write");

    // The port changed from the pane moves the server and the status line follows it.
    const movedLease = await leasePort();
    undo.push(() => movedLease.release());
    const moved = movedLease.port;
    await page.locator(".status-mcp").click();
    const field = page.getByRole("textbox", { name: "Port" });
    await page.waitForFunction((port) => document.querySelector('input[aria-label="Port"]')?.value === String(port), mcpPort);
    await field.fill(String(moved));
    await page.screenshot({ path: join(shots, "mcp-port-real-core.png") });
    await page.getByRole("button", { name: "Apply", exact: true }).click();
    await page.getByText(`MCP moved to port ${moved}`).waitFor();
    await page.keyboard.press("Escape");
    await page.locator(".status").getByText(`MCP running · 127.0.0.1:${moved}`).waitFor();
    assert(problems.length === 0, problems.join("\n"));
  });
}, { webkit: true });
