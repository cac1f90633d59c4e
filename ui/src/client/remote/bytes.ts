// Byte texts of the link: base64url without padding for every binary value, and the small
// byte helpers the hashes need.

import { CallError } from "../errors";

const URL_ALPHABET = /^[A-Za-z0-9_-]*$/;

export function b64url(bytes: Uint8Array): string {
  let binary = "";
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

/** Only the URL alphabet is accepted ("=" too is refused); the padding is restored here. */
export function fromB64url(text: string): Uint8Array {
  if (!URL_ALPHABET.test(text) || text.length % 4 === 1) throw new CallError("bad_input", "bad base64url");
  const padded = text.replace(/-/g, "+").replace(/_/g, "/") + "=".repeat((4 - (text.length % 4)) % 4);
  const binary = atob(padded);
  return Uint8Array.from(binary, (c) => c.charCodeAt(0));
}

export function concatBytes(...parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

/** Compares every byte whatever differs first, so the time taken tells nothing. */
export function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  let diff = a.length ^ b.length;
  for (let i = 0; i < Math.max(a.length, b.length); i++) diff |= (a[i] ?? 0) ^ (b[i] ?? 0);
  return diff === 0;
}

/** The first `count` bytes (at most 8) as one big-endian number, modulo 10^digits, zero-padded. */
export function leadingDigits(digest: Uint8Array, count: number, digits: number): string {
  let value = 0n;
  for (let i = 0; i < count; i++) value = (value << 8n) | BigInt(digest[i]);
  return (value % 10n ** BigInt(digits)).toString().padStart(digits, "0");
}
