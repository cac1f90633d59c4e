// `SymEnvelope`: a plaintext sealed with a 32-byte symmetric key and bound to a context text.
//
// Layout: version byte 0x01, 24-byte random nonce, XChaCha20-Poly1305 ciphertext followed by its
// 16-byte tag (n + 41 bytes for n plaintext bytes). The associated data is `sym_label` followed
// by the context bytes. Used for local secrets, local data keys, object bodies and the recovery
// blob; the text form of a stored envelope is standard Base64 without padding.
#pragma once

#include "seal/keys.hpp"
#include "seal/seal_error.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::seal {

inline constexpr unsigned char envelope_version = 0x01;
inline constexpr std::size_t nonce_size = 24;
inline constexpr std::size_t tag_size = 16;
inline constexpr std::size_t sym_overhead = 1 + nonce_size + tag_size;

// Seals with a fresh random nonce; two seals of the same input differ.
std::vector<unsigned char> seal_sym(KeyView key, ByteView plaintext, std::string_view context);

// The plaintext, or why the envelope does not open under this key and context.
SealResult<std::vector<unsigned char>> open_sym(KeyView key, ByteView envelope,
                                                std::string_view context);

// Associated data of both envelopes: the label immediately followed by the context bytes.
std::vector<unsigned char> seal_aad(std::string_view label, std::string_view context);

} // namespace lanternix::seal
