// The tablet's side of the encrypted channel to a paired computer: the handshake that derives one
// AES-256-GCM key per direction from four P-256 Diffie-Hellman results, the sealed frames with
// their strict counters, and the cutting of messages and stream data into frames.
//
// A frame is counter (8 bytes big-endian) ‖ ciphertext ‖ tag, sealed with the nonce
// 00 00 00 00 ‖ counter and the direction's label as additional data. The receive counter must
// match exactly: a replayed, skipped or reflected frame fails, and the link then closes.

import { CallError } from "../errors";
import { b64url, concatBytes, fromB64url } from "./bytes";
import { importPublicKey } from "./keys";
import { labelBytes, type LabelName } from "./labels";
import { randomBytes, sha256, subtle } from "./webcrypto";

export const HANDSHAKE_NONCE_BYTES = 16;
export const PART_BYTES = 196608;
export const PARTS_LIMIT = 4096;
const OVERHEAD = 24;

/** An ECDH P-256 key as the handshake uses it: the raw public point, and the 32-byte secret
 * with a peer's raw point. The private half may live where the page cannot reach it (a tablet
 * app's key store): the handshake only ever asks for `agree`. */
export interface AgreementKey {
  publicKey: Uint8Array;
  agree(peer: Uint8Array): Promise<Uint8Array>;
}

/** An agreement key whose private half is a WebCrypto key. */
export function webCryptoAgreement(publicKey: Uint8Array, privateKey: CryptoKey): AgreementKey {
  return {
    publicKey,
    agree: async (peer) => {
      const key = await importPublicKey(peer);
      return new Uint8Array(await subtle().deriveBits({ name: "ECDH", public: key }, privateKey, 256));
    },
  };
}

export async function newAgreementKey(): Promise<AgreementKey> {
  const pair = await subtle().generateKey({ name: "ECDH", namedCurve: "P-256" }, false, ["deriveBits"]);
  return webCryptoAgreement(new Uint8Array(await subtle().exportKey("raw", pair.publicKey)), pair.privateKey);
}

function nonceOf(counter: bigint): Uint8Array {
  const nonce = new Uint8Array(12);
  new DataView(nonce.buffer).setBigUint64(4, counter);
  return nonce;
}

/** Runs `step`s strictly one after another in call order; a failed one does not stop the next. */
class Serial {
  private tail: Promise<unknown> = Promise.resolve();
  run<T>(step: () => Promise<T>): Promise<T> {
    const next = this.tail.then(step, step);
    this.tail = next.catch(() => undefined);
    return next;
  }
}

export class ChannelCipher {
  private sendCounter = 0n;
  private receiveCounter = 0n;
  private readonly sending = new Serial();
  private readonly receiving = new Serial();

  constructor(
    private readonly sendKey: CryptoKey,
    private readonly receiveKey: CryptoKey,
    private readonly sendLabel: Uint8Array,
    private readonly receiveLabel: Uint8Array,
  ) {}

  static async fromKeys(sendKey: Uint8Array, receiveKey: Uint8Array, sendLabel: LabelName, receiveLabel: LabelName) {
    const aes = (raw: Uint8Array, usage: KeyUsage) =>
      subtle().importKey("raw", raw as BufferSource, { name: "AES-GCM" }, false, [usage]);
    return new ChannelCipher(await aes(sendKey, "encrypt"), await aes(receiveKey, "decrypt"),
      labelBytes(sendLabel), labelBytes(receiveLabel));
  }

  seal(plaintext: Uint8Array): Promise<Uint8Array> {
    return this.sending.run(async () => {
      const counter = this.sendCounter++;
      const nonce = nonceOf(counter);
      const sealed = await subtle().encrypt(
        { name: "AES-GCM", iv: nonce as BufferSource, additionalData: this.sendLabel as BufferSource },
        this.sendKey, plaintext as BufferSource);
      return concatBytes(nonce.slice(4), new Uint8Array(sealed));
    });
  }

  open(frame: Uint8Array): Promise<Uint8Array> {
    return this.receiving.run(async () => {
      if (frame.length < OVERHEAD) throw new CallError("bad_frame", "short frame");
      const counter = new DataView(frame.buffer, frame.byteOffset, 8).getBigUint64(0);
      if (counter !== this.receiveCounter) throw new CallError("bad_frame", "out-of-order frame");
      let plain: ArrayBuffer;
      try {
        plain = await subtle().decrypt(
          { name: "AES-GCM", iv: nonceOf(counter) as BufferSource, additionalData: this.receiveLabel as BufferSource },
          this.receiveKey, frame.subarray(8) as BufferSource);
      } catch {
        throw new CallError("bad_frame", "bad tag");
      }
      this.receiveCounter = counter + 1n;
      return new Uint8Array(plain);
    });
  }
}

/** What both sides hash, in this order. */
export interface Transcript {
  deviceStatic: Uint8Array;
  hostStatic: Uint8Array;
  deviceEphemeral: Uint8Array;
  hostEphemeral: Uint8Array;
  deviceNonce: Uint8Array;
  hostNonce: Uint8Array;
  hostId: string;
  deviceId: string;
}

