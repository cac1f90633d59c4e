// Small helpers of the mock back end: ids, delays, failures and made-up fingerprints.

let counter = 101;

export function mockId(prefix: string): string {
  return `${prefix}_${(counter++).toString(36)}`;
}

export function wait(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export function between(low: number, high: number): number {
  return low + Math.floor(Math.random() * (high - low + 1));
}

export interface MockFailure {
  code: string;
  message: string;
  data?: unknown;
}

export function fail(code: string, message: string, data?: unknown): never {
  const failure: MockFailure = data === undefined ? { code, message } : { code, message, data };
  throw failure;
}

function fnv1a(text: string): number {
  let hash = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash;
}

function mulberry32(seed: number): () => number {
  let a = seed;
  return () => {
    a = (a + 0x6d2b79f5) | 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/** A made-up but stable key or fingerprint text for a name. */
export function fakeKey(name: string, length = 43): string {
  const next = mulberry32(fnv1a(name));
  let text = "";
  for (let i = 0; i < length; i++) text += B64[Math.floor(next() * 64)];
  return text;
}
