// The tablet's computer list over a stand-in relay answer: who is listed, what the pins say of
// each, a pin following its key to a new host id, the failures of the listing and of signing,
// and the links to a paired computer played by a stand-in computer.
import { describe, expect, it } from "vitest";
import { b64url, fromB64url } from "./bytes";
import { newAgreementKey } from "./channel";
import { type Pin, PINS_KEY, RemoteComputers } from "./computers";
import { newSigningKey, signingKeyText } from "./decisions";
import { fingerprintDigits, importPublicKey } from "./keys";
import { subtle } from "./webcrypto";
import { FakeComputer, type Routes } from "../../testing/fakeComputer";

function memory(pins: Record<string, Pin> = {}) {
  const items = new Map([[PINS_KEY, JSON.stringify(pins)]]);
  return { getItem: (key: string) => items.get(key) ?? null, setItem: (key: string, value: string) => void items.set(key, value) };
}

async function listWith(reply: { status: number; body?: unknown } | "down", pins: Record<string, Pin> = {}, ticket: string | null = "jwt") {
  const storage = memory(pins);
  const asked: { url: string; auth: string | null }[] = [];
  const refused: string[] = [];
  const computers = new RemoteComputers({
    relay: "ws://127.0.0.1:9/v1/remote",
    ticket: async () => ticket,
    refused: (turnedAway) => void refused.push(turnedAway),
    identity: async () => {
      throw new Error("not needed to list");
    },
    storage,
    socket: () => {
      throw new Error("no sockets here");
    },
    fetch: (async (url: string, init: RequestInit) => {
      asked.push({ url, auth: new Headers(init.headers).get("authorization") });
      if (reply === "down") throw new TypeError("fetch failed");
      return new Response(JSON.stringify(reply.body ?? null), { status: reply.status });
    }) as typeof fetch,
  });
  const answer = await computers.hosts().then(
    (hosts) => ({ hosts }),
    (error) => ({ code: error.code, message: error.message, status: error.data?.status }),
  );
  return { answer, asked, refused, pins: computers.pins() };
}

describe("the computer list", () => {
  it("lists the account's computers with their online state, fingerprint and pins", async () => {
    const [a, b] = [await newAgreementKey(), await newAgreementKey()];
    const [pa, pb] = [b64url(a.publicKey), b64url(b.publicKey)];
    const pin = (pub: string): Pin => ({ pub, name: "Studio Mac", platform: "mac", pairedAt: 1, registered: true });
    const digits = await fingerprintDigits([a.publicKey]);
    const cases: { hosts: Record<string, unknown>[]; pins: Record<string, Pin>; want: object[]; after: string[] }[] = [
      // unpaired, online
      { hosts: [{ id: "h1", pk: pa, online: true }], pins: {}, want: [{ id: "h1", online: true, paired: false, keyChanged: false, name: "" }], after: [] },
      // paired under the same key
      { hosts: [{ id: "h1", pk: pa, online: false, lastSeen: "2026-12-17T10:00:00Z" }], pins: { h1: pin(pa) }, want: [{ id: "h1", online: false, paired: true, keyChanged: false, name: "Studio Mac", lastSeen: "2026-12-17T10:00:00Z" }], after: ["h1"] },
      // the pinned computer's key changed
      { hosts: [{ id: "h1", pk: pb, online: true }], pins: { h1: pin(pa) }, want: [{ id: "h1", paired: true, keyChanged: true }], after: ["h1"] },
      // the computer came back under a new id with the same key: the pin follows it
      { hosts: [{ id: "h2", pk: pa, online: true }], pins: { h1: pin(pa) }, want: [{ id: "h2", paired: true, keyChanged: false, name: "Studio Mac" }], after: ["h2"] },
      // an entry without a usable key is left out
      { hosts: [{ id: "h1", pk: "nope", online: true }, { id: "h3" }], pins: {}, want: [], after: [] },
    ];
    for (const { hosts, pins, want, after } of cases) {
      const { answer, asked, pins: kept } = await listWith({ status: 200, body: { hosts } }, pins);
      expect(asked).toEqual([{ url: "http://127.0.0.1:9/v1/remote/me", auth: "Bearer jwt" }]);
      expect((answer as { hosts: unknown[] }).hosts).toMatchObject(want);
      expect(Object.keys(kept)).toEqual(after);
    }
    const { answer } = await listWith({ status: 200, body: { hosts: [{ id: "h1", pk: pa, online: true }] } });
    expect((answer as { hosts: { fingerprintDigits: string; lastSeen: null }[] }).hosts[0]).toMatchObject({ fingerprintDigits: digits, lastSeen: null, pairing: null });
  });

  it("fails signed out, unauthorized (telling whose ticket was turned away), or when the relay does not answer", async () => {
    const cases: [Parameters<typeof listWith>[0], string | null, object, string[]][] = [
      [{ status: 200, body: { hosts: [] } }, null, { code: "signed_out", message: "Sign in to reach your computers.", status: 401 }, []],
      [{ status: 401, body: { error: "unauthorized" } }, "jwt", { code: "unauthorized", status: 401 }, ["jwt"]],
      [{ status: 500 }, "jwt", { code: "relay", message: "The relay did not answer.", status: 502 }, []],
      [{ status: 200, body: { nothing: true } }, "jwt", { code: "relay", status: 502 }, []],
      ["down", "jwt", { code: "relay", message: "The relay did not answer.", status: 502 }, []],
    ];
    for (const [reply, ticket, want, turnedAway] of cases) {
      const { answer, asked, refused } = await listWith(reply, {}, ticket);
      expect(answer).toMatchObject(want);
      expect(asked).toHaveLength(ticket ? 1 : 0);
      expect(refused).toEqual(turnedAway);
    }
  });
});

