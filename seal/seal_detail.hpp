// The sealing operations with their random inputs given by the caller instead of drawn.
//
// Only for fixed test vectors, which let another implementation check its output byte for byte;
// product code calls the forms in sym_envelope.hpp, sealed_envelope.hpp and codes.hpp, which draw
// fresh random bytes for every call. Reusing a nonce under one key breaks the cipher.
#pragma once

#include "seal/keys.hpp"
#include "seal/seal_error.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::seal::detail {

using Nonce = std::array<unsigned char, 24>;

std::vector<unsigned char> seal_sym_with_nonce(KeyView key, const Nonce& nonce, ByteView plaintext,
                                               std::string_view context);

SealResult<std::vector<unsigned char>>
seal_to_public_key_with(KeyView ephemeral_secret, const Nonce& nonce, const PublicKey& recipient,
                        ByteView plaintext, std::string_view context);

// The recovery code whose symbols are the low 5 bits of these 26 bytes.
std::string recovery_code_from_bytes(std::span<const unsigned char, 26> random_bytes);

} // namespace lanternix::seal::detail
