// Pairing on a relay socket: it ends well only once the computer allowed with its proof and the
// person said the codes match, in either order, and every other end closes the socket with the
// pairing's code. The relay in between may forge any plain message: none of them pairs.
import { describe, expect, it } from "vitest";
import { b64url, fromB64url } from "./bytes";
import { type AgreementKey, newAgreementKey } from "./channel";
import type { LinkSocket } from "./link";
import { PairingExchange, pairingCommitment, pairingProof, pairOnSocket } from "./pairing";
import { randomBytes } from "./webcrypto";

class FakeSocket implements LinkSocket {
  binaryType = "blob";
  readyState = 1;
  sent: Record<string, unknown>[] = [];
  closedWith: [number | undefined, string | undefined] | null = null;
  onopen = null;
  onmessage: LinkSocket["onmessage"] = null;
  onclose: LinkSocket["onclose"] = null;
  onerror: LinkSocket["onerror"] = null;
  send(data: string | Uint8Array) {
    this.sent.push(JSON.parse(String(data)));
  }
  close(code?: number, reason?: string) {
    this.readyState = 3;
    this.closedWith = [code, reason];
  }
  relay(message: Record<string, unknown>) {
    this.onmessage?.({ data: JSON.stringify(message) });
  }
}

const settled = () => new Promise((done) => setTimeout(done, 0));

/** Waits for what a step's hashing leads to, turn by turn of the event loop. */
async function until(seen: () => boolean) {
  while (!seen()) await settled();
}

// "forged": a pair-ok without a proof; "relayOk": one proven with a key the relay holds instead of
// the committed one; "recommit": a second commitment, to a key of the relay's.
type Step = "ready" | "commit" | "reveal" | "ok" | "forged" | "relayOk" | "recommit" | "denied" | "confirm" | "abort" | "drop" | "tamper";

/** Plays the computer's side: the steps in order, then how the pairing ended. */
async function play(steps: Step[]) {
  const device = await newAgreementKey();
  const host = await newAgreementKey();
  const relay = await newAgreementKey();
  const n = randomBytes(32);
  const socket = new FakeSocket();
  const codes: string[] = [];
  let allowed = 0;
  let confirm: () => void = () => undefined;
  const matched = new Promise<void>((done) => (confirm = done));
  const abort = new AbortController();
  let ended = false;
  // The proof `by` makes for the exchange so far (the committed key is the computer's).
  const proof = async (by: AgreementKey) => {
    const m = fromB64url(String(socket.sent[1]?.n ?? ""));
    const transcript = { deviceKey: device.publicKey, hostKey: host.publicKey, m, n, code: codes[0] ?? "" };
    return b64url(await pairingProof(await by.agree(device.publicKey), transcript));
  };
  const outcome = pairOnSocket(socket, new PairingExchange(device, "ios"), { onCode: (code) => codes.push(code), onAllowed: () => allowed++ }, matched, abort.signal).then(
    (key) => ({ key: b64url(key) }),
    (error) => ({ code: error.code as string, message: error.message as string }),
  ).finally(() => (ended = true));
  for (const step of steps) {
    if (step === "ready") socket.relay({ op: "ready", online: true });
    if (step === "ready") await until(() => socket.sent.length === 1 || ended);
    if (step === "commit") socket.relay({ op: "pair-commit", pk: b64url(host.publicKey), commit: b64url(await pairingCommitment(host.publicKey, device.publicKey, n)) });
    if (step === "commit") await until(() => socket.sent.length === 2 || ended);
    if (step === "reveal") socket.relay({ op: "pair-reveal", n: b64url(n) });
    if (step === "reveal") await until(() => codes.length === 1 || ended);
    if (step === "tamper") socket.relay({ op: "pair-reveal", n: b64url(randomBytes(32)) });
    if (step === "tamper") await until(() => ended);
    if (step === "ok") socket.relay({ op: "pair-ok", proof: await proof(host) });
    if (step === "forged") socket.relay({ op: "pair-ok" });
    if (step === "relayOk") socket.relay({ op: "pair-ok", proof: await proof(relay) });
    if (step === "recommit") socket.relay({ op: "pair-commit", pk: b64url(relay.publicKey), commit: b64url(await pairingCommitment(relay.publicKey, device.publicKey, n)) });
    // Checking a proof takes the key agreement's turns.
    if (step === "ok" || step === "forged" || step === "relayOk") await until(() => allowed > 0 || ended);
    if (step === "denied") socket.relay({ op: "pair-denied" });
    if (step === "confirm") confirm();
    if (step === "abort") abort.abort();
    if (step === "drop") socket.onclose?.({ code: 4404, reason: "" });
    await settled();
  }
  const end = await Promise.race([outcome, settled().then(() => "still pairing" as const)]);
  return { end, host: b64url(host.publicKey), socket, codes, allowed };
}

