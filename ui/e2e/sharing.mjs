// Sharing connections in a team. On the mock: the share sheet, its result and the tree's share
// tags at both window sizes, in both themes and languages, without overflow, and the menus that
// offer Share… or Copy to team…. On two real core hosts (two computers, two people) sharing the
// cloud stand-in, with a real PostgreSQL: Ann makes a team in the workspace sheet and invites Bob,
// Bob accepts in his page, both screens show the same 4-digit code, Ann's takes it and Bob says so
// on his, Ann shares a connection with Bob, Bob reads PostgreSQL through it, and once Ann takes it
// away Bob's tree no longer has it. Bob's role only reads, which is enough for his welcome to offer his own connection.

import { join } from "node:path";
import { startCoreHost } from "./coreHost.mjs";
import { assert, dist, everyLook, openPage, outside, shots, test, typeStatement, waitEventStream, waitTabs } from "./lib.mjs";
import { serveDist } from "./server.mjs";
import { startTestServers } from "./testServers.mjs";

const TEXTS = {
  en: { share: /^Share…/, everyone: "Everyone", none: "Not shared", rotate: "Save and rotate keys", rotated: "Keys rotated", done: "Done", cancel: "Cancel" },
  zh: { share: /^共享…/, everyone: "所有人", none: "不共享", rotate: "保存并换钥", rotated: "已换新钥匙", done: "完成", cancel: "取消" },
};

/** Opens the share sheet of a connection from its row's context menu. */
async function openShareSheet(page, connId, name) {
  await page.locator(`.sui-sidebar [data-conn-id="${connId}"]`).click({ button: "right" });
  await page.getByRole("menuitem", { name }).click();
  const sheet = page.locator(".share-sheet");
  await sheet.locator(".share-member").first().waitFor();
  return sheet;
}

test("the share sheet, its result and the share tags at 1340x880 and 1024x700 in both themes and languages fit without overflow", async ({ browser, url }) => {
  await everyLook(browser, url, async ({ page, width, theme, lang, where }) => {
    const t = TEXTS[lang];
    const tag = page.locator('.sui-sidebar [data-conn-id="mysql-main-test"] .share-tag');
    assert((await tag.innerText()) === t.everyone, `${where}: the tag of a connection shared with everyone`);
    const tagsOut = await outside(page, ".sui-sidebar .share-tag");
    assert(tagsOut.length === 0, `${where}: ${tagsOut.join(", ")}`);

    const sheet = await openShareSheet(page, "mysql-main-test", t.share);
    await page.screenshot({ path: join(shots, `share-sheet-${width}-${theme}-${lang}.png`) });
    const sheetOut = await outside(page, ".share-sheet, .share-sheet .share-member, .share-sheet .sui-dialog-f");
    assert(sheetOut.length === 0, `${where}: ${sheetOut.join(", ")}`);

    // Everyone down to none: two members lose access, and saving rotates the keys.
    await sheet.locator(`.share-all [role=radio][data-value="none"]`).click();
    await sheet.getByRole("button", { name: t.rotate }).click();
    const result = page.locator(".share-result");
    await result.getByText(t.rotated).waitFor();
    await page.screenshot({ path: join(shots, `share-result-${width}-${theme}-${lang}.png`) });
    const resultOut = await outside(page, ".share-result, .share-result .sui-alert");
    assert(resultOut.length === 0, `${where}: ${resultOut.join(", ")}`);
    await result.getByRole("button", { name: t.done }).click();
    await result.waitFor({ state: "detached" });
    assert((await tag.innerText()) !== t.everyone, `${where}: the tree shows the new sharing`);
  });
});