describe("decisions signed for a computer", () => {
  async function signer() {
    const key = await newSigningKey();
    const computers = new RemoteComputers({
      relay: "ws://127.0.0.1:9/v1/remote",
      ticket: async () => "jwt",
      identity: async () => ({
        id: "kTABLET",
        name: "iPad",
        platform: "ios",
        agreement: await newAgreementKey(),
        signingPublic: fromB64url(await signingKeyText(key.publicKey)),
        sign: async (bytes) => new Uint8Array(await subtle().sign({ name: "ECDSA", hash: "SHA-256" }, key.privateKey, bytes as BufferSource)),
      }),
      storage: memory(),
      socket: () => {
        throw new Error("no sockets here");
      },
    });
    return { computers, key };
  }

  it("name the computer and this screen and verify with the screen's key", async () => {
    const { computers, key } = await signer();
    const token = await computers.signDecision("h1", { kind: "lanternix.approval", id: "ap1", decision: "allow", extra: { env: "prod" } });
    const [payload, signature] = token.slice(token.indexOf(".") + 1).split(".");
    const decision = JSON.parse(new TextDecoder().decode(fromB64url(payload)));
    expect(decision).toMatchObject({ v: 1, product: "lanternix", host: "h1", screen: "kTABLET", kind: "lanternix.approval", id: "ap1", decision: "allow", extra: { env: "prod" } });
    expect(Object.keys(decision)).toEqual(["v", "product", "host", "screen", "kind", "id", "decision", "issuedAt", "expiresAt", "nonce", "extra"]);
    const verifier = await importPublicKey(fromB64url(await signingKeyText(key.publicKey)), "ECDSA");
    const signed = new TextEncoder().encode(token.slice(0, token.lastIndexOf(".")));
    expect(await subtle().verify({ name: "ECDSA", hash: "SHA-256" }, verifier, fromB64url(signature) as BufferSource, signed)).toBe(true);
  });

  it("refuses a malformed decision before anything is signed", async () => {
    const { computers } = await signer();
    const cases: [{ kind: string; id: string; decision: string }, string][] = [
      [{ kind: "Lanternix.approval", id: "ap1", decision: "allow" }, "bad kind"],
      [{ kind: "x".repeat(65), id: "ap1", decision: "allow" }, "bad kind"],
      [{ kind: "lanternix.approval", id: "a".repeat(201), decision: "allow" }, "bad id"],
      [{ kind: "lanternix.approval", id: "", decision: "allow" }, "bad id"],
      [{ kind: "lanternix.approval", id: "ap1", decision: "" }, "bad decision"],
    ];
    for (const [request, message] of cases) await expect(computers.signDecision("h1", request)).rejects.toMatchObject({ code: "malformed", message });
  });
});

