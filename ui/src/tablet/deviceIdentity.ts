// This tablet's device identity: an ECDH key that pairs and opens channels, and an ECDSA key that
// signs decisions. In a tablet app with a hardware key store the keys live there and never leave
// it; elsewhere they are browser keys that cannot be exported, kept in the browser database. The
// identity is made on first use and then kept; a failure is forgotten so the next use tries again.

import { fromBase64, toBase64 } from "../client/base64";
import { CallError } from "../client/errors";
import { b64url } from "../client/remote/bytes";
import { fingerprintDigits, fingerprintText, rawPublicKey, spkiOf } from "../client/remote/keys";
import { webCryptoAgreement } from "../client/remote/channel";
import { randomBytes, subtle } from "../client/remote/webcrypto";
import { keyStatus, nativeCall } from "./native";

export const KEY_DATABASE = "lanternix-remote";
export const KEY_STORE = "keys";
export const KEY_ENTRY = "device";
export const SIGN_PROMPT = "Sign your answer on the computer";

export interface BrowserKeys {
  id: string;
  agreement: { publicKey: Uint8Array; privateKey: CryptoKey };
  signing: { publicKey: Uint8Array; privateKey: CryptoKey };
}

/** Where the browser keys are kept: one entry. */
export interface KeyStore {
  get(): Promise<BrowserKeys | null>;
  put(keys: BrowserKeys): Promise<void>;
}

export interface DeviceIdentity {
  id: string;
  name: string;
  platform: string;
  agreementPublic: Uint8Array;
  /** The 32-byte ECDH secret with a peer's raw public key. */
  agree(peer: Uint8Array): Promise<Uint8Array>;
  signingPublic: Uint8Array;
  /** A 64-byte P-256 signature (r ‖ s) over SHA-256 of the bytes. */
  sign(bytes: Uint8Array): Promise<Uint8Array>;
  levels: { agreement: string; signing: string };
  userAuth: boolean;
  fallback: string | null;
}

// ---- bytes ----

/** A DER ECDSA signature (SEQUENCE of two INTEGERs) as the 64 bytes r ‖ s. */
export function derToRaw(der: Uint8Array): Uint8Array {
  const fail = () => new CallError("bad_signature", "the key store answered a signature that is not DER");
  let at = 0;
  if (der[at++] !== 0x30) throw fail();
  let length = der[at++];
  if (length & 0x80) at += length & 0x7f;
  const out = new Uint8Array(64);
  for (const offset of [0, 32]) {
    if (der[at++] !== 0x02) throw fail();
    length = der[at++];
    let value = der.subarray(at, at + length);
    at += length;
    while (value.length > 32 && value[0] === 0) value = value.subarray(1);
    if (value.length > 32 || at > der.length) throw fail();
    out.set(value, offset + 32 - value.length);
  }
  return out;
}

/** The name the tablet goes by: its Android model, else what kind of device it is. */
export function deviceName(platform: string, userAgent: string): string {
  if (platform === "android") {
    const model = /Android [^;)]*;\s*([^;)]+?)(?:\s+Build\/[^;)]*)?[;)]/.exec(userAgent)?.[1]?.trim();
    if (model && model !== "K" && model !== "wv") return model;
    return "Android tablet";
  }
  if (platform === "ios") return /iPhone/.test(userAgent) ? "iPhone" : "iPad";
  return "Browser";
}

// ---- browser keys ----

async function newBrowserKeys(id: string): Promise<BrowserKeys> {
  const agreement = await subtle().generateKey({ name: "ECDH", namedCurve: "P-256" }, false, ["deriveBits"]);
  const signing = await subtle().generateKey({ name: "ECDSA", namedCurve: "P-256" }, false, ["sign"]);
  const raw = async (key: CryptoKey) => new Uint8Array(await subtle().exportKey("raw", key));
  return {
    id,
    agreement: { publicKey: await raw(agreement.publicKey), privateKey: agreement.privateKey },
    signing: { publicKey: await raw(signing.publicKey), privateKey: signing.privateKey },
  };
}

export const newDeviceId = () => `k${b64url(randomBytes(12))}`;

/** The stored browser keys, or new ones when there are none or they belong to another device id. */
export async function browserKeys(store: KeyStore, wantedId?: string): Promise<BrowserKeys> {
  const stored = await store.get();
  if (stored && (wantedId === undefined || stored.id === wantedId)) return stored;
  const made = await newBrowserKeys(wantedId ?? newDeviceId());
  await store.put(made);
  return made;
}