test("the connection menus offer Share… for one's own team connection and Copy to team… in the personal workspace", async ({ browser, url }) => {
  const { context, page, problems } = await openPage(browser, `${url}/?mock&lang=en`);
  await waitTabs(page, 4);
  const menuOf = async (connId) => {
    await page.locator(`.sui-sidebar [data-conn-id="${connId}"]`).click({ button: "right" });
    const items = await page.getByRole("menuitem").allInnerTexts();
    await page.getByRole("menuitem").first().press("Escape");
    await page.getByRole("menu").waitFor({ state: "detached" });
    return items.join(" | ");
  };
  const own = await menuOf("pg-analytics-test");
  assert(own.includes("Share…") && own.includes("2 people") && !own.includes("Copy to team…"), `own team connection: ${own}`);
  await page.locator('.sui-sidebar [data-env-id="env-staging"] .item.env').click();
  const theirs = await menuOf("pg-analytics-staging");
  assert(!theirs.includes("Share…") && theirs.includes("View connection…"), `a teammate's connection: ${theirs}`);
  assert((await page.locator('.sui-sidebar [data-conn-id="pg-analytics-staging"] .share-tag').innerText()) === "Chen Jie · RW", "a teammate's tag");

  await page.goto(`${url}/?mock&lang=en&personal`);
  await page.locator('.sui-sidebar [data-conn-id="pg-local"]').waitFor();
  assert((await page.locator(".sui-sidebar .share-tag").count()) === 0, "no share tags in the personal workspace");
  const personal = await menuOf("pg-local");
  assert(personal.includes("Copy to team…") && !personal.includes("Share…"), `personal connection: ${personal}`);
  assert(problems.length === 0, problems.join("\n"));
  await context.close();
});

// ---- two computers ----

