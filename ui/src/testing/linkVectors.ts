// The vector file the computer's side is tested against too (remote/tests/link_vectors.json,
// written by an independent implementation), as the page's tests read it.
import vectorText from "../../../remote/tests/link_vectors.json?raw";
import { fromB64url, b64url } from "../client/remote/bytes";
import { type AgreementKey, webCryptoAgreement } from "../client/remote/channel";

export interface Vectors {
  labels: Record<string, string>;
  base64url: { text: string; bytes?: string; error?: string; why?: string }[];
  keys: { d: string; pub: string }[];
  badPoints: { why: string; bytes: string }[];
  fingerprints: { pub: string; digits: string }[];
  pairings: {
    hostPub: string; tabletPub: string; hostNonce: string; tabletNonce: string; commit: string; code: string;
    hostStatic: string; tabletStatic: string; proof: string;
  }[];
  handshakes: Handshake[];
}

export interface Handshake {
  tabletStatic: string;
  tabletEphemeral: string;
  hostEphemeral: string;
  hostStaticPub: string;
  hostEphemeralPub: string;
  tabletStaticPub: string;
  tabletEphemeralPub: string;
  tabletNonce: string;
  hostNonce: string;
  hostId: string;
  device: string;
  frames: { from: "tablet" | "host"; counter: number; plain: string; frame: string }[];
}

export const vectors = JSON.parse(vectorText) as Vectors;

export const hex = (bytes: Uint8Array) => [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
export const unhex = (text: string) => Uint8Array.from(text.match(/../g) ?? [], (pair) => parseInt(pair, 16));

/** A vector's scalar and point as a WebCrypto ECDH private key. */
export async function vectorPrivateKey(d: string, pub: string): Promise<CryptoKey> {
  const point = fromB64url(pub);
  const jwk = { kty: "EC", crv: "P-256", d: b64url(unhex(d)), x: b64url(point.slice(1, 33)), y: b64url(point.slice(33)) };
  return crypto.subtle.importKey("jwk", jwk, { name: "ECDH", namedCurve: "P-256" }, false, ["deriveBits"]);
}

/** A vector's scalar and point as an agreement key. */
export async function agreementKey(d: string, pub: string): Promise<AgreementKey> {
  return webCryptoAgreement(fromB64url(pub), await vectorPrivateKey(d, pub));
}
