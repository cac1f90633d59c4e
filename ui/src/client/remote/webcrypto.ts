// The browser's standard cryptography interface, which every key of the link goes through.

import { CallError } from "../errors";

export function subtle(): SubtleCrypto {
  const found = globalThis.crypto?.subtle;
  if (!found)
    throw new CallError(
      "unavailable",
      "The browser cryptography interface is not available: the page must be a secure context.",
    );
  return found;
}

export function randomBytes(count: number): Uint8Array {
  const out = new Uint8Array(count);
  globalThis.crypto.getRandomValues(out);
  return out;
}

export async function sha256(bytes: Uint8Array): Promise<Uint8Array> {
  return new Uint8Array(await subtle().digest("SHA-256", bytes as BufferSource));
}
