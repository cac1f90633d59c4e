// The tablet's sign-in to the vendor's site, which is how it finds the person's computers: a
// browser sign-in with a one-time verifier (so a stolen return address is worth nothing), a
// session token kept on the tablet, and short-lived relay tickets made from it. A ticket is
// reused until a minute before it runs out, or until the relay turns it away; a session the site
// no longer accepts signs the tablet out.

import { CallError } from "../client/errors";
import { b64url } from "../client/remote/bytes";
import { randomBytes, sha256 } from "../client/remote/webcrypto";
import { localized } from "../i18n/lang";

export const SESSION_KEY = "lanternix.tablet.session";
export const RETURN_ADDRESS = "lanternix://auth";
export const SIGN_IN_WAIT_MS = 5 * 60000;
const TICKET_MARGIN_MS = 60000;
const TICKET_FALLBACK_MS = 540000;

export interface SiteSession {
  token: string;
  email: string;
  name: string;
}

export interface SiteReply {
  status: number;
  body: unknown;
}

export interface SitePlace {
  site: string;
  platform: string;
  storage: Pick<Storage, "getItem" | "setItem" | "removeItem">;
  /** A JSON POST to the site, with the session as bearer when given. */
  post(path: string, body: unknown, bearer?: string): Promise<SiteReply>;
  /** Opens the sign-in address where the person can use it (the browser). */
  open(url: string): void;
  /** The iOS sign-in sheet: answers the address the site returned to. */
  authSession?(url: string, scheme: string): Promise<{ url: string }>;
  /** Tells the tablet app the session changed (its notification listener needs it). */
  sessionChanged?(token: string | null): void;
  now?: () => number;
}

interface Pending {
  state: string;
  verifier: string;
  settle(error: CallError | null): void;
}

function readSession(text: string | null): SiteSession | null {
  try {
    const value = text === null ? null : (JSON.parse(text) as Partial<SiteSession> | null);
    return value && typeof value.token === "string" && value.token ? { token: value.token, email: value.email ?? "", name: value.name ?? "" } : null;
  } catch {
    return null;
  }
}

/** The `exp` of a JSON Web Token in milliseconds, or null when it has none. */
export function ticketExpiry(jwt: string): number | null {
  try {
    const part = jwt.split(".")[1].replace(/-/g, "+").replace(/_/g, "/");
    const payload = JSON.parse(atob(part + "=".repeat((4 - (part.length % 4)) % 4))) as { exp?: unknown };
    return typeof payload.exp === "number" ? payload.exp * 1000 : null;
  } catch {
    return null;
  }
}

const cancelled = (message: string) => new CallError("cancelled", message);
const notAccepted = () =>
  new CallError("signed_out", localized("Solvance 网站没有接受这次登录。再试一次。", "The Solvance site did not accept this sign-in. Try again."));
const cameBackEmpty = () =>
  new CallError("signed_out", localized("登录回来时缺了 Lanternix 要的东西。再试一次。", "The sign-in came back without what Lanternix asked for. Try again."));

export class SiteAccount {
  private pending: Pending | null = null;
  private cached: { jwt: string; expiresAt: number } | null = null;
  private readonly now: () => number;

  constructor(private readonly place: SitePlace) {
    this.now = place.now ?? Date.now;
  }

  session(): SiteSession | null {
    return readSession(this.place.storage.getItem(SESSION_KEY));
  }

  // ---- signing in and out ----

  /** Runs one sign-in through the site; resolves once the session is stored. */
  async signIn(): Promise<void> {
    this.pending?.settle(cancelled(localized("登录已取消", "Sign-in was cancelled")));
    const verifier = b64url(randomBytes(48));
    const challenge = b64url(await sha256(new TextEncoder().encode(verifier)));
    const state = b64url(randomBytes(18));
    const query = new URLSearchParams({ app: "lanternix", platform: this.place.platform, return: RETURN_ADDRESS, challenge, app_state: state });
    const url = `${this.place.site}/api/auth/google/start?${query}`;

    const done = new Promise<void>((resolve, reject) => {
      const timer = setTimeout(() => settle(new CallError("timeout", localized("登录超时", "Sign-in timed out"))), SIGN_IN_WAIT_MS);
      const settle = (error: CallError | null) => {
        clearTimeout(timer);
        if (this.pending?.state === state) this.pending = null;
        if (error) reject(error);
        else resolve();
      };
      this.pending = { state, verifier, settle };
    });
    if (this.place.authSession) void this.signInOnSheet(url, state);
    else this.place.open(url);
    return done;
  }

