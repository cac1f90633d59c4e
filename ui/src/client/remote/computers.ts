// The tablet's computers: the relay's list of the person's computers with their online state, the
// pins of the paired ones (their keys, kept on the tablet), pairing through the relay, and one
// link per paired computer. A link registers this screen with its computer once, so that the
// computer knows the key that signs this screen's decisions.
//
// A pin is the only thing that lets the tablet trust a computer: it is made from the key the
// person confirmed with the six digits, and it goes only when the computer itself says so inside
// the channel keyed to that pin ("revoked"), or when the person forgets it. The relay's plain
// "unpaired" or a turned-away socket proves nothing: the pin stays and the link says the computer
// does not recognise this tablet.

import { CallError } from "../errors";
import { b64url, fromB64url } from "./bytes";
import type { AgreementKey } from "./channel";
import { checkDecision, type DecisionRequest, makeDecision, type Signer, signDecisionWith } from "./decisions";
import { fingerprintDigits, fingerprintText, rawPublicKey } from "./keys";
import { HostLink, type LinkSocket, relayProtocols, relaySocketAddress } from "./link";
import { PairingExchange, pairOnSocket } from "./pairing";
import { connectionLog, pairedScreens, registerPush, registerScreen, removeScreen } from "./screenRoutes";

export const PINS_KEY = "lanternix.remote.pins";
export const PRODUCT = "lanternix";

/** What the tablet keeps of a paired computer. */
export interface Pin {
  pub: string;
  name: string;
  platform: string;
  pairedAt: number;
  registered?: boolean;
}

/** This screen as the computers see it: its id, agreement key and decision signer. */
export interface ScreenIdentity {
  id: string;
  name: string;
  platform: string;
  agreement: AgreementKey;
  signingPublic: Uint8Array;
  sign: Signer;
}

export interface ListedComputer {
  id: string;
  pk: string;
  online: boolean;
  lastSeen: string | null;
  fingerprint: string;
  fingerprintDigits: string;
  paired: boolean;
  keyChanged: boolean;
  name: string;
  platform: string;
  pairing: string | null;
}

export interface PairingEvents {
  onCode(code: string, confirm: () => void): void;
  onAllowed(): void;
  onChange?(change: { state: string; allowed: boolean }): void;
  signal?: AbortSignal;
}

export type LinkEnd = Parameters<NonNullable<HostLink["onclose"]>>[0];

export interface ComputersOptions {
  /** The relay base, http(s) or ws(s), without a trailing slash. */
  relay: string;
  ticket(): Promise<string | null>;
  /** The relay turned this ticket away; the next call needs a fresh one. */
  refused?(ticket: string): void;
  identity(): Promise<ScreenIdentity>;
  storage: Pick<Storage, "getItem" | "setItem">;
  socket(url: string, protocols: string[]): LinkSocket;
  fetch?: typeof fetch;
  /** A link ended (after this list took note of it). */
  onclose?(hostId: string, event: LinkEnd): void;
  /** A computer announced its name. */
  onhost?(hostId: string, host: { name: string; platform: string | null }): void;
  /** The push registration to hand a computer when this screen registers with it; null for none. */
  push?(): Promise<unknown>;
  /** A pin went because the computer removed this screen. */
  onrevoked?(event: { hostId: string; host: Pin; source: "host"; by: string | null; reason: string }): void;
}

// Failures that another attempt at the first link would only repeat.
const FINAL = new Set(["not_paired", "forbidden", "unauthorized", "signed_out", "no_host", "denied", "cancelled"]);
const RETRY_WAITS_MS = [400, 800];

const pause = (ms: number) => new Promise((done) => setTimeout(done, ms));

function readPins(text: string | null): Record<string, Pin> {
  try {
    const value = text ? (JSON.parse(text) as unknown) : null;
    return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, Pin>) : {};
  } catch {
    return {};
  }
}

