// A tablet whose app has a key store, a screen lock and an approval listener without a push
// service, paired with a real core through the relay stand-in, in one browser session: opening
// the app and pairing ask the lock, and the computer keeps the tablet's registration for pushes
// through the relay while the app's listener starts for it; an outside write's approval and a
// connection's share each ask the lock before the device key signs, a lock turned away sends
// nothing, and the core takes the signed answers (and refuses a share signed with a key it never
// saw). A relay that closes the tablet's socket with 4401 and refuses its ticket from then on
// leaves the tablet asking for a sign-in, until Connect takes a fresh ticket. Away four minutes
// the page comes back unlocked, away five it shows the lock screen (the page's clock jumps;
// nothing waits for real minutes).

import { join } from "node:path";
import { post } from "./computers.mjs";
import { saveConnection } from "./coreWithPostgres.mjs";
import { assert, shots, test } from "./lib.mjs";
import { openTablet, outsideClient, pairTablet, startComputer } from "./pairedTablet.mjs";
import { dialogAfterCall } from "./settingsApprovals.mjs";
import { ApprovalListener } from "./tabletKit.mjs";
import { TabletKeyStore } from "./tabletKeyStore.mjs";

/** Longer than the lock's quiet time after a prompt, in which leaving the app does not count. */
const PAST_QUIET = 2500;

/** The last two commands the key store heard: the lock asked for `reason`, then the signature. */
function lockThenSignature(keys, reason) {
  const heard = keys.log.slice(-2).map((entry) => `${entry.command}: ${entry.reason}`);
  const wanted = [`authenticate: ${reason}`, "sign_decision: Sign your answer on the computer"];
  assert(JSON.stringify(heard) === JSON.stringify(wanted), `the lock comes before the signature: ${heard}`);
}

