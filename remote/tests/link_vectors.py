#!/usr/bin/env python3
"""Writes link_vectors.json: the fixed cases the computer's side (remote/tests) and the tablet's
page (ui/src/client/remote) are both tested against.

An independent reference: P-256, HKDF and AES-GCM from python3-cryptography, SHA-256 from
hashlib, nothing shared with either implementation. The labels are the ones both sides define; a search at generation
time picks keys whose fingerprint and pairing code start with a zero, so leading zeros are
covered.

Run: python3 remote/tests/link_vectors.py > remote/tests/link_vectors.json
"""
import base64
import hashlib
import json

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

LABELS = {
    "fingerprint": "lanx-fp1",
    "commitment": "lanx-commit1",
    "code": "lanx-code",
    "pairOk": "lanx-pairok1",
    "transcript": "lanx-hs-v1",
    "channelKey": "lanx-channel-v1",
    "clientToHost": "c2h",
    "hostToClient": "h2c",
    "decisionPrefix": "lxd1.",
}
N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
P = 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def public_key(d):
    key = ec.derive_private_key(d, ec.SECP256R1())
    return key.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)


def fingerprint(pub):
    digest = hashlib.sha256(LABELS["fingerprint"].encode() + b64url(pub).encode()).digest()
    return "%012d" % (int.from_bytes(digest[:8], "big") % 10**12)


def commitment(host, tablet, host_nonce):
    return hashlib.sha256(LABELS["commitment"].encode() + host + tablet + host_nonce).digest()


def code(tablet, host, tablet_nonce, host_nonce):
    digest = hashlib.sha256(LABELS["code"].encode() + tablet + host + tablet_nonce + host_nonce).digest()
    return "%06d" % (int.from_bytes(digest[:4], "big") % 10**6)


def scalar(d):
    return d.to_bytes(32, "big").hex()


def pair_ok_proof(host_d, tablet_d, tablet_nonce, host_nonce):
    """The host's "pair-ok" proof: HKDF over ECDH(host, tablet), salted with the exchange."""
    host_key, tablet_key = public_key(host_d), public_key(tablet_d)
    shown = code(tablet_key, host_key, tablet_nonce, host_nonce)
    label = LABELS["pairOk"].encode()
    salt = hashlib.sha256(label + tablet_key + host_key + tablet_nonce + host_nonce + shown.encode()).digest()
    own = ec.derive_private_key(host_d, ec.SECP256R1())
    shared = own.exchange(ec.ECDH(), ec.derive_private_key(tablet_d, ec.SECP256R1()).public_key())
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=label).derive(shared)


keys = []
for d in (1, 2, N - 1, 0x1F2E3D4C5B6A79880123456789ABCDEF00112233445566778899AABBCCDDEEFF):
    pub = public_key(d)
    keys.append({"d": scalar(d), "pub": b64url(pub)})

fingerprints = []
for d in (1, 7, 0xC0FFEE):
    pub = public_key(d)
    fingerprints.append({"pub": b64url(pub), "digits": fingerprint(pub)})
d = 1000
while not fingerprint(public_key(d)).startswith("0"):
    d += 1
fingerprints.append({"pub": b64url(public_key(d)), "digits": fingerprint(public_key(d))})

HOST_D, TABLET_D = 0xA11CE, 0xB0B
host = public_key(HOST_D)
tablet = public_key(TABLET_D)
pairings = []
nonce_pairs = [(bytes(range(32)), bytes(range(32, 64))), (b"\xff" * 32, b"\x00" * 32)]
seed = 0
while True:
    tablet_nonce = hashlib.sha256(b"tablet nonce %d" % seed).digest()
    host_nonce = hashlib.sha256(b"host nonce %d" % seed).digest()
    if int(code(tablet, host, tablet_nonce, host_nonce)) < 100000:
        nonce_pairs.append((host_nonce, tablet_nonce))
        break
    seed += 1
for host_nonce, tablet_nonce in nonce_pairs:
    pairings.append({
        "hostPub": b64url(host),
        "tabletPub": b64url(tablet),
        "hostNonce": b64url(host_nonce),
        "tabletNonce": b64url(tablet_nonce),
        "commit": b64url(commitment(host, tablet, host_nonce)),
        "code": code(tablet, host, tablet_nonce, host_nonce),
        "hostStatic": scalar(HOST_D),
        "tabletStatic": scalar(TABLET_D),
        "proof": b64url(pair_ok_proof(HOST_D, TABLET_D, tablet_nonce, host_nonce)),
    })

g = public_key(1)
off_curve = bytearray(g)
off_curve[-1] ^= 1
x_too_large = b"\x04" + (P + 1).to_bytes(32, "big") + g[33:]
bad_points = [
    {"why": "64 bytes", "bytes": b64url(g[1:])},
    {"why": "compressed prefix", "bytes": b64url(b"\x02" + g[1:])},
    {"why": "off the curve", "bytes": b64url(bytes(off_curve))},
    {"why": "x beyond the field", "bytes": b64url(x_too_large)},
    {"why": "66 bytes", "bytes": b64url(g + b"\x00")},
]

