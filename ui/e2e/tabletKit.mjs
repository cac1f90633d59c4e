// The tablet page in kit mode against the site stand-in, as the tablet app runs it: the app does
// the site's calls and opens the sign-in in its browser, and the site's return comes back to the
// page as the app's deep link. Here the test plays the app: its calls are made from Node, and the
// browser's visit to the sign-in is a plain request whose redirect is the return.

import { assert, dist, openPage, test } from "./lib.mjs";
import { serveDist } from "./server.mjs";
import { startTestServers } from "./testServers.mjs";

/** The built page as a tablet app holds it: it may reach the relay, by HTTP and WebSocket. */
export function tabletPageServer(site) {
  return serveDist(dist, `${site} ${site.replace(/^http/, "ws")}`);
}

/** The kit-mode address of the page on `served` for the relay and site of the stand-in at `site`. */
export const kitAddress = (served, site) =>
  `${served.url}/?remote=kit&relay=${encodeURIComponent(site.replace(/^http/, "ws") + "/v1/remote/")}&site=${encodeURIComponent(site + "/")}&lang=en`;

/**
 * The tablet app around the page: site calls and links through the test. With `native`, the
 * app's key store and screen lock answer through the test too (see tabletKeyStore.mjs), and the
 * test can send the app to the background and back; without, the tablet has neither.
 */
export function tabletApp({ native = false } = {}) {
  const listeners = new Map();
  window.__lanxLink = (links) => (listeners.get("deep-link") ?? []).forEach((handler) => handler(links));
  const plugin = "plugin:solvance-remote|";
  const keyCommands = ["key_status", "ensure_keys", "sign_decision", "authenticate"];
  window.__LANX_SHELL__ = {
    mode: "remote",
    platform: "android",
    invoke: async (command, args) => {
      if (command === "site_post") return window.__lanxSitePost(args);
      if (command === "open_url") return window.__lanxOpenUrl(args.url);
      if (native && command.startsWith(plugin) && keyCommands.includes(command.slice(plugin.length))) {
        const answer = await window.__lanxNative(command.slice(plugin.length), args);
        if (answer.error) throw answer.error;
        return answer.value;
      }
      if (command === `${plugin}key_status`) return { supported: false, platform: "android", keys: null };
      if (command === `${plugin}set_session`) return null;
      throw { code: "unsupported", message: `${command} is not in this test app` };
    },
    listen: (event, handler) => {
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
      return () => {};
    },
  };
  if (!native) return;
  // Leaving the app hides its web view: the page hears it as a change of visibility.
  let away = false;
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (away ? "hidden" : "visible") });
  Object.defineProperty(document, "hidden", { configurable: true, get: () => away });
  window.__lanxAway = (leaving) => {
    away = leaving;
    document.dispatchEvent(new Event("visibilitychange"));
  };
}

/** Plays the tablet app for `page`; with `keyStore`, the app has that key store and screen lock. Answers the addresses it opened. */
export async function playTabletApp(page, site, keyStore = null) {
  await page.exposeFunction("__lanxSitePost", async ({ path, body, bearer }) => {
    const headers = { "content-type": "application/json", ...(bearer ? { authorization: `Bearer ${bearer}` } : {}) };
    const reply = await fetch(`${site}${path}`, { method: "POST", headers, body: JSON.stringify(body) });
    const text = await reply.text();
    return { status: reply.status, body: text ? JSON.parse(text) : null };
  });
  const opened = [];
  await page.exposeFunction("__lanxOpenUrl", async (url) => {
    opened.push(url);
    const visit = await fetch(url, { redirect: "manual" });
    const back = visit.headers.get("location");
    if (back) await page.evaluate((link) => window.__lanxLink([link]), back);
    return null;
  });
  if (keyStore) await page.exposeFunction("__lanxNative", (command, args) => keyStore.answer(command, args));
  await page.addInitScript(tabletApp, { native: keyStore !== null });
  return opened;
}

test("a tablet in kit mode says where its computers come from, signs in to the site, keeps its device keys and signs out again", async ({ browser }) => {
  const servers = await startTestServers({ cloud: true });
  let served = null;
  try {
    const site = servers.cloud.baseUrl;
    const account = await fetch(`${site}/_test/accounts`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ userId: "u-lin", name: "Lin", email: "lin@example.com" }) });
    assert(account.ok, "the site stand-in made the account");
    served = await tabletPageServer(site);
    const { context, page, problems } = await openPage(browser, "about:blank", { width: 1180, height: 820 });
    const opened = await playTabletApp(page, site);
    await page.goto(kitAddress(served, site));

    const card = page.locator(".rm-pairing .rm-card");
    await card.getByText("The list of computers comes from your Solvance account: sign in with the same account Lanternix uses on the computer.").waitFor();
    await card.getByRole("button", { name: "Sign in to Solvance" }).click();
    await card.getByText("lin@example.com").waitFor();
    await card.getByText("No computers found yet. Open Lanternix on your computer and sign in with the same Solvance account; it shows up here.").waitFor();
    const start = new URL(opened[0]);
    assert(start.origin === site && start.pathname === "/api/auth/google/start", `the sign-in opened the site without a doubled slash: ${opened[0]}`);
    const session = await page.evaluate(() => JSON.parse(localStorage.getItem("lanternix.tablet.session")));
    assert(session.email === "lin@example.com" && session.name === "Lin" && session.token, "the tablet keeps the site session");

    // The device keys are made once and kept in the browser database: a reload shows the same digits.
    const foot = card.locator(".rm-foot");
    await foot.getByText(/This tablet's fingerprint: \d{4} \d{4} \d{4}$/).waitFor();
    const fingerprint = await foot.innerText();
    await page.reload();
    await card.getByText("lin@example.com").waitFor();
    await foot.getByText(/This tablet's fingerprint/).waitFor();
    assert((await foot.innerText()) === fingerprint, `the fingerprint stays: ${fingerprint} → ${await foot.innerText()}`);

    await card.getByRole("button", { name: "Sign out of Solvance" }).click();
    await card.getByRole("button", { name: "Sign in to Solvance" }).waitFor();
    assert((await page.evaluate(() => localStorage.getItem("lanternix.tablet.session"))) === null, "signing out forgets the session");
    assert(problems.length === 0, problems.join("\n"));
    await context.close();
  } finally {
    served?.server.close();
    await servers.stop();
  }
});
