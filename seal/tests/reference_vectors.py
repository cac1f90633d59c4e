#!/usr/bin/env python3
"""Independent reference for the fixed vectors in the sealing tests.

Pure Python standard library only (hashlib, hmac): ChaCha20, HChaCha20, Poly1305, X25519 and
HKDF are written out here from their published definitions, checked against the published test
vectors, and then used to print the expected envelopes, tags and codes. Nothing here shares code
with the C++ library, so agreement of the two is evidence that both follow the formats.

Run: python3 seal/tests/reference_vectors.py
"""
import hashlib
import hmac
import struct

# Fixed labels, as the C++ library defines them.
SYM_LABEL = b"lanternix-sym-v1"
SEAL_LABEL = b"lanternix-seal-v1"
ATTEST_LABEL = b"lanternix-device-attest-v1"
POLICY_LABEL = b"lanternix-policy-v1"
POLICY_PREFIX = b"lanternix|policy|v1|"
PAIRING_LABEL = b"lanternix-pairing-v1"
SAFETY_LABEL = b"lanternix-safety-code-v1|"
RECOVERY_LABEL = b"lanternix-recovery-v1"
ATTEST_FIELDS = (b"lanternix", b"attest", b"v1")
CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


# ChaCha20 and HChaCha20 (RFC 8439, draft-irtf-cfrg-xchacha-03).
def rotl(v, n):
    return ((v << n) & 0xFFFFFFFF) | (v >> (32 - n))


def quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 7)


def rounds(s):
    for _ in range(10):
        quarter(s, 0, 4, 8, 12); quarter(s, 1, 5, 9, 13)
        quarter(s, 2, 6, 10, 14); quarter(s, 3, 7, 11, 15)
        quarter(s, 0, 5, 10, 15); quarter(s, 1, 6, 11, 12)
        quarter(s, 2, 7, 8, 13); quarter(s, 3, 4, 9, 14)


CONSTANTS = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]


def chacha_block(key, counter, nonce12):
    init = CONSTANTS + list(struct.unpack("<8I", key)) + [counter] + list(struct.unpack("<3I", nonce12))
    s = init[:]
    rounds(s)
    return struct.pack("<16I", *[(x + y) & 0xFFFFFFFF for x, y in zip(s, init)])


def hchacha20(key, nonce16):
    s = CONSTANTS + list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce16))
    rounds(s)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def chacha20_xor(key, counter, nonce12, data):
    out = bytearray()
    for i in range(0, len(data), 64):
        block = chacha_block(key, counter + i // 64, nonce12)
        out += bytes(x ^ y for x, y in zip(data[i:i + 64], block))
    return bytes(out)


def poly1305(key, msg):
    r = int.from_bytes(key[:16], "little") & 0x0FFFFFFC0FFFFFFC0FFFFFFC0FFFFFFF
    s = int.from_bytes(key[16:], "little")
    p = (1 << 130) - 5
    acc = 0
    for i in range(0, len(msg), 16):
        n = int.from_bytes(msg[i:i + 16] + b"\x01", "little")
        acc = (acc + n) * r % p
    return ((acc + s) % (1 << 128)).to_bytes(16, "little")


def pad16(b):
    return b"\x00" * ((16 - len(b) % 16) % 16)


def xchacha20poly1305_seal(key, nonce24, plaintext, aad):
    sub = hchacha20(key, nonce24[:16])
    nonce12 = b"\x00" * 4 + nonce24[16:]
    otk = chacha_block(sub, 0, nonce12)[:32]
    ct = chacha20_xor(sub, 1, nonce12, plaintext)
    mac_data = aad + pad16(aad) + ct + pad16(ct) + struct.pack("<QQ", len(aad), len(ct))
    return ct + poly1305(otk, mac_data)


# X25519 (RFC 7748).
P25519 = 2**255 - 19


def x25519(k, u):
    k = bytearray(k)
    k[0] &= 248; k[31] &= 127; k[31] |= 64
    k = int.from_bytes(k, "little")
    u = int.from_bytes(u, "little") & ((1 << 255) - 1)
    x1, x2, z2, x3, z3, swap = u, 1, 0, u, 1, 0
    for t in reversed(range(255)):
        bit = (k >> t) & 1
        swap ^= bit
        if swap:
            x2, x3, z2, z3 = x3, x2, z3, z2
        swap = bit
        a = (x2 + z2) % P25519; aa = a * a % P25519
        b = (x2 - z2) % P25519; bb = b * b % P25519
        e = (aa - bb) % P25519
        c = (x3 + z3) % P25519; d = (x3 - z3) % P25519
        da = d * a % P25519; cb = c * b % P25519
        x3 = (da + cb) ** 2 % P25519
        z3 = x1 * (da - cb) ** 2 % P25519
        x2 = aa * bb % P25519
        z2 = e * (aa + 121665 * e) % P25519
    if swap:
        x2, z2 = x3, z3
    return (x2 * pow(z2, P25519 - 2, P25519) % P25519).to_bytes(32, "little")


def x25519_base(k):
    return x25519(k, (9).to_bytes(32, "little"))


# HKDF-SHA-256 (RFC 5869).
def hkdf(salt, ikm, info, length=32):
    prk = hmac.new(salt if salt else b"\x00" * 32, ikm, hashlib.sha256).digest()
    out, t, i = b"", b"", 1
    while len(out) < length:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:length]


def b64url_nopad(b):
    import base64
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def b64_nopad(b):
    import base64
    return base64.b64encode(b).rstrip(b"=").decode()