export async function transcriptHash(t: Transcript): Promise<Uint8Array> {
  const encoder = new TextEncoder();
  return sha256(concatBytes(labelBytes("transcript"), t.deviceStatic, t.hostStatic, t.deviceEphemeral,
    t.hostEphemeral, t.deviceNonce, t.hostNonce, encoder.encode(t.hostId + "\n" + t.deviceId)));
}

/** HKDF-SHA-256 of the 128 bytes of secrets to 64: client-to-host key, then host-to-client key. */
export async function channelKeys(salt: Uint8Array, secrets: Uint8Array): Promise<[Uint8Array, Uint8Array]> {
  const base = await subtle().importKey("raw", secrets as BufferSource, "HKDF", false, ["deriveBits"]);
  const okm = new Uint8Array(await subtle().deriveBits(
    { name: "HKDF", hash: "SHA-256", salt: salt as BufferSource, info: labelBytes("channelKey") as BufferSource },
    base, 512));
  return [okm.slice(0, 32), okm.slice(32)];
}

/** The tablet's handshake: `hello` is the "hs1" to send, `finish` takes the computer's "hs2". */
export class ClientHandshake {
  private constructor(
    private readonly device: AgreementKey,
    private readonly ephemeral: AgreementKey,
    private readonly nonce: Uint8Array,
    private readonly hostKey: Uint8Array,
    private readonly hostId: string,
    private readonly deviceId: string,
  ) {}

  static async begin(device: AgreementKey, hostKey: Uint8Array, hostId: string, deviceId: string, ephemeral?: AgreementKey, nonce?: Uint8Array) {
    return new ClientHandshake(device, ephemeral ?? (await newAgreementKey()),
      nonce ?? randomBytes(HANDSHAKE_NONCE_BYTES), hostKey, hostId, deviceId);
  }

  hello(): Record<string, unknown> {
    return { op: "hs1", e: b64url(this.ephemeral.publicKey), n: b64url(this.nonce) };
  }

  async finish(message: Record<string, unknown>): Promise<ChannelCipher> {
    const text = (key: string) => (typeof message[key] === "string" ? (message[key] as string) : "");
    const hostNonce = fromB64url(text("n"));
    if (hostNonce.length !== HANDSHAKE_NONCE_BYTES) throw new CallError("bad_frame", "bad nonce");
    const hostEphemeral = fromB64url(text("e"));
    const secrets = concatBytes(
      await this.ephemeral.agree(this.hostKey),
      await this.device.agree(hostEphemeral),
      await this.ephemeral.agree(hostEphemeral),
      await this.device.agree(this.hostKey),
    );
    const salt = await transcriptHash({
      deviceStatic: this.device.publicKey, hostStatic: this.hostKey, deviceEphemeral: this.ephemeral.publicKey,
      hostEphemeral, deviceNonce: this.nonce, hostNonce, hostId: this.hostId, deviceId: this.deviceId,
    });
    const [clientToHost, hostToClient] = await channelKeys(salt, secrets);
    secrets.fill(0);
    return ChannelCipher.fromKeys(clientToHost, hostToClient, "clientToHost", "hostToClient");
  }
}

// ---- messages inside frames ----

/** The plaintexts of one JSON message: 0x00 ‖ text up to 192 KiB, else 0x01 pieces and a 0x00 last. */
export function messagePlaintexts(message: unknown): Uint8Array[] {
  const text = new TextEncoder().encode(JSON.stringify(message));
  const out: Uint8Array[] = [];
  let at = 0;
  do {
    const piece = text.subarray(at, at + PART_BYTES);
    at += piece.length;
    out.push(concatBytes(Uint8Array.of(at >= text.length ? 0 : 1), piece));
  } while (at < text.length);
  return out;
}

/** 0x02 ‖ stream id ‖ up to 192 KiB, one frame for empty data. */
export function streamPlaintexts(sid: number, data: Uint8Array): Uint8Array[] {
  const out: Uint8Array[] = [];
  let at = 0;
  do {
    const piece = data.subarray(at, at + PART_BYTES);
    at += piece.length;
    const head = new Uint8Array(5);
    head[0] = 2;
    new DataView(head.buffer).setUint32(1, sid);
    out.push(concatBytes(head, piece));
  } while (at < data.length);
  return out;
}

export type Received =
  | { kind: "message"; message: unknown }
  | { kind: "stream"; sid: number; data: Uint8Array }
  | { kind: "none" };

/** Collects message pieces; a message of more than 4096 pieces fails with "too_large". */
export class MessageAssembler {
  private pieces: Uint8Array[] = [];

  take(plain: Uint8Array): Received {
    if (plain.length === 0 || plain[0] > 2) return { kind: "none" };
    if (plain[0] === 2) {
      if (plain.length < 5) return { kind: "none" };
      return { kind: "stream", sid: new DataView(plain.buffer, plain.byteOffset + 1, 4).getUint32(0), data: plain.slice(5) };
    }
    if (this.pieces.length >= PARTS_LIMIT) {
      this.pieces = [];
      throw new CallError("too_large", "message too large");
    }
    this.pieces.push(plain.slice(1));
    if (plain[0] === 1) return { kind: "none" };
    const joined = concatBytes(...this.pieces);
    this.pieces = [];
    try {
      return { kind: "message", message: JSON.parse(new TextDecoder().decode(joined)) };
    } catch {
      return { kind: "none" };
    }
  }
}