function listedHosts(body: unknown): { id: string; pk: string; online: boolean; lastSeen: string | null }[] {
  const hosts = (body as { hosts?: unknown } | null)?.hosts;
  if (!Array.isArray(hosts)) throw new CallError("relay", "The relay did not answer.", { status: 502 });
  return hosts
    .filter((h): h is Record<string, unknown> => typeof h === "object" && h !== null && typeof h.id === "string" && typeof h.pk === "string")
    .flatMap((h) => {
      const pk = rawKeyText(h.pk as string);
      return pk ? [{ id: h.id as string, pk, online: h.online === true, lastSeen: typeof h.lastSeen === "string" ? h.lastSeen : null }] : [];
    });
}

// Keys are compared in their raw form, however the relay spelled them.
function rawKeyText(text: string): string | null {
  try {
    return b64url(rawPublicKey(fromB64url(text)));
  } catch {
    return null;
  }
}

export class RemoteComputers {
  private readonly links = new Map<string, HostLink>();
  private readonly pairings = new Map<string, { state: string; cancel: () => void }>();
  private readonly forgetting = new Set<string>();
  private pinUpdates: Promise<unknown> = Promise.resolve();

  constructor(private readonly options: ComputersOptions) {}

  pins(): Record<string, Pin> {
    return readPins(this.options.storage.getItem(PINS_KEY));
  }

  /** The person's computers as the relay lists them, with what this tablet knows of each. */
  async hosts(): Promise<ListedComputer[]> {
    const ticket = await this.signedIn();
    const base = this.options.relay.replace(/^ws/, "http");
    let reply: Response;
    try {
      reply = await (this.options.fetch ?? fetch)(`${base}/me`, { headers: { authorization: `Bearer ${ticket}` } });
    } catch {
      throw new CallError("relay", "The relay did not answer.", { status: 502 });
    }
    if (reply.status === 401) {
      this.turnedAway(ticket);
      throw new CallError("unauthorized", "The relay did not take this sign-in.", { status: 401 });
    }
    if (!reply.ok) throw new CallError("relay", "The relay did not answer.", { status: 502 });
    const listed = listedHosts(await reply.json().catch(() => null));
    const pins = await this.updatePins((pins) => this.followMovedKeys(pins, listed));
    return Promise.all(
      listed.map(async (host) => {
        const pin = pins[host.id];
        const digits = await fingerprintDigits([fromB64url(host.pk)]);
        return {
          ...host,
          fingerprint: fingerprintText(digits),
          fingerprintDigits: digits,
          paired: pin !== undefined,
          keyChanged: pin !== undefined && pin.pub !== host.pk,
          name: pin?.name ?? "",
          platform: pin?.platform ?? "",
          pairing: this.pairings.get(host.id)?.state ?? null,
        };
      }),
    );
  }

  /** The ready link to a paired computer, reused while it lasts. */
  async link(hostId: string): Promise<HostLink> {
    const open = this.links.get(hostId);
    if (open && open.state !== "closed") {
      await open.connect();
      return open;
    }
    const pin = this.pins()[hostId];
    if (!pin) throw new CallError("not_paired", "Pair this screen with that computer first.", { status: 409 });
    const identity = await this.options.identity();
    let offered: string | null = null;
    const link = new HostLink({
      relay: this.options.relay,
      hostId,
      deviceId: identity.id,
      agreement: identity.agreement,
      hostKey: fromB64url(pin.pub),
      ticket: async () => (offered = await this.options.ticket()),
      socket: this.options.socket,
    });
    this.links.set(hostId, link);
    link.onclose = (event) => {
      if (event.code === "unauthorized") this.turnedAway(offered);
      this.linkClosed(hostId, link, identity.id, event);
    };
    link.onhost = (host) => this.hostNamed(hostId, link, host);
    try {
      await link.connect();
    } catch (error) {
      // Removed while the link opened: the caller tells a removal from a failure by this.
      if (link.revokedBy !== null) Object.assign(error as object, { revokedBy: link.revokedBy });
      throw error;
    }
    if (!pin.registered || !pin.name) await this.register(hostId, link, identity).catch(() => undefined);
    return link;
  }

