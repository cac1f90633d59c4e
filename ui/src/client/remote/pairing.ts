// The tablet's side of pairing with a computer, through the relay: the computer commits to its
// nonce before it sees ours, reveals it, and both sides show the same six-digit code, which the
// person compares. A relay that swapped a key would make the codes differ.
//
// The relay carries every step in plain text, so nothing it says completes a pairing by itself:
// one commitment per pairing (a second one ends it), and the computer's "pair-ok" counts only with
// the proof that the holder of the committed key made it for this very exchange (both keys, both
// nonces, the code). The person's comparison is what ties that key to the computer they look at.
//
// `PairingExchange` holds the steps and no socket: each relay message goes in, and what to send,
// the code to show or the outcome comes out, so the page's link and the test tablet share it.
// `pairOnSocket` runs it on a relay socket and holds out for the person's word that the codes
// match as well as the computer's.

import { CallError, toCallError } from "../errors";
import { b64url, concatBytes, fromB64url, leadingDigits, sameBytes } from "./bytes";
import type { AgreementKey } from "./channel";
import { rawPublicKey } from "./keys";
import { closeCodeName, type LinkSocket } from "./link";
import { labelBytes } from "./labels";
import { randomBytes, sha256, subtle } from "./webcrypto";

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

/** What one pairing agreed on once the code is shown. */
export interface PairingTranscript {
  deviceKey: Uint8Array;
  hostKey: Uint8Array;
  m: Uint8Array; // the tablet's nonce
  n: Uint8Array; // the computer's nonce
  code: string;
}

/** HKDF-SHA-256 of the shared secret, salted with SHA-256(pair-ok label ‖ device key ‖ computer key ‖ m ‖ n ‖ code),
 * the label as info: what the computer's "pair-ok" must carry. */
export async function pairingProof(secret: Uint8Array, t: PairingTranscript): Promise<Uint8Array> {
  const label = labelBytes("pairOk");
  const salt = await sha256(concatBytes(label, t.deviceKey, t.hostKey, t.m, t.n, new TextEncoder().encode(t.code)));
  const base = await subtle().importKey("raw", secret as BufferSource, "HKDF", false, ["deriveBits"]);
  return new Uint8Array(await subtle().deriveBits({ name: "HKDF", hash: "SHA-256", salt: salt as BufferSource, info: label as BufferSource }, base, 256));
}

const unverified = () => new CallError("commit_mismatch", "The computer could not be verified. Try again.");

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
  allowed?: boolean;              // the computer said "pair-ok" and proved it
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
  private transcript: PairingTranscript | null = null;

  constructor(private readonly agreement: AgreementKey, private readonly platform: string) {}

  /** The opening {"op": "pair", name, platform, pk}. */
  start(): Message {
    return { op: "pair", name: deviceLabel(this.platform), platform: this.platform, pk: b64url(this.agreement.publicKey) };
  }

  /** The computer's key once it committed; null before. Never replaced by a later commitment. */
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
        // The code the person compares stands for one key only.
        if (this.commitment) throw unverified();
        this.hostKey = rawPublicKey(fromB64url(text(message, "pk")));
        this.commitment = fromB64url(text(message, "commit"));
        return { send: { op: "pair-nonce", n: b64url(this.m) } };
      }
      case "pair-reveal": {
        if (!this.hostKey || !this.commitment) return {};
        if (this.transcript) throw unverified();
        const n = fromB64url(text(message, "n"));
        const deviceKey = this.agreement.publicKey;
        const expected = await pairingCommitment(this.hostKey, deviceKey, n);
        if (!sameBytes(expected, this.commitment)) throw unverified();
        const code = await pairingCode(deviceKey, this.hostKey, this.m, n);
        this.transcript = { deviceKey, hostKey: this.hostKey, m: this.m, n, code };
        return { code };
      }
      case "pair-ok":
        await this.checkProof(text(message, "proof"));
        return { allowed: true };
      case "pair-denied":
        throw new CallError("denied", text(message, "reason") || "The computer did not allow this screen.");
      default:
        return {};
    }
  }

  private async checkProof(given: string): Promise<void> {
    const refused = () => new CallError("unproven", "The computer's answer did not prove its key: nothing was paired. Try again.");
    if (!this.transcript || !given) throw refused();
    let proof: Uint8Array;
    try {
      proof = fromB64url(given);
    } catch {
      throw refused();
    }
    const expected = await pairingProof(await this.agreement.agree(this.transcript.hostKey), this.transcript);
    if (!sameBytes(proof, expected)) throw refused();
  }
}

export interface PairingWatch {
  onCode(code: string): void;
  onAllowed(): void;
}

/** Opens the pairing on `socket`: the computer's key once it allowed with its proof and the person
 * said the codes match (`matched` resolved). The socket is closed either way. */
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
