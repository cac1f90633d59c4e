// Pairing on a relay socket: it ends well only once the computer allowed and the person said the
// codes match, in either order, and every other end closes the socket with the pairing's code.
import { describe, expect, it } from "vitest";
import { b64url } from "./bytes";
import { newAgreementKey } from "./channel";
import type { LinkSocket } from "./link";
import { PairingExchange, pairingCommitment, pairOnSocket } from "./pairing";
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

type Step = "ready" | "commit" | "reveal" | "ok" | "denied" | "confirm" | "abort" | "drop" | "tamper";

/** Plays the computer's side: the steps in order, then how the pairing ended. */
async function play(steps: Step[]) {
  const device = await newAgreementKey();
  const host = await newAgreementKey();
  const n = randomBytes(32);
  const socket = new FakeSocket();
  const codes: string[] = [];
  let allowed = 0;
  let confirm: () => void = () => undefined;
  const matched = new Promise<void>((done) => (confirm = done));
  const abort = new AbortController();
  let ended = false;
  const outcome = pairOnSocket(socket, new PairingExchange(device.publicKey, "ios"), { onCode: (code) => codes.push(code), onAllowed: () => allowed++ }, matched, abort.signal).then(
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
    if (step === "ok") socket.relay({ op: "pair-ok" });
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
      [["ready", "commit", "abort"], "cancelled", "Pairing cancelled."],
      [["ready", "drop"], "no_host", "The relay closed the connection."],
    ];
    for (const [steps, code, message] of cases) {
      const { end, socket } = await play(steps);
      if (code === "still pairing") {
        expect(end, steps.join(" ")).toBe("still pairing");
        continue;
      }
      expect(end, steps.join(" ")).toEqual({ code, message });
      if (!steps.includes("drop")) expect(socket.closedWith).toEqual([1000, "pairing ended"]);
    }
  });

  it("does not pair with a computer the relay says is offline", async () => {
    const device = await newAgreementKey();
    const socket = new FakeSocket();
    const outcome = pairOnSocket(socket, new PairingExchange(device.publicKey, "ios"), { onCode: () => undefined, onAllowed: () => undefined }, Promise.resolve());
    socket.relay({ op: "ready", online: false });
    await expect(outcome).rejects.toMatchObject({ code: "host_offline", message: "The computer is offline." });
    expect(socket.sent).toEqual([]);
  });
});
