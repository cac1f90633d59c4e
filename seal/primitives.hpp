// Internal to the sealing library: the primitives its formats are built from, over libsodium
// (XChaCha20-Poly1305, X25519, SHA-256, random bytes, wiping) and OpenSSL (HKDF-SHA-256).
//
// A failure of these with valid sizes is a fault of the platform (no random source, no digest
// provider), not of the input; such a failure stops the process instead of sealing badly.
#pragma once

#include "seal/keys.hpp"

#include <array>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace lanternix::seal::detail {

using Digest = std::array<unsigned char, 32>;

void random_fill(std::span<unsigned char> out);
void wipe(std::span<unsigned char> bytes);

// HKDF-SHA-256 with 32 bytes out; an empty salt means RFC 5869's default of 32 zero bytes.
SecretKey hkdf_sha256(ByteView salt, ByteView input_key, ByteView info);

// SHA-256 over the parts in order.
Digest sha256(std::initializer_list<ByteView> parts);

// X25519 with the base point.
PublicKey x25519_base(KeyView secret);

// X25519(secret, point); false when the result is all zero (a low-order point).
bool x25519(KeyView secret, const PublicKey& point, SecretKey& shared);

// XChaCha20-Poly1305: `out` receives the ciphertext followed by the 16-byte tag.
void aead_encrypt(KeyView key, std::span<const unsigned char, 24> nonce, ByteView aad,
                  ByteView plaintext, unsigned char* out);

// The plaintext, or none when the tag does not verify.
std::optional<std::vector<unsigned char>> aead_decrypt(KeyView key,
                                                       std::span<const unsigned char, 24> nonce,
                                                       ByteView aad, ByteView ciphertext);

} // namespace lanternix::seal::detail