base64url = [
    {"text": "", "bytes": ""},
    {"text": "AQID", "bytes": "010203"},
    {"text": "-_8", "bytes": "fbff"},
    {"text": "AQ", "bytes": "01"},
    {"text": "AR", "bytes": "01", "why": "unused bits set: read leniently"},
    {"text": "AQ==", "error": "bad base64url"},
    {"text": "A+8", "error": "bad base64url"},
    {"text": "AQI D", "error": "bad base64url"},
    {"text": "A", "error": "bad base64url"},
]



def ecdh(d, peer_d):
    own = ec.derive_private_key(d, ec.SECP256R1())
    return own.exchange(ec.ECDH(), ec.derive_private_key(peer_d, ec.SECP256R1()).public_key())


def channel_keys(host_d, host_e, tablet_d, tablet_e, tablet_nonce, host_nonce, host_id, device):
    transcript = hashlib.sha256(
        LABELS["transcript"].encode() + public_key(tablet_d) + public_key(host_d)
        + public_key(tablet_e) + public_key(host_e) + tablet_nonce + host_nonce
        + host_id.encode() + b"\n" + device.encode()).digest()
    secrets = ecdh(host_d, tablet_e) + ecdh(host_e, tablet_d) + ecdh(host_e, tablet_e) + ecdh(host_d, tablet_d)
    okm = HKDF(algorithm=hashes.SHA256(), length=64, salt=transcript,
               info=LABELS["channelKey"].encode()).derive(secrets)
    return transcript, okm[:32], okm[32:]


def seal(key, label, counter, plaintext):
    nonce = b"\0" * 4 + counter.to_bytes(8, "big")
    return counter.to_bytes(8, "big") + AESGCM(key).encrypt(nonce, plaintext, LABELS[label].encode())


handshakes = []
for host_id, device in (("h1", "kAAECAwQFBgcICQoL"), ("", "k-device")):
    host_d, host_e, tablet_d, tablet_e = 0xA11CE, 0xE1, 0xB0B, 0xE2
    tablet_nonce, host_nonce = bytes(range(16)), bytes(range(100, 116))
    transcript, c2h, h2c = channel_keys(host_d, host_e, tablet_d, tablet_e, tablet_nonce,
                                        host_nonce, host_id, device)
    handshakes.append({
        "hostStatic": scalar(host_d), "hostEphemeral": scalar(host_e),
        "tabletStatic": scalar(tablet_d), "tabletEphemeral": scalar(tablet_e),
        "hostStaticPub": b64url(public_key(host_d)), "hostEphemeralPub": b64url(public_key(host_e)),
        "tabletStaticPub": b64url(public_key(tablet_d)),
        "tabletEphemeralPub": b64url(public_key(tablet_e)),
        "tabletNonce": b64url(tablet_nonce), "hostNonce": b64url(host_nonce),
        "hostId": host_id, "device": device,
        "transcript": transcript.hex(), "clientToHost": c2h.hex(), "hostToClient": h2c.hex(),
        # Each direction's first frames: a ping from the tablet, the host's pong, an empty one.
        "frames": [
            {"from": "tablet", "counter": 0, "plain": (b"\0" + b'{"t":"ping"}').hex(),
             "frame": seal(c2h, "clientToHost", 0, b"\0" + b'{"t":"ping"}').hex()},
            {"from": "tablet", "counter": 1, "plain": "",
             "frame": seal(c2h, "clientToHost", 1, b"").hex()},
            {"from": "host", "counter": 0, "plain": (b"\0" + b'{"t":"pong"}').hex(),
             "frame": seal(h2c, "hostToClient", 0, b"\0" + b'{"t":"pong"}').hex()},
            {"from": "host", "counter": 1, "plain": (b"\2\0\0\0\7" + bytes(range(5))).hex(),
             "frame": seal(h2c, "hostToClient", 1, b"\2\0\0\0\7" + bytes(range(5))).hex()},
        ],
    })


def decision_token(d, decision):
    """The token a tablet makes: the payload as JSON.stringify writes it, signed as r ‖ s."""
    key = ec.derive_private_key(d, ec.SECP256R1())
    payload = json.dumps(decision, separators=(",", ":"), ensure_ascii=False).encode()
    signed = LABELS["decisionPrefix"] + b64url(payload)
    r, s = decode_dss_signature(key.sign(signed.encode(), ec.ECDSA(hashes.SHA256())))
    return signed + "." + b64url(r.to_bytes(32, "big") + s.to_bytes(32, "big"))


decision_key = 0xDEC1510
decision = {
    "v": 1,
    "kind": "lanternix.approval",
    "host": "h-1",
    "product": "lanternix",
    "screen": "s-1",
    "id": "a-1",
    "decision": "allow",
    "issuedAt": 1800000000000,
    "expiresAt": 1800000300000,
    "nonce": "bm9uY2U",
    "extra": {"env": "生产", "sqlHash": hashlib.sha256(b"DELETE FROM t").hexdigest(),
              "expiresAt": "2027-01-15T08:10:00Z"},
}
decisions = [{
    "pub": b64url(public_key(decision_key)),
    "decision": decision,
    "token": decision_token(decision_key, decision),
}]

print(json.dumps({
    "labels": LABELS,
    "base64url": base64url,
    "keys": keys,
    "badPoints": bad_points,
    "fingerprints": fingerprints,
    "pairings": pairings,
    "handshakes": handshakes,
    "decisions": decisions,
}, indent=2, ensure_ascii=False))