function request<T>(r: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

/** The browser database "lanternix-remote", store "keys", entry "device". */
export function indexedDbKeyStore(): KeyStore {
  const open = () => {
    const opening = indexedDB.open(KEY_DATABASE, 1);
    opening.onupgradeneeded = () => opening.result.createObjectStore(KEY_STORE);
    return request(opening);
  };
  return {
    get: async () => {
      const db = await open();
      try {
        return ((await request(db.transaction(KEY_STORE).objectStore(KEY_STORE).get(KEY_ENTRY))) as BrowserKeys | undefined) ?? null;
      } finally {
        db.close();
      }
    },
    put: async (keys) => {
      const db = await open();
      try {
        await request(db.transaction(KEY_STORE, "readwrite").objectStore(KEY_STORE).put(keys, KEY_ENTRY));
      } finally {
        db.close();
      }
    },
  };
}

const browserAgree = (keys: BrowserKeys) => webCryptoAgreement(keys.agreement.publicKey, keys.agreement.privateKey).agree;

async function browserSign(privateKey: CryptoKey, bytes: Uint8Array): Promise<Uint8Array> {
  return new Uint8Array(await subtle().sign({ name: "ECDSA", hash: "SHA-256" }, privateKey, bytes as BufferSource));
}

// ---- the identity ----

interface NativeKeys {
  deviceId: string;
  agreement?: { public: string; level?: string } | null;
  signing: { public: string; level?: string; userAuth?: boolean };
}

export async function makeDeviceIdentity(platform: string, userAgent: string, store: KeyStore): Promise<DeviceIdentity> {
  const name = deviceName(platform, userAgent);
  const status = await keyStatus();
  if (!status.supported) {
    const keys = await browserKeys(store);
    return {
      id: keys.id,
      name,
      platform,
      agreementPublic: keys.agreement.publicKey,
      agree: browserAgree(keys),
      signingPublic: keys.signing.publicKey,
      sign: (bytes) => browserSign(keys.signing.privateKey, bytes),
      levels: { agreement: "webcrypto", signing: "webcrypto" },
      userAuth: false,
      fallback: `no native key store on ${platform}`,
    };
  }
  const native = await nativeCall<NativeKeys>("ensure_keys", { requireUserAuth: true, allowDeviceCredential: true });
  const sign = async (bytes: Uint8Array) => {
    const answer = await nativeCall<{ signature: string }>("sign_decision", { data: toBase64(bytes), title: "Lanternix", reason: SIGN_PROMPT });
    return derToRaw(fromBase64(answer.signature));
  };
  const signing = { signingPublic: rawPublicKey(fromBase64(native.signing.public)), sign };
  const common = { id: native.deviceId, name, platform, userAuth: native.signing.userAuth === true, fallback: null };
  if (native.agreement?.public) {
    const agree = async (peer: Uint8Array) =>
      fromBase64((await nativeCall<{ secret: string }>("ecdh", { peer: toBase64(spkiOf(peer)) })).secret);
    return {
      ...common,
      ...signing,
      agreementPublic: rawPublicKey(fromBase64(native.agreement.public)),
      agree,
      levels: { agreement: native.agreement.level ?? "native", signing: native.signing.level ?? "native" },
    };
  }
  const keys = await browserKeys(store, native.deviceId);
  return {
    ...common,
    ...signing,
    agreementPublic: keys.agreement.publicKey,
    agree: browserAgree(keys),
    levels: { agreement: "webcrypto", signing: native.signing.level ?? "native" },
  };
}

/** The 12 digits of the agreement key, grouped by four. */
export async function identityFingerprint(identity: DeviceIdentity): Promise<string> {
  return fingerprintText(await fingerprintDigits([identity.agreementPublic]));
}

/** Makes the identity once and keeps it; a failure is not kept, so the next call tries again. */
export function keptIdentity(make: () => Promise<DeviceIdentity>): () => Promise<DeviceIdentity> {
  let kept: Promise<DeviceIdentity> | null = null;
  return () => {
    kept ??= make().catch((error: unknown) => {
      kept = null;
      throw error;
    });
    return kept;
  };
}
