// The tablet's site sign-in and its relay tickets, against a fake site on a fake clock.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { b64url } from "../client/remote/bytes";
import { setLanguage } from "../i18n/lang";
import { SESSION_KEY, SiteAccount, type SiteReply } from "./siteAccount";

const SITE = "http://127.0.0.1:9";

/** A JSON Web Token whose payload is `payload` (the signature is not read on the tablet). */
const jwtOf = (payload: object) => `h.${b64url(new TextEncoder().encode(JSON.stringify(payload)))}.s`;

function fakeSite(replies: Record<string, (body: unknown, bearer?: string) => SiteReply> = {}) {
  const items = new Map<string, string>();
  const storage = { getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v), removeItem: (k: string) => void items.delete(k) };
  const calls: { path: string; body: unknown; bearer?: string }[] = [];
  const opened: string[] = [];
  const sessions: (string | null)[] = [];
  const account = new SiteAccount({
    site: SITE,
    platform: "android",
    storage,
    post: async (path, body, bearer) => {
      calls.push({ path, body, bearer });
      const reply = replies[path];
      if (!reply) throw new Error("unreachable");
      return reply(body, bearer);
    },
    open: (url) => void opened.push(url),
    sessionChanged: (token) => void sessions.push(token),
  });
  return { account, items, calls, opened, sessions };
}

const TOKEN_OK = () => ({ status: 200, body: { token: "tok-1", user: { email: "ann@example.com", name: "Ann" } } });

function signedIn(replies: Record<string, (body: unknown, bearer?: string) => SiteReply>) {
  const site = fakeSite(replies);
  site.items.set(SESSION_KEY, JSON.stringify({ token: "tok-1", email: "ann@example.com", name: "Ann" }));
  return site;
}

/** The return address the site would send the browser back to for the sign-in just opened. */
function returnFor(opened: string, extra: Record<string, string>): string {
  const state = new URL(opened).searchParams.get("app_state")!;
  return `lanternix://auth?${new URLSearchParams({ ...extra, app_state: state })}`;
}

beforeEach(() => {
  vi.useFakeTimers();
  setLanguage("en");
});
afterEach(() => vi.useRealTimers());

describe("signing in", () => {
  it("opens the site with a challenge of its verifier and keeps the session the token answer gives", async () => {
    const site = fakeSite({ "/api/apps/token": TOKEN_OK });
    const done = site.account.signIn();
    await vi.waitFor(() => expect(site.opened).toHaveLength(1));
    const query = new URL(site.opened[0]).searchParams;
    expect(site.opened[0].startsWith(`${SITE}/api/auth/google/start?`)).toBe(true);
    expect(Object.fromEntries(query)).toMatchObject({ app: "lanternix", platform: "android", return: "lanternix://auth" });

    expect(site.account.handleReturn(`lanternix://auth?code=c1&app_state=someone-else`)).toBe(false);
    expect(site.account.handleReturn(returnFor(site.opened[0], { code: "c1" }))).toBe(true);
    await done;

    const { verifier } = site.calls[0].body as { verifier: string };
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier)));
    expect(query.get("challenge")).toBe(b64url(digest));
    expect(site.calls[0]).toMatchObject({ path: "/api/apps/token", body: { code: "c1" } });
    expect(site.account.session()).toEqual({ token: "tok-1", email: "ann@example.com", name: "Ann" });
    expect(site.sessions).toEqual(["tok-1"]);
  });

  it.each([
    ["a return without a code", {}, { status: 200, body: {} }, { code: "cancelled", message: "Sign-in was cancelled" }],
    ["a token answer that is not 200", { code: "c1" }, { status: 400, body: { error: "invalid_grant" } }, { code: "signed_out" }],
    ["a token answer without a token", { code: "c1" }, { status: 200, body: { user: {} } }, { code: "signed_out" }],
  ])("fails on %s", async (_what, extra, tokenReply, failure) => {
    const site = fakeSite({ "/api/apps/token": () => tokenReply });
    const done = site.account.signIn();
    await vi.waitFor(() => expect(site.opened).toHaveLength(1));
    site.account.handleReturn(returnFor(site.opened[0], extra));
    await expect(done).rejects.toMatchObject(failure);
    expect(site.items.has(SESSION_KEY)).toBe(false);
  });

  it("gives up after five minutes without a return", async () => {
    vi.useRealTimers();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const site = fakeSite();
    const done = site.account.signIn();
    let settled = false;
    done.catch(() => (settled = true));
    const failed = expect(done).rejects.toMatchObject({ code: "timeout", message: "Sign-in timed out" });
    // The wait starts once the site is open; the page's hashing finishes on the real event loop.
    const turn = () => new Promise<void>((next) => (globalThis as unknown as { setImmediate(run: () => void): void }).setImmediate(next));
    while (site.opened.length === 0) await turn();
    await vi.advanceTimersByTimeAsync(5 * 60000 - 1);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await failed;
  });

  it("signs out: the session goes and the site hears of it with the old token", async () => {
    const site = signedIn({ "/api/auth/logout": () => ({ status: 200, body: {} }) });
    await site.account.signOut();
    expect(site.account.session()).toBeNull();
    expect(site.calls).toEqual([{ path: "/api/auth/logout", body: {}, bearer: "tok-1" }]);
    expect(site.sessions).toEqual([null]);
  });
});

