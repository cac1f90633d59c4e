// What the page does with answers it cannot use and with answers that come too late: saved tabs
// and an AI policy that do not read, a region that fails to draw, a save that failed half-way,
// an SSH test answering after the form changed, and a cancelled run answering after the next one.

import { startCoreHost } from "./coreHost.mjs";
import { startFakeBridge } from "./fakeBridge.mjs";
import { join } from "node:path";
import { assert, dist, openPage, shots, test, waitTabs } from "./lib.mjs";
import { serveDist } from "./server.mjs";

/**
 * A list the stand-in core appends to with `add`, which a test can wait on: `until(holds, what)`
 * settles once holds(list) is true, or fails naming `what` after 30 s.
 */
function waitableList() {
  const list = [];
  const looks = new Set();
  list.add = (item) => {
    list.push(item);
    for (const look of [...looks]) look();
  };
  list.until = (holds, what) =>
    new Promise((done, fail) => {
      const timer = setTimeout(() => {
        looks.delete(look);
        fail(new Error(`never happened: ${what}`));
      }, 30_000);
      const look = () => {
        if (!holds(list)) return;
        clearTimeout(timer);
        looks.delete(look);
        done();
      };
      looks.add(look);
      look();
    });
  return list;
}

test("saved tabs and an AI policy that do not read are mended, and a failing tab shows its error with a way back", async ({ browser }) => {
  const saves = waitableList();
  const tree = {
    workspace: { id: "personal", name: "Personal", kind: "personal", isAdmin: true, canExport: true },
    envs: [{ id: "e1", name: "staging", access: "write", protected: true, aiPolicy: "readonly", tunnels: [], connections: [{ id: "c1", name: "pg-odd", kind: "postgres", host: "localhost", port: 5432, database: "app" }] }],
  };
  const bridge = await startFakeBridge("s3cret", {
    "app.state": () => ({ version: "0.3.3", platform: "linux", account: { signedIn: false }, workspace: tree.workspace, mcp: { running: false, enabled: false }, prefs: { theme: "light", lang: "en", accent: "azure", agentOpen: false, sidebarCollapsed: false, autoLimit: { on: true, rows: 500 } } }),
    "tree.get": () => tree,
    // Written by an older or damaged version: a tab without editor text, tabs without an id or a
    // connection, an id twice, and things that are not tabs at all.
    "tabs.load": () => ({
      tabs: [
        { id: "t-bare", envId: "e1", connId: "c1", db: "app", title: "Bare tab" },
        { id: 5, connId: "c1", editor: "numeric id" },
        { connId: "c1", editor: "no id" },
        "junk",
        null,
        { id: "t-full", envId: "e1", connId: "c1", db: "app", object: null, title: "Full tab", titleAuto: false, mode: "query", view: "browse", editor: "SELECT 1" },
        { id: "t-full", connId: "c1", editor: "the same id again" },
      ],
      activeId: "t-bare",
    }),
    "tabs.save": (params) => {
      saves.add(params);
      return {};
    },
    "app.locale": () => ({}),
    "ws.list": () => [{ id: "personal", kind: "personal", name: "Personal" }],
    "env.save": (params) => {
      saves.add(params);
      return { id: "e1", name: params.env.name };
    },
    "conn.open": () => ({ info: { kind: "postgres", version: { major: 16, minor: 2 }, account: "read", caps: {} }, databases: ["app"] }),
    "conn.live": () => ({ conns: {}, tunnels: {} }),
    // The second table has lost its name: searching the list trips over it.
    "conn.objects": () => [{ name: "orders", kind: "table", rows: 3 }, { kind: "table", rows: 1 }],
    "conn.structure": () => ({ columns: [{ name: "id", type: "int4", nullable: false }] }),
    "conn.completions": () => ({ tables: {} }),
    "history.list": () => [],
  });
  const served = await serveDist(dist, bridge.origin);
  try {
    const { context, page, problems } = await openPage(browser, `${served.url}/?bridge=${encodeURIComponent(bridge.base)}`);
    await waitTabs(page, 2);
    assert((await page.locator(".tab.on .tab-title").innerText()) === "Bare tab", "the tab without editor text opens as the active tab");
    await page.locator(".editor .cm-content").waitFor();
    const typed = await page.locator(".editor .cm-content").evaluate((el) => [...el.querySelectorAll(".cm-line")].map((l) => [...l.childNodes].filter((n) => !n.classList?.contains("cm-placeholder")).map((n) => n.textContent).join("")).join("\n"));
    assert(typed === "", `its editor starts empty: ${JSON.stringify(typed)}`);
    assert(!problems.some((p) => p.startsWith("page error")), problems.join("\n"));

    // The stored policy is kept as it is: nothing is chosen, the sheet says why, and a save
    // leaves the policy out so the core keeps it.
    await page.locator('.sui-sidebar [data-env-id="e1"] .item.env').click({ button: "right" });
    await page.getByRole("menuitem", { name: /^Edit environment staging/ }).click();
    const sheet = page.locator(".sui-sheet");
    await sheet.getByText('This environment\'s stored AI policy "readonly" is not one this version knows.', { exact: false }).waitFor();
    const policies = sheet.getByRole("radiogroup", { name: "AI policy" }).getByRole("radio");
    await policies.first().waitFor();
    const checked = await policies.evaluateAll((els) => els.map((el) => el.getAttribute("aria-checked")));
    assert(JSON.stringify(checked) === '["false","false","false"]', `no AI policy is shown as chosen: ${checked}`);
    await sheet.getByRole("switch", { name: "Require TLS" }).click();
    await sheet.getByRole("button", { name: "Save" }).click();
    await page.getByText("Saved staging").waitFor();
    const envSave = saves.find((s) => s.env);
    assert(envSave && envSave.env.requireTls === true && !("aiPolicy" in envSave.env), `env.save keeps the unknown policy: ${JSON.stringify(envSave)}`);

    // A failure while drawing the tab stays inside the tab: the sidebar and the tab bar still
    // work, and Close tab leads back out.
    await page.locator(".obj", { hasText: "orders" }).waitFor();
    await page.getByPlaceholder("Search tables…").fill("ord");
    const card = page.locator(".tab-body .region-error");
    await card.getByText("Something went wrong in this tab").waitFor();
    await card.getByText("The rest of the window still works.", { exact: false }).waitFor();
    assert((await card.locator(".region-error-text").innerText()).includes("toLowerCase"), "the card names the failure");
    await page.screenshot({ path: join(shots, "region-error.png") });
    await page.locator('.sui-sidebar [data-conn-id="c1"]').waitFor();
    await waitTabs(page, 2);
    await card.getByRole("button", { name: "Close tab" }).click();
    await waitTabs(page, 1);
    assert((await page.locator(".tab.on .tab-title").innerText()) === "Full tab", "the other tab takes over");
    await page.locator(".editor .cm-content").getByText("SELECT 1").waitFor();
    // Every save holds only tabs that read; the last one holds the tab left open.
    const tabSaves = () => saves.filter((s) => Array.isArray(s.tabs));
    const savedIds = () => JSON.stringify(tabSaves().at(-1)?.tabs.map((t) => t.id));
    await saves.until(() => savedIds() === '["t-full"]', "a save of only the tab left open");
    assert(tabSaves().every((s) => s.tabs.every((t) => ["t-bare", "t-full"].includes(t.id) && typeof t.editor === "string")), "no tab that did not read is saved back");
    await context.close();
  } finally {
    served.server.close();
    bridge.close();
  }
});

