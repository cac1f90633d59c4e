// `SealedEnvelope`: a plaintext sealed to the X25519 public key of a device.
//
// Layout: version byte 0x01, 32-byte ephemeral public key, 24-byte random nonce,
// XChaCha20-Poly1305 ciphertext and tag (n + 73 bytes; a sealed 32-byte key is 105). The envelope
// key is HKDF-SHA-256 of the X25519 shared secret with the two public keys as salt and
// `seal_label` as info; the associated data is `seal_label` followed by the context bytes. Key
// grants between devices travel in this form.
#pragma once

#include "seal/keys.hpp"
#include "seal/seal_error.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

namespace lanternix::seal {

inline constexpr std::size_t sealed_overhead = 1 + key_size + 24 + 16;

// Fails only with the invalid-key kind, for a low-order recipient key.
SealResult<std::vector<unsigned char>>
seal_to_public_key(const PublicKey& recipient, ByteView plaintext, std::string_view context);

// The plaintext, or why the envelope does not open with this key pair and context.
SealResult<std::vector<unsigned char>>
open_with_key_pair(const KeyPair& recipient, ByteView envelope, std::string_view context);

// HKDF-SHA-256: salt = ephemeral public key then recipient public key, input = the shared
// secret, info = `seal_label`, 32 bytes out.
SecretKey sealed_key_derive(KeyView shared, const PublicKey& ephemeral_public,
                            const PublicKey& recipient_public);

} // namespace lanternix::seal
