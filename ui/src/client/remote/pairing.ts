// The tablet's side of pairing with a computer, through the relay: the computer commits to its
// nonce before it sees ours, reveals it, and both sides show the same six-digit code, which the
// person compares. A relay that swapped a key would make the codes differ.
//
// `PairingExchange` holds the steps and no socket: each relay message goes in, and what to send,
// the code to show or the outcome comes out, so the page's link and the test tablet share it.
// `pairOnSocket` runs it on a relay socket and holds out for the person's word that the codes
// match as well as the computer's.

import { CallError, toCallError } from "../errors";
import { b64url, concatBytes, fromB64url, leadingDigits, sameBytes } from "./bytes";
import { rawPublicKey } from "./keys";
import { closeCodeName, type LinkSocket } from "./link";
import { labelBytes } from "./labels";
import { randomBytes, sha256 } from "./webcrypto";

export const PAIRING_NONCE_BYTES = 32;

/** SHA-256(commitment label ‖ computer key ‖ device key ‖ computer nonce). */
export async function pairingCommitment(hostKey: Uint8Array, deviceKey: Uint8Array, hostNonce: Uint8Array): Promise<Uint8Array> {
  return sha256(concatBytes(labelBytes("commitment"), hostKey, deviceKey, hostNonce));
}

/** SHA-256(code label ‖ device key ‖ computer key ‖ m ‖ n): 4 bytes big-endian, modulo 10^6, six digits. */
export async function pairingCode(deviceKey: Uint8Array, hostKey: Uint8Array, m: Uint8Array, n: Uint8Array): Promise<string> {
  const digest = await sha256(concatBytes(labelBytes("code"), deviceKey, hostKey, m, n));
  return leadingDigits(digest, 4, 6);
}

/** The name a platform's device goes by when it asks to pair. */
export function deviceLabel(platform: string): string {
  const p = platform.toLowerCase();
  if (["mac", "darwin", "macos"].includes(p)) return "Mac";
  if (["windows", "win32"].includes(p)) return "Windows PC";
  if (p === "linux") return "Linux computer";
  if (["ios", "ipados"].includes(p)) return "iPad";
  if (p === "android") return "Android";
  return "A device";
}

export interface PairingStep {
  send?: Record<string, unknown>; // the next message for the relay
  code?: string;                  // the code to show next to the computer's
  allowed?: boolean;              // the computer said "pair-ok"
}

type Message = Record<string, unknown>;

function text(message: Message, key: string): string {
  const value = message[key];
  return typeof value === "string" ? value : "";
}

export class PairingExchange {
  private readonly m = randomBytes(PAIRING_NONCE_BYTES);
  private hostKey: Uint8Array | null = null;
  private commitment: Uint8Array | null = null;

  constructor(private readonly deviceKey: Uint8Array, private readonly platform: string) {}

  /** The opening {"op": "pair", name, platform, pk}. */
  start(): Message {
    return { op: "pair", name: deviceLabel(this.platform), platform: this.platform, pk: b64url(this.deviceKey) };
  }

  /** The computer's key once it committed; null before. */
  computerKey(): Uint8Array | null {
    return this.hostKey;
  }

  /** One relay message; other ops give an empty step. Fails with the pairing's own codes. */
  async receive(message: Message): Promise<PairingStep> {
    switch (message.op) {
      case "ready":
        if (message.online === false) throw new CallError("host_offline", "The computer is offline.");
        return { send: this.start() };
      case "error":
        throw new CallError(text(message, "error") || "error", text(message, "message") || "Relay error");
      case "pair-commit": {
        this.hostKey = rawPublicKey(fromB64url(text(message, "pk")));
        this.commitment = fromB64url(text(message, "commit"));
        return { send: { op: "pair-nonce", n: b64url(this.m) } };
      }
      case "pair-reveal": {
        if (!this.hostKey || !this.commitment) return {};
        const n = fromB64url(text(message, "n"));
        const expected = await pairingCommitment(this.hostKey, this.deviceKey, n);
        if (!sameBytes(expected, this.commitment))
          throw new CallError("commit_mismatch", "The computer could not be verified. Try again.");
        return { code: await pairingCode(this.deviceKey, this.hostKey, this.m, n) };
      }
      case "pair-ok":
        return { allowed: true };
      case "pair-denied":
        throw new CallError("denied", text(message, "reason") || "The computer did not allow this screen.");
      default:
        return {};
    }
  }
}

export interface PairingWatch {
  onCode(code: string): void;
  onAllowed(): void;
}

/** Opens the pairing on `socket`: the computer's key once it allowed and `matched` resolved. The
 * socket is closed either way. */
export function pairOnSocket(socket: LinkSocket, exchange: PairingExchange, watch: PairingWatch, matched: Promise<void>, signal?: AbortSignal): Promise<Uint8Array> {
  return new Promise<Uint8Array>((resolve, reject) => {
    let allowed = false;
    let agreed = false;
    let settled = false;
    const end = (error: CallError | null) => {
      if (settled) return;
      settled = true;
      socket.onmessage = socket.onclose = socket.onerror = null;
      if (socket.readyState <= 1) socket.close(1000, error ? "pairing ended" : "paired");
      const key = exchange.computerKey();
      if (error || !key) reject(error ?? new CallError("handshake", "The computer sent no key."));
      else resolve(key);
    };
    const settleIfDone = () => {
      if (allowed && agreed) end(null);
    };
    matched.then(
      () => ((agreed = true), settleIfDone()),
      (error: unknown) => end(toCallError(error)),
    );
    if (signal?.aborted) return end(new CallError("cancelled", "Pairing cancelled."));
    signal?.addEventListener("abort", () => end(new CallError("cancelled", "Pairing cancelled.")));
    const step = async (message: Message) => {
      const next = await exchange.receive(message);
      if (next.send) socket.send(JSON.stringify(next.send));
      if (next.code) watch.onCode(next.code);
      if (next.allowed) {
        allowed = true;
        watch.onAllowed();
        settleIfDone();
      }
    };
    let steps = Promise.resolve();
    socket.onmessage = (event) => {
      if (typeof event.data !== "string") return;
      const message = JSON.parse(event.data) as Message;
      steps = steps.then(() => step(message)).catch((error: unknown) => end(toCallError(error)));
    };
    // Once the computer allowed, its socket may go: only the person's word is still awaited.
    socket.onerror = () => allowed || end(new CallError("relay_unreachable", "The relay cannot be reached."));
    socket.onclose = (event) => allowed || end(new CallError(closeCodeName(event.code), event.reason || "The relay closed the connection."));
  });
}