describe("relay tickets", () => {
  it.each([
    ["expires in 50 s: made again", 50, 2],
    ["expires in 5 minutes: reused", 300, 1],
  ])("a ticket that %s", async (_what, seconds, made) => {
    const site = signedIn({ "/api/apps/ticket": () => ({ status: 200, body: { jwt: jwtOf({ exp: Math.floor(Date.now() / 1000) + seconds }) } }) });
    await site.account.ticket();
    await site.account.ticket();
    expect(site.calls.filter((c) => c.path === "/api/apps/ticket")).toHaveLength(made);
    expect(site.calls[0]).toMatchObject({ body: { aud: "lanternix" }, bearer: "tok-1" });
  });

  it("keeps a ticket without an expiry for 9 minutes, refreshed a minute before", async () => {
    let n = 0;
    const site = signedIn({ "/api/apps/ticket": () => ({ status: 200, body: { jwt: `plain-${++n}` } }) });
    expect(await site.account.ticket()).toBe("plain-1");
    vi.advanceTimersByTime(479000);
    expect(await site.account.ticket()).toBe("plain-1");
    vi.advanceTimersByTime(1000);
    expect(await site.account.ticket()).toBe("plain-2");
  });

  it("asks for a fresh ticket once the relay turned the cached one away, and keeps it for an older one", async () => {
    let n = 0;
    const site = signedIn({ "/api/apps/ticket": () => ({ status: 200, body: { jwt: jwtOf({ n: ++n, exp: Math.floor(Date.now() / 1000) + 600 }) } }) });
    const first = await site.account.ticket();
    site.account.refused(first!);
    const second = await site.account.ticket();
    site.account.refused(first!);
    expect([second !== first, await site.account.ticket()]).toEqual([true, second]);
    expect(site.calls.filter((c) => c.path === "/api/apps/ticket")).toHaveLength(2);
    expect(site.account.session()).not.toBeNull();
  });

  it.each([
    ["signed out", null, null, null],
    ["a 401: the tablet is signed out", { status: 401, body: {} }, null, "gone"],
    ["a 500", { status: 500, body: {} }, "network", "kept"],
    ["an answer without a ticket", { status: 200, body: {} }, "network", "kept"],
  ] as const)("answers %s", async (_what, reply, failure, session) => {
    const replies = { "/api/apps/ticket": () => reply! };
    const site = session === null ? fakeSite(replies) : signedIn(replies);
    if (failure) await expect(site.account.ticket()).rejects.toMatchObject({ code: failure });
    else expect(await site.account.ticket()).toBeNull();
    if (session === "gone") expect(site.account.session()).toBeNull();
    if (session === "kept") expect(site.account.session()).not.toBeNull();
  });
});