async function post(url, body) {
  const answer = await fetch(url, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  assert(answer.ok, `${url}: ${answer.status} ${await answer.text()}`);
}

/** Signs the host in as the account, playing the browser that the sign-in opens. */
async function signIn(host, cloud, userId) {
  await post(`${cloud}/_test/sign-in-as`, { userId });
  const answer = host.call("account.signIn");
  const start = await fetch(await host.nextLink(), { redirect: "manual" });
  const callback = start.headers.get("location");
  assert(callback, `the sign-in start answered ${start.status}`);
  await fetch(callback);
  await answer;
}

/** One person at one computer: a core host on its own data folder and a page on it. */
async function computer(browser, cloud, account, undo) {
  await post(`${cloud}/_test/accounts`, account);
  const host = await startCoreHost({ teams: true, printLinks: true, env: () => ({ LANTERNIX_ALLOW_ENV: "1", LANTERNIX_SITE: cloud, LANTERNIX_CLOUD: cloud }) });
  undo.push(() => host.stop());
  await signIn(host, cloud, account.userId);
  const served = await serveDist(dist, host.origin);
  undo.push(() => served.server.close());
  const opened = await openPage(browser, `${served.url}/?bridge=${encodeURIComponent(host.base)}&lang=en`, { width: 1500, height: 900 });
  undo.push(() => opened.context.close());
  await waitEventStream(opened.page);
  return { host, ...opened };
}

/** Whether `locator` reaches `state` within `ms`, answered as soon as it does. */
const reachesWithin = (locator, ms, state = "attached") =>
  locator.waitFor({ state, timeout: ms }).then(
    () => true,
    () => false,
  );

/** Reloads the page until `locator` shows, for what the page only reads at start or now and then. */
async function reloadUntil(page, locator, what) {
  for (let attempt = 0; attempt < 30; attempt++) {
    if (await reachesWithin(locator, 500)) return;
    await page.reload();
    await waitEventStream(page);
  }
  throw new Error(`never showed: ${what}`);
}

test("two people on two computers: a team, its pairing code, a connection shared and read on PostgreSQL, then taken away", async ({ browser }) => {
  const servers = await startTestServers({
    postgres: true,
    cloud: true,
    postgresSql: ["CREATE TABLE notes (id int PRIMARY KEY, body text)", "INSERT INTO notes VALUES (1, 'shared'), (2, 'read')"],
  });
  const undo = [() => servers.stop()];
  try {
    const cloud = servers.cloud.baseUrl;
    const ann = await computer(browser, cloud, { userId: "u-ann", name: "Ann", email: "ann@example.com" }, undo);
    const bob = await computer(browser, cloud, { userId: "u-bob", name: "Bob", email: "bob@example.com" }, undo);

    // Ann makes the team from the workspace sheet, as anyone would, and keeps its recovery code.
    await ann.page.locator(".sui-switcher-btn").first().click();
    await ann.page.locator(".sui-switcher-menu").getByText("New team…", { exact: true }).click();
    const create = ann.page.locator(".ws-sheet");
    await create.getByRole("textbox", { name: "Team name" }).fill("Acme");
    await create.getByRole("button", { name: "Create team" }).click();
    await create.getByText("Acme created · Save the Admin recovery code").waitFor({ timeout: 30_000 });
    assert((await create.locator(".ws-recovery-code code").innerText()).trim().length >= 20, "the sheet shows Ann's recovery code");
    await create.getByText("I've saved the recovery code somewhere safe").click();
    await create.getByRole("button", { name: "Done", exact: true }).click();
    await create.waitFor({ state: "detached" });
    await ann.page.locator(".tree-title").getByText("Acme · Environments").waitFor({ timeout: 30_000 });

    // An environment Bob's role only reads, and Ann's own PostgreSQL connection.
    const env = await ann.host.call("env.save", { env: { name: "staging" } });
    const role = await ann.host.call("team.roles.save", { role: { name: "Dev", export: false, access: { [env.id]: "read" } } });
    const pg = servers.postgres;
    const conn = await ann.host.call("conn.save", {
      conn: { envId: env.id, name: "notes-db", kind: "postgres", host: pg.host, port: pg.port, database: pg.database, readUser: pg.user, writeUser: pg.user, tls: "require", pinnedCert: pg.fingerprint },
      secrets: { readPassword: pg.password, writePassword: pg.password },
    });
    await ann.page.reload();
    await ann.page.locator(`.sui-sidebar [data-conn-id="${conn.id}"] .share-tag`).getByText("Mine").waitFor();

    // Ann invites Bob from the members pane.
    await ann.page.locator(".status-mcp").click();
    await ann.page.getByRole("tab", { name: "Members", exact: true }).click();
    await ann.page.getByRole("button", { name: "Invite member…" }).click();
    const invite = ann.page.getByRole("dialog");
    await invite.getByLabel("Email").fill("bob@example.com");
    await invite.getByRole("button", { name: "Role", exact: true }).click();
    await ann.page.getByRole("option", { name: role.name }).click();
    await invite.getByRole("button", { name: "Send invite" }).click();
    await ann.page.getByText("Invited bob@example.com").waitFor();

    // Bob's banner offers the invitation; he accepts it in the workspace sheet, which shows his code.
    const offer = bob.page.locator(".invite-banner .invite-row", { hasText: "Acme invited you to join" });
    await reloadUntil(bob.page, offer, "Bob's invitation in the banner");
    await offer.getByRole("button", { name: "Review" }).click();
    const joining = bob.page.locator(".ws-sheet");
    await joining.locator(".ws-invite", { hasText: "Acme invited you to join" }).getByRole("button", { name: "Accept", exact: true }).click();
    const shownCode = joining.locator(".ws-pairing-code", { hasText: /^\d{4}$/ });
    await shownCode.waitFor({ timeout: 30_000 });
    const sheetCode = (await shownCode.innerText()).trim();
    await bob.page.keyboard.press("Escape");
    await joining.waitFor({ state: "detached" });
    await ann.page.getByRole("tab", { name: "Team", exact: true }).click();
    await ann.page.getByRole("tab", { name: "Members", exact: true }).click();
    await ann.page.getByText("Accepted, waiting for you to confirm").waitFor({ timeout: 30_000 });
    const number = bob.page.locator(".invite-banner").getByText(/^Your number is \d{4}\./);
    await reloadUntil(bob.page, number, "Bob's 4-digit number");
    const code = /(\d{4})/.exec(await number.innerText())[1];
    assert(code === sheetCode, `the banner's number ${code} is the one the sheet showed, ${sheetCode}`);
    await bob.page.screenshot({ path: join(shots, "team-two-bob-code.png") });

    // Ann types the number Bob reads out; her computer worked out the same one.
    await ann.page.getByRole("button", { name: "Verify code…" }).click();
    const check = ann.page.locator(".member-code-dialog");
    await check.locator("input").first().click();
    await ann.page.keyboard.type(code);
    const add = check.getByRole("button", { name: "Matches, add" });
    assert(await add.isEnabled(), "Ann's computer shows no mismatch for the code on Bob's screen");
    await ann.page.screenshot({ path: join(shots, "team-two-ann-code.png") });
    await add.click();
    await ann.page.getByText("has joined and received the keys").waitFor({ timeout: 30_000 });
    await ann.page.keyboard.press("Escape");

    // Bob's computer takes the team's keys only once he says Ann's accepted his code.
    const waiting = bob.page.locator(".invite-banner .invite-row", { hasText: "Waiting for ann@example.com to verify the code" });
    await reloadUntil(bob.page, waiting, "Bob's invitation waiting for his word");
    await waiting.getByRole("button", { name: "View", exact: true }).click();
    const pairing = bob.page.locator(".ws-sheet");
    await pairing.locator(".ws-invite", { hasText: "Acme invited you to join" }).getByRole("button", { name: "View code" }).click();
    await pairing.getByRole("button", { name: "ann@example.com accepted the code" }).click();
    await pairing.getByText("Joined Acme").waitFor({ timeout: 30_000 });
    await bob.page.screenshot({ path: join(shots, "team-two-bob-joined.png") });
    await pairing.getByRole("button", { name: "Later" }).click();
    await pairing.waitFor({ state: "detached" });

    // Bob sees the team and switches to it.
    await bob.host.call("sync.now").catch(() => undefined);
    await bob.page.reload();
    await bob.page.locator(".sui-switcher-btn").first().click();
    await bob.page.locator(".sui-switcher-menu").getByText("Acme", { exact: true }).click();
    await bob.page.locator(".tree-title").getByText("Acme · Environments").waitFor({ timeout: 30_000 });
    assert((await bob.page.locator(`.sui-sidebar [data-conn-id="${conn.id}"]`).count()) === 0, "Bob has no connection before Ann shares one");
    // Reading the environment is enough to add his own connection, in the welcome as in the tree.
    const welcome = bob.page.locator(".welcome");
    await welcome.getByText("Nobody has shared a connection with you yet. You can add your own too: only you see it until you share it.").waitFor();
    await welcome.getByRole("button", { name: "New connection…" }).click();
    await bob.page.locator(".conn-sheet").waitFor();
    await bob.page.keyboard.press("Escape");
    await bob.page.locator(".conn-sheet").waitFor({ state: "detached" });

    // Ann shares the connection read-only with Bob from the tree.
    let sheet = await openShareSheet(ann.page, conn.id, /^Share…/);
    const bobRow = sheet.locator(".share-member", { hasText: "bob@example.com" });
    await bobRow.getByRole("button").click();
    await ann.page.getByRole("option", { name: "Read-only" }).click();
    await bobRow.getByText("bob@example.com · Dev · Read-only").waitFor();
    await ann.page.screenshot({ path: join(shots, "team-two-share-sheet.png") });
    await sheet.getByRole("button", { name: "Save", exact: true }).click();
    await sheet.waitFor({ state: "detached", timeout: 30_000 });
    await ann.page.locator(`.sui-sidebar [data-conn-id="${conn.id}"] .share-tag`).getByText("1 person").waitFor();

    // Bob's tree gets it, tagged as Ann's; he reads PostgreSQL through it.
    const bobConn = bob.page.locator(`.sui-sidebar [data-conn-id="${conn.id}"]`);
    for (let attempt = 0; attempt < 30 && !(await bobConn.count()); attempt++) {
      await bob.host.call("sync.now").catch(() => undefined);
      await reachesWithin(bobConn, 500);
    }
    await bobConn.locator(".share-tag").getByText("Ann · RO").waitFor();
    await bobConn.click();
    await bob.page.locator(".tab.on .tab-title").getByText("notes-db").waitFor();
    await typeStatement(bob.page, "SELECT body FROM notes ORDER BY id");
    await bob.page.keyboard.press("Control+Enter");
    await bob.page.locator(".res-head").getByText("2 rows").waitFor({ timeout: 30_000 });
    await bob.page.locator(".grid-body .gc", { hasText: /^shared$/ }).waitFor();
    await bob.page.screenshot({ path: join(shots, "team-two-bob-reads.png") });

    // Ann takes it away: new keys, and Bob's tree loses it.
    sheet = await openShareSheet(ann.page, conn.id, /^Share…/);
    await sheet.locator(".share-member", { hasText: "bob@example.com" }).getByRole("button").click();
    await ann.page.getByRole("option", { name: "Not shared" }).click();
    await sheet.getByText("bob@example.com will lose access").waitFor();
    await sheet.getByRole("button", { name: "Save and rotate keys" }).click();
    const result = ann.page.locator(".share-result");
    await result.getByText("Keys rotated").waitFor({ timeout: 30_000 });
    await result.getByText("Change the database passwords of notes-db").waitFor();
    await result.getByRole("button", { name: "Done" }).click();
    for (let attempt = 0; attempt < 30 && (await bobConn.count()); attempt++) {
      await bob.host.call("sync.now").catch(() => undefined);
      await reachesWithin(bobConn, 500, "detached");
    }
    assert((await bobConn.count()) === 0, "Bob's tree no longer has the connection");
    assert(ann.problems.length === 0, ann.problems.join("\n"));
    assert(bob.problems.length === 0, bob.problems.join("\n"));
  } finally {
    for (const step of undo.reverse()) await step();
  }
});
