// NIST P-256 keys of the tablet link: the host's identity, the tablets' keys and the ephemeral
// keys of each channel handshake, and the Diffie-Hellman secret between two of them.
//
// Public keys travel as the 65-byte uncompressed SEC1 point (0x04 ‖ X ‖ Y); every key that comes
// from outside passes `parse_public_key`, which checks the length, the form and that the point
// lies on the curve. Secret scalars live in `seal::SecretKey`, which wipes itself.
#pragma once

#include "seal/keys.hpp"

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace lanternix::remote {

using seal::ByteView;
using seal::SecretKey;

inline constexpr std::size_t public_key_size = 65;
using PublicKeyBytes = std::array<unsigned char, public_key_size>;

inline constexpr std::string_view bad_public_key = "bad public key";
inline constexpr std::string_view bad_private_key = "bad private key";

struct P256KeyPair {
  SecretKey secret;            // d, 32 bytes big-endian, 1 ≤ d ≤ n − 1
  PublicKeyBytes public_key{}; // d·G, uncompressed
};

// Draws 32 bytes until they read as a scalar in range.
P256KeyPair generate_key_pair();

// d·G of a scalar `secret_key_from_bytes` accepted.
PublicKeyBytes public_key_of(const SecretKey& secret);

// 32 bytes, or 24 to 31 left-padded with zero bytes, whose value lies in 1..n−1; else
// `bad_private_key`.
std::expected<SecretKey, std::string> secret_key_from_bytes(ByteView bytes);

// Exactly 65 bytes, starting with 0x04, a point of the curve; else `bad_public_key`.
std::expected<PublicKeyBytes, std::string> parse_public_key(ByteView bytes);

// The raw Diffie-Hellman secret: the 32-byte big-endian X of secret·peer, as a 256-bit
// deriveBits answers it on the tablet. The peer key passes `parse_public_key` first.
std::expected<SecretKey, std::string> ecdh_shared_secret(const SecretKey& secret, ByteView peer);

// ---- signatures ----

inline constexpr std::size_t signature_size = 64;

// True when `signature` (r ‖ s, each 32 bytes big-endian, 1 ≤ r, s ≤ n − 1) is an ECDSA
// signature with SHA-256 of `message` by `key`. Any s in range counts (no low-s rule).
bool ecdsa_verify(const PublicKeyBytes& key, ByteView message, ByteView signature);

} // namespace lanternix::remote