  /** The return of a sign-in (the auth deep link); answers whether it belonged to the one under way. */
  handleReturn(address: string): boolean {
    let url: URL;
    try {
      url = new URL(address);
    } catch {
      return false;
    }
    const pending = this.pending;
    if (!pending || url.searchParams.get("app_state") !== pending.state) return false;
    const code = url.searchParams.get("code");
    if (!code) {
      pending.settle(cancelled(localized("登录已取消", "Sign-in was cancelled")));
      return true;
    }
    void this.exchange(code, pending);
    return true;
  }

  async signOut(): Promise<void> {
    const old = this.session();
    this.forgetSession();
    if (old) await this.place.post("/api/auth/logout", {}, old.token).catch(() => undefined);
  }

  // ---- tickets for the relay ----

  /** A relay ticket, or null when signed out (or when the site no longer takes the session). */
  async ticket(): Promise<string | null> {
    const session = this.session();
    if (!session) return null;
    if (this.cached && this.cached.expiresAt > this.now() + TICKET_MARGIN_MS) return this.cached.jwt;
    let reply: SiteReply;
    try {
      reply = await this.place.post("/api/apps/ticket", { aud: "lanternix" }, session.token);
    } catch (error) {
      throw new CallError("network", error instanceof Error ? error.message : String(error));
    }
    if (reply.status === 401) {
      this.forgetSession();
      return null;
    }
    const jwt = (reply.body as { jwt?: unknown } | null)?.jwt;
    if (reply.status !== 200 || typeof jwt !== "string" || !jwt) throw new CallError("network", `HTTP ${reply.status}`);
    this.cached = { jwt, expiresAt: ticketExpiry(jwt) ?? this.now() + TICKET_FALLBACK_MS };
    return jwt;
  }

  /** The relay turned `jwt` away: the next relay call asks the site again, which signs the tablet out if the site refuses too. */
  refused(jwt: string): void {
    if (this.cached?.jwt === jwt) this.cached = null;
  }

  // ---- inside ----

  private async signInOnSheet(url: string, state: string): Promise<void> {
    let returned: { url: string };
    try {
      returned = await this.place.authSession!(url, "lanternix");
    } catch (error) {
      if ((error as { code?: unknown })?.code === "canceled") this.pending?.settle(cancelled(localized("登录已取消", "Sign-in was cancelled")));
      else this.place.open(url);
      return;
    }
    if (this.pending?.state === state && !this.handleReturn(returned?.url ?? "")) this.pending?.settle(cameBackEmpty());
  }

  private async exchange(code: string, pending: Pending): Promise<void> {
    let reply: SiteReply;
    try {
      reply = await this.place.post("/api/apps/token", { code, verifier: pending.verifier });
    } catch (error) {
      pending.settle(new CallError("network", error instanceof Error ? error.message : String(error)));
      return;
    }
    const body = (reply.body ?? {}) as { token?: unknown; user?: { email?: unknown; name?: unknown } };
    if (reply.status !== 200 || typeof body.token !== "string" || !body.token) {
      pending.settle(notAccepted());
      return;
    }
    const session: SiteSession = { token: body.token, email: String(body.user?.email ?? ""), name: String(body.user?.name ?? "") };
    this.place.storage.setItem(SESSION_KEY, JSON.stringify(session));
    this.cached = null;
    this.place.sessionChanged?.(session.token);
    pending.settle(null);
  }

  private forgetSession(): void {
    this.place.storage.removeItem(SESSION_KEY);
    this.cached = null;
    this.place.sessionChanged?.(null);
  }
}