test("a tablet with a screen lock registers for pushes through the relay, asks the lock before signing an approval or a share that the real core takes, asks for a sign-in after a relay close 4401 until a fresh ticket connects, and locks after five minutes away but not four", async ({ browser }) => {
  const undo = [];
  try {
    const { servers, site, desk } = await startComputer(browser, undo, ["CREATE TABLE notes (id int PRIMARY KEY, body text)", "INSERT INTO notes VALUES (1, 'before')"]);
    const client = await outsideClient(desk);
    // A team of Lin's own with a connection only Lin has, for the tablet to share.
    await desk.host.call("ws.createTeam", { name: "Acme", fromPersonal: false, newTeam: true });
    const staging = await desk.host.call("env.save", { env: { name: "staging" } });
    const teamConn = await saveConnection(desk.host, staging.id, "team-db", "postgres", servers.postgres, true);
    const shared = async () => (await desk.host.call("conn.shareInfo", { id: teamConn.id })).all;

    const keys = new TabletKeyStore();
    const listener = new ApprovalListener();
    const tablet = await openTablet(browser, site, undo, { keyStore: keys, listener, beforeOpen: (page) => page.clock.install() });
    const { page } = tablet;
    await pairTablet(page, desk, "tablet-lock-code.png");
    const connRow = page.locator(`.sui-sidebar [data-conn-id="${teamConn.id}"]`);
    await connRow.waitFor({ timeout: 30_000 });
    assert(JSON.stringify(keys.asks()) === JSON.stringify(["Unlock Lanternix", "Pair this tablet with a computer"]), `opening and pairing ask the lock: ${keys.asks()}`);

    // Without a push token the computer is told to reach the tablet through the relay, where the
    // app's listener waits for this computer.
    const listening = await listener.first("notify_start");
    const { hostId, screens } = await desk.host.call("tablets.status");
    assert(screens.length === 1 && screens[0].push === "relay", `the computer keeps a push through the relay: ${JSON.stringify(screens)}`);
    assert(
      JSON.stringify(listening.hosts) === JSON.stringify([hostId]) && listening.deviceId === screens[0].id && listening.relay === `${site.replace(/^http/, "ws")}/v1/remote`,
      `the listener listens for this computer as this tablet: ${JSON.stringify(listening)}`,
    );

    // An outside write waits; a lock turned away signs and sends nothing, a lock passed signs.
    const statement = "UPDATE notes SET body = 'signed after the lock' WHERE id = 1";
    const write = client.write(statement);
    const asking = page.locator(".approval-dialog");
    await asking.getByText(statement).waitFor(dialogAfterCall);
    const allow = asking.getByRole("button", { name: "Allow once" });
    keys.refuseNext("canceled");
    await allow.click();
    await keys.heard("authenticate", 3);
    await asking.locator("button:enabled", { hasText: "Allow once" }).waitFor();
    const pending = await desk.host.call("approval.pending");
    assert(pending.length === 1 && !keys.log.some((entry) => entry.command === "sign_decision"), "a lock turned away leaves the write waiting, unsigned");
    await allow.click();
    const written = await write;
    assert(written.ok && !written.call?.isError, `the write allowed on the tablet succeeds: ${JSON.stringify(written).slice(0, 400)}`);
    lockThenSignature(keys, "Sign your answer on the computer");
    assert((await client.read("SELECT body FROM notes WHERE id = 1")).includes("signed after the lock"), "the row holds the write");

    // Sharing the team's connection with everyone, read-only: the lock first, then the signature.
    await connRow.click({ button: "right" });
    await page.getByRole("menuitem", { name: /^Share…/ }).click();
    const sheet = page.locator(".share-sheet");
    await sheet.locator('.share-all [role=radio][data-value="read"]').click();
    const save = sheet.getByRole("button", { name: "Save", exact: true });
    keys.refuseNext("canceled");
    await save.click();
    await keys.heard("authenticate", 5);
    await sheet.locator("button:enabled", { hasText: "Save" }).waitFor();
    assert((await shared()) === null && keys.asks().at(-1) === "Share team-db", "a share whose lock was turned away is not sent");
    keys.forgeNextSignature();
    await save.click();
    await sheet.getByText("The tablet's signature didn't verify: nothing was shared").waitFor({ timeout: 20_000 });
    assert((await shared()) === null, "the core refuses a share signed with a key it never saw");
    await save.click();
    await sheet.waitFor({ state: "detached", timeout: 20_000 });
    assert((await shared()) === "read", "the core takes the share signed on the tablet");
    lockThenSignature(keys, "Share team-db");
    await connRow.locator(".share-tag").getByText("Everyone").waitFor();

    // Away four minutes: a cover hides the page meanwhile, and it comes back without the lock.
    const away = (leaving) => page.evaluate((value) => window.__lanxAway(value), leaving);
    const cover = page.locator(".rm-cover");
    const lock = page.locator(".rm-lock");
    await page.clock.fastForward(PAST_QUIET);
    await away(true);
    await cover.waitFor();
    await page.clock.fastForward("04:00");
    const asked = keys.asks().length;
    await away(false);
    await cover.waitFor({ state: "detached" });
    assert((await lock.count()) === 0 && keys.asks().length === asked, "four minutes away do not lock");

    // Away five minutes: locked; a locked-out screen lock keeps the lock screen with its words.
    await away(true);
    await cover.waitFor();
    await page.clock.fastForward("05:00");
    keys.refuseNext("lockout");
    await away(false);
    await lock.getByText("Lanternix is locked").waitFor();
    await lock.getByText("Unlock with your fingerprint or face.").waitFor();
    await lock.getByText("Too many attempts. Unlock the tablet with its screen lock, then try again.").waitFor();
    await page.screenshot({ path: join(shots, "tablet-lock-screen.png") });
    await lock.getByRole("button", { name: "Unlock" }).click();
    await lock.waitFor({ state: "detached" });
    assert(JSON.stringify(keys.asks().slice(asked)) === JSON.stringify(["Unlock Lanternix", "Unlock Lanternix"]), `five minutes away ask to unlock: ${keys.asks()}`);

    // The relay no longer honours the tablet's ticket: the tablet asks for a sign-in, and Connect
    // takes a fresh ticket rather than the one the relay turned away. Last, because the reconnect
    // reloads the app: a jump of the page's clock would time out the requests still under way. The
    // page's clock is now ahead of the site's, so each ticket looks close to its end and Connect may
    // take more than one.
    const tickets = () => tablet.posted.filter((path) => path === "/api/apps/ticket").length;
    const ticketsBefore = tickets();
    await post(`${site}/_test/relay/close-tablets`, { code: 4401, reason: "ticket expired" });
    await page.locator(".rm-pairing").getByText("Sign in to your Solvance account first.").waitFor({ timeout: 20_000 });
    await page.screenshot({ path: join(shots, "tablet-relay-4401.png") });
    await page.locator(".rm-host").getByRole("button", { name: "Connect" }).click();
    await connRow.waitFor({ timeout: 30_000 });
    assert(tickets() > ticketsBefore, `a fresh ticket after the 4401: ${ticketsBefore} → ${tickets()}`);

    assert(tablet.problems.length === 0, tablet.problems.join("\n"));
    assert(desk.problems.length === 0, desk.problems.join("\n"));
  } finally {
    for (const step of undo.reverse()) await step();
  }
});