/** A promise with its settle functions, for answers the test lets go when it is ready. */
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/**
 * A stand-in core with one environment "local" in the personal workspace; `answers` adds or
 * replaces methods. Saves land in `world`, and every call is logged in `calls`.
 */
async function startStandIn(browser, answers = {}, connections = []) {
  const world = { tunnels: [], connections: [...connections], calls: [] };
  const tree = () => ({
    workspace: { id: "personal", name: "Personal", kind: "personal", isAdmin: true, canExport: true },
    envs: [{ id: "e1", name: "local", access: "write", protected: false, aiPolicy: "full", tunnels: world.tunnels, connections: world.connections }],
  });
  const base = {
    "app.state": () => ({ version: "0.3.3", platform: "linux", account: { signedIn: false }, workspace: tree().workspace, mcp: { running: false, enabled: false }, prefs: { theme: "light", lang: "en", accent: "azure", agentOpen: false, sidebarCollapsed: false, autoLimit: { on: true, rows: 500 } } }),
    "tree.get": () => tree(),
    "tabs.load": () => ({ tabs: [], activeId: null }),
    "tabs.save": () => ({}),
    "app.locale": () => ({}),
    "ws.list": () => [{ id: "personal", kind: "personal", name: "Personal" }],
    "conn.live": () => ({ conns: {}, tunnels: {} }),
    "history.list": () => [],
  };
  let bridge;
  const logged = {};
  for (const [method, handler] of Object.entries({ ...base, ...answers }))
    logged[method] = (params) => {
      world.calls.push({ method, params });
      return handler(params, { world, tree, emit: (name, payload) => bridge.emit(name, payload) });
    };
  bridge = await startFakeBridge("s3cret", logged);
  const served = await serveDist(dist, bridge.origin);
  const opened = await openPage(browser, `${served.url}/?bridge=${encodeURIComponent(bridge.base)}`).catch((error) => {
    served.server.close();
    bridge.close();
    throw error;
  });
  const stop = async () => {
    await opened.context.close();
    served.server.close();
    bridge.close();
  };
  return { ...opened, world, stop, called: (method) => world.calls.filter((c) => c.method === method) };
}