  /** Pairs with a computer: the six digits to compare, the computer's allow and the person's word. */
  async pair(hostId: string, events: PairingEvents): Promise<Pin> {
    this.pairings.get(hostId)?.cancel();
    this.links.get(hostId)?.close();
    const ticket = await this.signedIn();
    const identity = await this.options.identity();
    const cancel = new AbortController();
    events.signal?.addEventListener("abort", () => cancel.abort());
    const record = { state: "connecting", allowed: false, cancel: () => cancel.abort() };
    const change = (next: Partial<{ state: string; allowed: boolean }>) => {
      if ((next.state ?? record.state) === record.state && (next.allowed ?? record.allowed) === record.allowed) return;
      Object.assign(record, next);
      events.onChange?.({ state: record.state, allowed: record.allowed });
    };
    this.pairings.set(hostId, record);
    let matched: () => void = () => undefined;
    const confirmed = new Promise<void>((done) => (matched = done));
    try {
      const socket = this.options.socket(relaySocketAddress(this.options.relay, hostId, identity.id), relayProtocols(ticket));
      socket.binaryType = "arraybuffer";
      const exchange = new PairingExchange(identity.agreement, identity.platform);
      const watch = {
        onCode: (code: string) => {
          change({ state: "code" });
          events.onCode(code, () => {
            change({ state: "confirmed" });
            matched();
          });
        },
        onAllowed: () => {
          change({ allowed: true });
          events.onAllowed();
        },
      };
      const key = await pairOnSocket(socket, exchange, watch, confirmed, cancel.signal);
      const pin: Pin = { pub: b64url(key), name: "", platform: "", pairedAt: Date.now() };
      await this.updatePins((pins) => ({ ...pins, [hostId]: pin }));
      await this.firstLink(hostId);
      change({ state: "done" });
      return this.pins()[hostId] ?? pin;
    } catch (error) {
      if ((error as CallError).code === "unauthorized") this.turnedAway(ticket);
      change({ state: "failed" });
      throw error;
    } finally {
      if (this.pairings.get(hostId) === record) this.pairings.delete(hostId);
    }
  }

  /** A decision signed for one computer with this screen's key. */
  async signDecision(hostId: string, request: DecisionRequest): Promise<string> {
    checkDecision(request);
    const identity = await this.options.identity();
    return signDecisionWith(identity.sign, makeDecision(request, { host: hostId, product: PRODUCT, screen: identity.id }));
  }

  /** Unpairs on the tablet, telling the computer when it can be reached; no revocation is raised. */
  async forget(hostId: string): Promise<void> {
    this.forgetting.add(hostId);
    try {
      if (this.pins()[hostId]) {
        const identity = await this.options.identity();
        await this.link(hostId)
          .then((link) => removeScreen(link, identity.id))
          .catch(() => undefined);
      }
      const link = this.links.get(hostId);
      this.links.delete(hostId);
      link?.close();
      await this.updatePins(({ [hostId]: _, ...rest }) => rest);
    } finally {
      this.forgetting.delete(hostId);
    }
  }

  /** Hands one computer this screen's push registration (null removes it). */
  async registerPush(hostId: string, push: unknown): Promise<void> {
    await registerPush(await this.link(hostId), push);
  }

  /** The screens paired with one computer, as it lists them. */
  async screens(hostId: string): Promise<unknown[]> {
    return pairedScreens(await this.link(hostId));
  }

  /** Removes another screen from one computer, with this screen's signed word for it. */
  async revokeScreen(hostId: string, screenId: string): Promise<void> {
    const decision = await this.signDecision(hostId, { kind: "remote.revoke", id: screenId, decision: "allow" });
    await removeScreen(await this.link(hostId), screenId, decision);
  }

  /** One computer's latest connection log entries, newest first. */
  async connectionLog(hostId: string, limit = 100): Promise<unknown[]> {
    return connectionLog(await this.link(hostId), limit);
  }