def lp(b):
    return struct.pack(">I", len(b)) + b


# The formats.
def seal_sym(key, nonce, plaintext, context):
    return b"\x01" + nonce + xchacha20poly1305_seal(key, nonce, plaintext, SYM_LABEL + context.encode())


def sealed_key_derive(shared, epk, rpk):
    return hkdf(epk + rpk, shared, SEAL_LABEL)


def seal_to_public_key(eph_secret, nonce, rpk, plaintext, context):
    epk = x25519_base(eph_secret)
    key = sealed_key_derive(x25519(eph_secret, rpk), epk, rpk)
    return b"\x01" + epk + nonce + xchacha20poly1305_seal(key, nonce, plaintext, SEAL_LABEL + context.encode())


def attest_tag(team_key, ws, member, device, pk, epoch):
    msg = b"".join(lp(f) for f in ATTEST_FIELDS)
    msg += lp(ws.encode()) + lp(member.encode()) + lp(device.encode())
    msg += lp(b64url_nopad(pk).encode()) + lp(str(epoch).encode())
    return hmac.new(hkdf(b"", team_key, ATTEST_LABEL), msg, hashlib.sha256).digest()


def policy_tag(master_key, ws, epoch, doc):
    msg = POLICY_PREFIX + ws.encode() + b"|" + str(epoch).encode() + b"|" + doc
    return hmac.new(hkdf(b"", master_key, POLICY_LABEL), msg, hashlib.sha256).digest()


def pairing_code(pairing_id, approver_pk, device_pk, nonce):
    d = hashlib.sha256(PAIRING_LABEL + lp(pairing_id.encode()) + approver_pk + device_pk + lp(nonce)).digest()
    return "%04d" % (int.from_bytes(d[:4], "big") % 10000)


def recovery_code_from_bytes(raw):
    syms = "".join(CROCKFORD[b & 31] for b in raw)
    return "-".join(syms[i:i + 4] for i in range(0, 26, 4))


def recovery_key(code, ws):
    syms = code.replace("-", "").upper().encode()
    return hkdf(RECOVERY_LABEL, syms, ws.encode())


def safety_code(pk):
    d = hashlib.sha256(SAFETY_LABEL + pk).digest()
    n = "%012d" % (int.from_bytes(d[:6], "big") % 10**12)
    return " ".join(n[i:i + 4] for i in (0, 4, 8))


def check_published_vectors():
    # draft-irtf-cfrg-xchacha-03, 2.2.1 (HChaCha20) and A.3.1 (AEAD).
    assert hchacha20(bytes(range(32)), bytes.fromhex("000000090000004a0000000031415927")).hex() == \
        "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"
    pt = b"Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it."
    out = xchacha20poly1305_seal(bytes(range(0x80, 0xA0)), bytes(range(0x40, 0x58)), pt,
                                 bytes.fromhex("50515253c0c1c2c3c4c5c6c7"))
    assert out.hex() == (
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
        "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
        "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
        "21f9664c97637da9768812f615c68b13b52e" "c0875924c1c7987947deafd8780acf49")
    # RFC 7748, 6.1.
    a = bytes.fromhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")
    b = bytes.fromhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")
    assert x25519_base(a).hex() == "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"
    assert x25519_base(b).hex() == "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"
    assert x25519(a, x25519_base(b)).hex() == "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"
    # RFC 5869, A.1 and A.3.
    assert hkdf(bytes(range(13)), b"\x0b" * 22, bytes(range(0xF0, 0xFA)), 42).hex() == \
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"
    assert hkdf(b"", b"\x0b" * 22, b"", 42).hex() == \
        "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"


def main():
    check_published_vectors()
    alice = bytes.fromhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")
    bob = bytes.fromhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")
    bob_pub = x25519_base(bob)
    key = bytes(range(32))
    nonce = bytes(range(0x40, 0x58))

    env = seal_sym(key, nonce, b"hello, vault", "account")
    print("sym account:", env.hex(), b64_nopad(env))
    env = seal_sym(key, nonce, b"", "key|ws-1|env-1|read|7")
    print("sym empty key context:", env.hex())
    print("derive:", sealed_key_derive(x25519(alice, bob_pub), x25519_base(alice), bob_pub).hex())
    env = seal_to_public_key(alice, nonce, bob_pub, b"\x11" * 32, "lanternix-grant|ws-1|obj-9|read|3")
    print("sealed grant (%d bytes):" % len(env), env.hex())
    pk = bytes(range(0xA0, 0xC0))
    print("attest tag:", b64url_nopad(attest_tag(key, "ws-1", "mem-2", "dev-3", pk, 5)))
    print("policy tag:", b64url_nopad(policy_tag(key, "ws-1", 12, b'{"roles":[]}')))
    print("pairing code:", pairing_code("pair-1", bob_pub, x25519_base(alice), b"\x07" * 40))
    print("pairing code, keys swapped:", pairing_code("pair-1", x25519_base(alice), bob_pub, b"\x07" * 40))
    print("pairing code with leading zeros:", pairing_code("pair-62", bob_pub, x25519_base(alice), b"\x07" * 40))
    print("commitment:", hashlib.sha256(b"\x07" * 32).hexdigest())
    code = recovery_code_from_bytes(bytes(range(0xE0, 0xFA)))
    print("recovery code:", code)
    print("recovery key:", recovery_key(code, "ws-1").hex())
    print("safety code:", safety_code(pk), "of", b64_nopad(pk))


if __name__ == "__main__":
    main()
