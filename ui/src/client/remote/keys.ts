// Public keys of the link and their fingerprints. Keys travel as raw uncompressed P-256 points
// (65 bytes, 0x04 ‖ X ‖ Y); a key given in another form is normalised first. Fingerprints are
// the 12 digits people compare on both screens.

import { CallError } from "../errors";
import { b64url, concatBytes, leadingDigits } from "./bytes";
import { labelBytes } from "./labels";
import { sha256, subtle } from "./webcrypto";

/** The fixed header of a DER SubjectPublicKeyInfo for an id-ecPublicKey prime256v1 point. */
const SPKI_HEADER = Uint8Array.from([
  0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
  0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00,
]);

function startsWith(bytes: Uint8Array, prefix: Uint8Array): boolean {
  return prefix.every((byte, i) => bytes[i] === byte);
}

/** 65 bytes as they are, 64 with 0x04 in front, a 91-byte P-256 SubjectPublicKeyInfo without its header. */
export function rawPublicKey(key: Uint8Array): Uint8Array {
  if (key.length === 65 && key[0] === 0x04) return key;
  if (key.length === 64) return concatBytes(Uint8Array.of(0x04), key);
  if (key.length === 91 && startsWith(key, SPKI_HEADER) && key[26] === 0x04) return key.slice(26);
  throw new CallError("bad_input", "not an uncompressed P-256 public key");
}

export function spkiOf(raw: Uint8Array): Uint8Array {
  return concatBytes(SPKI_HEADER, rawPublicKey(raw));
}

/** A raw point checked by the platform: the length, the form and the curve. */
export async function importPublicKey(raw: Uint8Array, usage: "ECDH" | "ECDSA" = "ECDH"): Promise<CryptoKey> {
  if (raw.length !== 65 || raw[0] !== 0x04) throw new CallError("bad_input", "bad public key");
  try {
    return await subtle().importKey("raw", raw as BufferSource, { name: usage, namedCurve: "P-256" }, true,
      usage === "ECDSA" ? ["verify"] : []);
  } catch {
    throw new CallError("bad_input", "bad public key");
  }
}

/** The 12 digits of one or more keys; the keys' texts are sorted, so their order does not count. */
export async function fingerprintDigits(keys: Uint8Array[]): Promise<string> {
  const texts = keys.map((key) => b64url(rawPublicKey(key))).sort();
  const encoder = new TextEncoder();
  const digest = await sha256(concatBytes(labelBytes("fingerprint"), ...texts.map((t) => encoder.encode(t))));
  return leadingDigits(digest, 8, 12);
}

/** "0123 4567 8901": the digits in groups of four, anything else dropped first. */
export function fingerprintText(digits: string): string {
  return (digits.replace(/\D/g, "").match(/.{1,4}/g) ?? []).join(" ");
}