  /** Closes every link; pins stay. */
  close(): void {
    const open = [...this.links.values()];
    this.links.clear();
    for (const link of open) link.close();
  }

  private async signedIn(): Promise<string> {
    const ticket = await this.options.ticket();
    if (!ticket) throw new CallError("signed_out", "Sign in to reach your computers.", { status: 401 });
    return ticket;
  }

  private turnedAway(ticket: string | null): void {
    if (ticket) this.options.refused?.(ticket);
  }

  // A computer that came back under a new host id with the same key keeps its pin.
  private followMovedKeys(pins: Record<string, Pin>, listed: { id: string; pk: string }[]): Record<string, Pin> {
    const next = { ...pins };
    for (const [id, pin] of Object.entries(pins)) {
      if (listed.some((host) => host.id === id)) continue;
      const moved = listed.find((host) => host.pk === pin.pub && !next[host.id]);
      if (!moved) continue;
      next[moved.id] = pin;
      delete next[id];
      this.links.get(id)?.close();
      this.links.delete(id);
    }
    return next;
  }

  private async firstLink(hostId: string): Promise<void> {
    for (let attempt = 0; ; attempt += 1) {
      try {
        await this.link(hostId);
        return;
      } catch (error) {
        const failure = error as CallError;
        const answered = typeof (failure.data as { status?: unknown } | undefined)?.status === "number";
        if (answered || FINAL.has(failure.code) || attempt >= RETRY_WAITS_MS.length) throw error;
        await pause(RETRY_WAITS_MS[attempt]);
      }
    }
  }

  private async register(hostId: string, link: HostLink, identity: ScreenIdentity): Promise<void> {
    const push = (await this.options.push?.().catch(() => null)) ?? null;
    const screen = { name: identity.name, platform: identity.platform, signPub: b64url(identity.signingPublic) };
    await registerScreen(link, push === null ? screen : { ...screen, push });
    await this.learn(hostId, link);
  }

  private async learn(hostId: string, link: HostLink): Promise<void> {
    const info = ((await link.info()) ?? {}) as { name?: unknown; platform?: unknown };
    const name = typeof info.name === "string" ? info.name : "";
    const platform = typeof info.platform === "string" ? info.platform : "";
    await this.updatePins((pins) => (pins[hostId] ? { ...pins, [hostId]: { ...pins[hostId], name, platform, registered: true } } : pins));
  }

  private hostNamed(hostId: string, link: HostLink, host: { name: string; platform: string | null }): void {
    const pin = this.pins()[hostId];
    if (pin?.registered && (pin.name !== host.name || (host.platform !== null && pin.platform !== host.platform)))
      void this.learn(hostId, link).catch(() => undefined);
    this.options.onhost?.(hostId, host);
  }

  private linkClosed(hostId: string, link: HostLink, self: string, event: LinkEnd): void {
    if (this.links.get(hostId) === link) this.links.delete(hostId);
    if (event.revoked && event.by !== self) void this.unpin(hostId, event.by, event.reason);
    this.options.onclose?.(hostId, event);
  }

  private async unpin(hostId: string, by: string | null, reason: string): Promise<void> {
    const host = this.pins()[hostId];
    if (!host) return;
    await this.updatePins(({ [hostId]: _, ...rest }) => rest);
    const link = this.links.get(hostId);
    if (link && link.state !== "connecting") {
      this.links.delete(hostId);
      link.close();
    }
    this.options.onrevoked?.({ hostId, host, source: "host", by, reason });
  }

  // Pin updates run one after another, each on what the one before left.
  private updatePins(change: (pins: Record<string, Pin>) => Record<string, Pin>): Promise<Record<string, Pin>> {
    const next = this.pinUpdates.then(() => {
      const pins = change(this.pins());
      this.options.storage.setItem(PINS_KEY, JSON.stringify(pins));
      return pins;
    });
    this.pinUpdates = next.catch(() => undefined);
    return next;
  }
}