describe("pairing on a relay socket", () => {
  it("answers the computer's key once it allowed and the person confirmed, in either order", async () => {
    for (const order of [
      ["ready", "commit", "reveal", "confirm", "ok"],
      ["ready", "commit", "reveal", "ok", "confirm"],
      ["ready", "commit", "reveal", "ok", "drop", "confirm"],
    ] as Step[][]) {
      const { end, host, socket, codes, allowed } = await play(order);
      expect(end, order.join(" ")).toEqual({ key: host });
      expect(socket.sent.map((m) => m.op)).toEqual(["pair", "pair-nonce"]);
      expect(codes).toHaveLength(1);
      expect(codes[0]).toMatch(/^\d{6}$/);
      expect(allowed).toBe(1);
      if (!order.includes("drop")) expect(socket.closedWith).toEqual([1000, "paired"]);
    }
  });

  it("fails with the pairing's code and closes the socket on every other end", async () => {
    const cases: [Step[], string, string][] = [
      [["ready", "commit", "reveal", "ok"], "still pairing", ""],
      [["ready", "commit", "reveal", "confirm"], "still pairing", ""],
      [["ready", "commit", "tamper", "ok", "confirm"], "commit_mismatch", "The computer could not be verified. Try again."],
      [["ready", "commit", "reveal", "denied"], "denied", "The computer did not allow this screen."],
      [["ready", "commit", "reveal", "confirm", "forged"], "unproven", "The computer's answer did not prove its key: nothing was paired. Try again."],
      [["ready", "commit", "reveal", "confirm", "relayOk"], "unproven", "The computer's answer did not prove its key: nothing was paired. Try again."],
      [["ready", "commit", "ok"], "unproven", "The computer's answer did not prove its key: nothing was paired. Try again."],
      [["ready", "commit", "reveal", "confirm", "recommit", "ok"], "commit_mismatch", "The computer could not be verified. Try again."],
      [["ready", "commit", "abort"], "cancelled", "Pairing cancelled."],
      [["ready", "drop"], "no_host", "The relay closed the connection."],
    ];
    for (const [steps, code, message] of cases) {
      const { end, socket, allowed } = await play(steps);
      if (code === "still pairing") {
        expect(end, steps.join(" ")).toBe("still pairing");
        continue;
      }
      expect(allowed, steps.join(" ")).toBe(0);
      expect(end, steps.join(" ")).toEqual({ code, message });
      if (!steps.includes("drop")) expect(socket.closedWith).toEqual([1000, "pairing ended"]);
    }
  });

  it("does not pair with a computer the relay says is offline", async () => {
    const device = await newAgreementKey();
    const socket = new FakeSocket();
    const outcome = pairOnSocket(socket, new PairingExchange(device, "ios"), { onCode: () => undefined, onAllowed: () => undefined }, Promise.resolve());
    socket.relay({ op: "ready", online: false });
    await expect(outcome).rejects.toMatchObject({ code: "host_offline", message: "The computer is offline." });
    expect(socket.sent).toEqual([]);
  });
});