describe("links to a paired computer", () => {
  async function pairedWith(routes: Routes = () => ({ status: 200, body: {} }), push: unknown = null) {
    const computer = await FakeComputer.start(routes);
    const key = await newSigningKey();
    const agreement = await newAgreementKey();
    computer.tablets.set("kTABLET", agreement.publicKey);
    const storage = memory({ h1: { pub: computer.publicKeyText, name: "Studio Mac", platform: "mac", pairedAt: 1, registered: true } });
    const revoked: { hostId: string; source: string }[] = [];
    const refused: string[] = [];
    let sawEnd: (code: string) => void = () => undefined;
    const ended = new Promise<string>((done) => (sawEnd = done));
    let tickets = 0;
    const computers = new RemoteComputers({
      relay: "ws://127.0.0.1:9/v1/remote",
      ticket: async () => `jwt-${++tickets}`,
      refused: (ticket) => void refused.push(ticket),
      onclose: (_hostId, event) => sawEnd(event.code),
      identity: async () => ({
        id: "kTABLET",
        name: "iPad",
        platform: "ios",
        agreement,
        signingPublic: fromB64url(await signingKeyText(key.publicKey)),
        sign: async (bytes) => new Uint8Array(await subtle().sign({ name: "ECDSA", hash: "SHA-256" }, key.privateKey, bytes as BufferSource)),
      }),
      storage,
      socket: computer.socket,
      push: async () => push,
      onrevoked: (event) => void revoked.push({ hostId: event.hostId, source: event.source }),
    });
    return { computer, computers, storage, revoked, refused, ended };
  }

  it.each([
    [4401, "unauthorized", ["jwt-1"]],
    [4404, "no_host", []],
    [4000, "relay_closed", []],
  ])("a link the relay closes with %i ends %s and tells which ticket it turned away: %j", async (code, end, turnedAway) => {
    const { computer, computers, refused, ended } = await pairedWith();
    await computers.link("h1");
    computer.sockets[0].drop(code, "closed by the relay");
    expect(await ended).toBe(end);
    expect(refused).toEqual(turnedAway);
    computers.close();
  });

  it("keeps the pin when the relay turns a ready link away or says the computer does not know this tablet", async () => {
    const { computer, computers, revoked, ended } = await pairedWith();
    await computers.link("h1");
    computer.knowsTablet = false;
    computer.sockets[0].drop(4403, "This screen may not connect.");
    expect(await ended).toBe("forbidden");
    await expect(computers.link("h1")).rejects.toMatchObject({ code: "not_paired", message: "The computer does not recognise this tablet." });
    expect([revoked, Object.keys(computers.pins()), computer.sockets.length]).toEqual([[], ["h1"], 2]);
    computer.knowsTablet = true;
    expect(await computers.link("h1")).toBeDefined();
    computers.close();
  });

  it("asks the computer for its screens, its log, a push registration and another screen's removal", async () => {
    const { computer, computers } = await pairedWith(({ method, path }) =>
      method === "GET" && path === "/_remote/screens"
        ? { status: 200, body: { screens: [{ id: "kOTHER", name: "Pixel" }] } }
        : method === "GET" && path.startsWith("/_remote/log")
          ? { status: 200, body: { entries: [{ id: "e1", kind: "channel", screenName: "iPad", outcome: "" }] } }
          : { status: 200, body: { ok: true } },
    );
    expect(await computers.screens("h1")).toEqual([{ id: "kOTHER", name: "Pixel" }]);
    expect(await computers.connectionLog("h1", 50)).toEqual([{ id: "e1", kind: "channel", screenName: "iPad", outcome: "" }]);
    await computers.registerPush("h1", { platform: "relay" });
    await computers.revokeScreen("h1", "kOTHER");
    const asked = computer.asked.map(({ method, path }) => `${method} ${path}`);
    expect(asked).toEqual(["GET /_remote/screens", "GET /_remote/log?limit=50", "PUT /_remote/screen", "DELETE /_remote/screens/kOTHER"]);
    expect(computer.asked[2].body).toEqual({ push: { platform: "relay" } });
    const token = String((computer.asked[3].body as { decision: string }).decision);
    const payload = JSON.parse(new TextDecoder().decode(fromB64url(token.slice(token.indexOf(".") + 1).split(".")[0])));
    expect(payload).toMatchObject({ kind: "remote.revoke", id: "kOTHER", decision: "allow", host: "h1", screen: "kTABLET" });
    computers.close();
  });

  it("registers with a computer it has not registered with yet, push registration included", async () => {
    const { computer, computers, storage } = await pairedWith(
      ({ path }) => (path === "/_remote/info" ? { status: 200, body: { name: "Studio Mac", platform: "mac" } } : { status: 200, body: {} }),
      { platform: "relay" },
    );
    storage.setItem(PINS_KEY, JSON.stringify({ h1: { pub: computer.publicKeyText, name: "", platform: "", pairedAt: 1 } }));
    await computers.link("h1");
    expect(computer.asked[0]).toMatchObject({ method: "PUT", path: "/_remote/screen", body: { name: "iPad", platform: "ios", push: { platform: "relay" } } });
    expect(computers.pins().h1).toMatchObject({ name: "Studio Mac", platform: "mac", registered: true });
    computers.close();
  });
});
