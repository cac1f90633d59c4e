// Signatures made with a device's own X25519 identity key, which every computer of the team can
// check against the device key it pinned, without a second key to publish or to trust.
//
// The X25519 secret scalar a (clamped as X25519 clamps it) is also an Ed25519 scalar, and its
// Ed25519 point A = a·B maps to the device's X25519 public key u under the curves' birational
// map. A signature carries A beside an Ed25519 signature (R, s) of the message under a; the
// checker requires that A maps to the pinned u and then verifies (R, s) under A as Ed25519 does.
// Only the two points ±A map to u, and only the holder of a knows the scalar of either, so nobody
// else can sign for the device. The nonce r is drawn from the hash of fresh random bytes, the
// scalar and the message. Every message is prefixed with `device_sign_label` so that these
// signatures never stand for any other Ed25519 signature.
#pragma once

#include "seal/keys.hpp"

#include <string>
#include <string_view>

namespace lanternix::seal {

inline constexpr std::string_view device_sign_label = "lanternix-device-sign-v1";

// URL-safe unpadded Base64 of A || R || s (96 bytes).
std::string device_signature(const KeyPair& device, ByteView message);

// The signature text (either Base64 alphabet) is one the device of this X25519 public key made
// over the message.
bool device_signature_valid(const PublicKey& device_key, ByteView message,
                            std::string_view signature_text);

} // namespace lanternix::seal