/** Waits until the page has taken in the answer to a call it made, and has drawn after it. */
async function answerTaken(page, responded) {
  await responded;
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

const rpcOf = (method) => (response) => response.url().endsWith("/rpc") && JSON.parse(response.request().postData() ?? "{}").method === method;

test("a save that failed half-way saves again into what it stored: one tunnel, one connection", async ({ browser }) => {
  let connSaves = 0;
  let trusts = 0;
  const fingerprint = "SHA256:e2eSelfSignedFingerprint";
  const stand = await startStandIn(browser, {
    "tunnel.save": ({ tunnel }, { world, tree, emit }) => {
      const stored = world.tunnels.find((t) => t.id === tunnel.id) ?? { id: `tun${world.tunnels.length + 1}` };
      if (!world.tunnels.includes(stored)) world.tunnels.push(stored);
      Object.assign(stored, { name: tunnel.name, host: tunnel.host, port: tunnel.port, user: tunnel.user, auth: tunnel.auth, hasSecret: true });
      emit("tree", tree());
      return { id: stored.id, name: stored.name };
    },
    "conn.test": ({ conn }) =>
      conn.pinnedCert === fingerprint
        ? { ok: true, info: { kind: "postgres", version: { major: 16, minor: 2 }, tls: { encrypted: true, verified: "pinned", fingerprint } }, latencyMs: 4 }
        : { ok: false, error: { code: "cert_unknown", message: "Unknown server certificate", data: { selfSigned: true, subject: "CN=db.internal", fingerprint } } },
    "conn.save": ({ conn }, { world, tree, emit }) => {
      // The first save fails after the tunnel was stored.
      if (++connSaves === 1) throw Object.assign(new Error("The store is busy. Try again"), { code: "internal" });
      const stored = world.connections.find((c) => c.id === conn.id) ?? { id: `conn${world.connections.length + 1}` };
      if (!world.connections.includes(stored)) world.connections.push(stored);
      Object.assign(stored, { name: conn.name, kind: conn.kind, host: conn.host, port: conn.port, database: conn.database, tunnelId: conn.tunnelId, readUser: conn.readUser, tls: conn.tls, mine: true });
      emit("tree", tree());
      return { id: stored.id, name: stored.name };
    },
    // Trusting the certificate fails once after the connection was stored.
    "conn.trustCert": () => {
      if (++trusts === 1) throw Object.assign(new Error("Could not write the pin"), { code: "internal" });
      return {};
    },
  });
  const { page, world } = stand;
  try {
    await page.locator('.sui-sidebar [data-env-id="e1"] .item.env').click({ button: "right" });
    await page.getByRole("menuitem", { name: /^New connection/ }).click();
    const sheet = page.locator(".conn-sheet");
    await sheet.getByRole("button", { name: "Type", exact: true }).click();
    await page.getByRole("option", { name: "PostgreSQL", exact: true }).click();
    await sheet.getByRole("textbox", { name: "Name", exact: true }).fill("shop");
    await sheet.getByRole("textbox", { name: "Host", exact: true }).fill("db.internal");
    await sheet.getByRole("textbox", { name: "Read-only user name" }).fill("app_ro");
    await sheet.locator(".account").first().locator('input[type="password"]').fill("pw");
    await sheet.locator(".sheet-foot").getByRole("button", { name: "Test", exact: true }).click();
    await sheet.locator(".trust-box").getByRole("button", { name: "Trust this certificate" }).click();
    await sheet.locator(".foot-line.ok").getByText(/^Connected/).waitFor();

    await sheet.getByRole("button", { name: "SSH tunnel", exact: true }).click();
    await page.getByRole("option", { name: "+ New tunnel…" }).click();
    await sheet.getByRole("textbox", { name: "Tunnel name" }).fill("jump");
    await sheet.getByRole("textbox", { name: "Tunnel server" }).fill("jump.internal");
    await sheet.getByRole("textbox", { name: "Tunnel user name" }).fill("deploy");
    await sheet.locator('.sui-seg [data-value="password"]').click();
    await sheet.getByPlaceholder("SSH password").fill("ssh-pw");

    const save = sheet.getByRole("button", { name: "Save" });
    await save.click();
    await sheet.locator(".foot-line.bad").getByText("The store is busy. Try again").waitFor();
    await save.click();
    await sheet.locator(".foot-line.bad").getByText("Could not write the pin").waitFor();
    await save.click();
    await page.getByText("Saved shop").waitFor();
    await sheet.waitFor({ state: "detached" });

    assert(world.tunnels.length === 1 && world.connections.length === 1, `one tunnel and one connection: ${JSON.stringify(world)}`);
    assert(stand.called("tunnel.save").length === 1, "the stored tunnel is not saved again");
    const saves = stand.called("conn.save").map((c) => c.params.conn);
    assert(saves.length === 3 && saves.every((c) => c.tunnelId === "tun1"), `every connection save goes through the stored tunnel: ${JSON.stringify(saves)}`);
    assert(saves[1].id === undefined && saves[2].id === "conn1", `the last save updates the stored connection: ${JSON.stringify(saves.map((c) => c.id))}`);
    assert(stand.called("conn.trustCert").every((c) => c.params.connId === "conn1" && c.params.fingerprint === fingerprint), "the pin goes to the stored connection");
  } finally {
    await stand.stop();
  }
});

test("edits typed while an SSH test runs stay when it answers", async ({ browser }) => {
  const held = waitableList();
  const stand = await startStandIn(browser, {
    "tunnel.test": () => {
      const answer = deferred();
      held.add(answer);
      return answer.promise;
    },
  });
  const { page } = stand;
  try {
    await page.locator('.sui-sidebar [data-env-id="e1"] .item.env').click({ button: "right" });
    await page.getByRole("menuitem", { name: "New SSH tunnel…" }).click();
    const sheet = page.locator(".conn-sheet");
    const name = sheet.getByRole("textbox", { name: "Tunnel name" });
    const user = sheet.getByRole("textbox", { name: "Tunnel user name" });
    await name.fill("jump");
    await sheet.getByRole("textbox", { name: "Tunnel server" }).fill("jump.internal");
    await user.fill("deploy");
    const first = page.waitForResponse(rpcOf("tunnel.test"));
    await sheet.getByRole("button", { name: "Test tunnel" }).click();
    await held.until((calls) => calls.length === 1, "the test reached the core");
    await name.fill("jump-eu");
    await user.fill("ops");
    const password = sheet.locator('.sui-seg [data-value="password"]');
    await password.click();
    held[0].resolve({ ok: false, error: { code: "hostkey_unknown", message: "First connection to this host", data: { fingerprint: "SHA256:first" } } });
    await answerTaken(page, first);
    assert((await name.inputValue()) === "jump-eu" && (await user.inputValue()) === "ops", `the edits stay: ${await name.inputValue()} / ${await user.inputValue()}`);
    assert((await password.getAttribute("aria-checked")) === "true", "the authentication chosen meanwhile stays");
    assert((await sheet.locator(".trust-box").count()) === 0, "the answer about the old values is not shown");

    // Tested again as it stands now, the answer is shown.
    const second = page.waitForResponse(rpcOf("tunnel.test"));
    await sheet.getByRole("button", { name: "Test tunnel" }).click();
    await held.until((calls) => calls.length === 2, "the second test reached the core");
    held[1].resolve({ ok: false, error: { code: "hostkey_unknown", message: "First connection to this host", data: { fingerprint: "SHA256:second" } } });
    await answerTaken(page, second);
    await sheet.locator(".trust-box").getByText("First connection to jump.internal").waitFor();
    await sheet.locator(".trust-box code.fp").getByText("SHA256:second").waitFor();
    const sent = stand.called("tunnel.test").map((c) => c.params.tunnel);
    assert(sent[1].name === "jump-eu" && sent[1].user === "ops" && sent[1].auth === "password", `the second test sends the edited tunnel: ${JSON.stringify(sent[1])}`);
  } finally {
    await stand.stop();
  }
});

test("a cancelled run's late answer does not replace the next run's results", async ({ browser }) => {
  const held = waitableList();
  const conn = { id: "c1", name: "pg-local", kind: "postgres", host: "localhost", port: 5432, database: "app", readUser: "ro", mine: true };
  const result = (name, n) => ({ statement: `SELECT ${name}`, columns: [{ name, typeName: "int4" }], rows: Array.from({ length: n }, (_, i) => [i + 1]), docs: null, text: null, write: false, affected: null, truncated: false, elapsedMs: 2 });
  const stand = await startStandIn(
    browser,
    {
      "conn.open": () => ({ info: { kind: "postgres", version: { major: 16, minor: 2 }, account: "read", tls: { encrypted: false }, caps: {} }, databases: ["app"] }),
      "conn.objects": () => [],
      "conn.completions": () => ({ tables: {} }),
      run: ({ stmt }) => {
        if (!stmt.includes("pg_sleep")) return { results: [result("second", 1)], account: "read", elapsedMs: 2, limited: null };
        const answer = deferred();
        held.add(answer);
        return answer.promise;
      },
      cancel: () => ({}),
    },
    [conn],
  );
  const { page } = stand;
  try {
    await page.locator('.sui-sidebar [data-conn-id="c1"]').click();
    await page.locator(".editor .cm-content").waitFor();
    await typeStatementHere(page, "SELECT pg_sleep(60)");
    const late = page.waitForResponse(rpcOf("run"));
    // Should a step below fail, the page closes under this wait: its own rejection must not end
    // the worker before that step's error is told.
    late.catch(() => {});
    await page.keyboard.press("Control+Enter");
    await page.getByRole("button", { name: "Stop" }).click();
    await page.getByText("Canceled.").waitFor();
    assert(stand.called("cancel").length === 1, "the cancel reached the core");

    await typeStatementHere(page, "SELECT 2 AS second");
    await page.keyboard.press("Control+Enter");
    await page.locator(".res-head").getByText("1 row").waitFor();
    await held.until((calls) => calls.length === 1, "the cancelled run reached the core");
    // The cancelled run answers after all, with rows of its own.
    held[0].resolve({ results: [result("first", 3)], account: "read", elapsedMs: 60000, limited: null });
    await answerTaken(page, late);
    assert((await page.locator(".grid").getAttribute("aria-rowcount")) === "1", "the grid keeps the second run's row");
    await page.locator(".res-head").getByText("1 row").waitFor();
    assert((await page.locator(".grid .gh").first().innerText()).includes("second"), "the column is the second run's");
    await page.locator(".status").getByText("1 row").waitFor();
  } finally {
    await stand.stop();
  }
});

async function typeStatementHere(page, text) {
  await page.locator(".editor .cm-content").click();
  await page.keyboard.press("Control+a");
  await page.keyboard.press("Delete");
  await page.keyboard.insertText(text);
}

test("against the real core host: an SSH test answering late keeps the edits, and a failed save saves again without a second tunnel or connection", async ({ browser }) => {
  const host = await startCoreHost();
  const served = await serveDist(dist, host.origin);
  const undo = [() => served.server.close(), () => host.stop()];
  try {
    const env = await host.call("env.save", { env: { name: "local" } });
    const { context, page } = await openPage(browser, `${served.url}/?bridge=${encodeURIComponent(host.base)}`);
    undo.unshift(() => context.close());
    // The core's answers pass through here: the first tunnel test's answer is held back until
    // the test lets it go, and the first connection save fails as if the core were unreachable.
    const release = deferred();
    const tunnelTests = waitableList();
    let connSaves = 0;
    await page.route(`${host.base}/rpc`, async (route) => {
      const { method } = JSON.parse(route.request().postData() ?? "{}");
      if (method === "tunnel.test") tunnelTests.add(method);
      if (method === "tunnel.test" && tunnelTests.length === 1) {
        const response = await route.fetch();
        await release.promise;
        await route.fulfill({ response });
      } else if (method === "conn.save" && ++connSaves === 1) await route.abort("connectionrefused");
      else await route.continue();
    });

    await page.locator(`.sui-sidebar [data-env-id="${env.id}"] .item.env`).click({ button: "right" });
    await page.getByRole("menuitem", { name: /^New connection/ }).click();
    const sheet = page.locator(".conn-sheet");
    await sheet.getByRole("textbox", { name: "Name", exact: true }).fill("shop");
    await sheet.getByRole("textbox", { name: "Host", exact: true }).fill("10.0.3.21");
    await sheet.getByRole("textbox", { name: "Read-only user name" }).fill("app_ro");
    await sheet.getByRole("button", { name: "SSH tunnel", exact: true }).click();
    await page.getByRole("option", { name: "+ New tunnel…" }).click();
    const name = sheet.getByRole("textbox", { name: "Tunnel name" });
    await name.fill("jump");
    await sheet.getByRole("textbox", { name: "Tunnel server" }).fill("127.0.0.1");
    await sheet.getByRole("textbox", { name: "Tunnel port" }).fill("1");
    await sheet.getByRole("textbox", { name: "Tunnel user name" }).fill("deploy");
    await sheet.locator('.sui-seg [data-value="password"]').click();
    await sheet.getByPlaceholder("SSH password").fill("ssh-pw");

    const answered = page.waitForResponse(rpcOf("tunnel.test"));
    await sheet.getByRole("button", { name: "Test tunnel" }).click();
    await tunnelTests.until((calls) => calls.length === 1, "the tunnel test reached the core");
    await name.fill("jump-eu");
    release.resolve();
    await answerTaken(page, answered);
    assert((await name.inputValue()) === "jump-eu", `the tunnel name typed during the test stays: ${await name.inputValue()}`);

    const save = sheet.getByRole("button", { name: "Save" });
    await save.click();
    await sheet.locator(".foot-line.bad").waitFor();
    await save.click();
    await page.getByText("Saved shop").waitFor();
    await sheet.waitFor({ state: "detached" });
    const tree = await host.call("tree.get");
    const local = tree.envs.find((e) => e.id === env.id);
    assert(local.tunnels.length === 1 && local.tunnels[0].name === "jump-eu", `one tunnel: ${JSON.stringify(local.tunnels.map((t) => t.name))}`);
    assert(local.connections.length === 1 && local.connections[0].tunnelId === local.tunnels[0].id, `one connection through it: ${JSON.stringify(local.connections)}`);
  } finally {
    for (const step of undo) await step();
  }
});
