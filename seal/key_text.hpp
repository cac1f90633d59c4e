// Text forms of keys, nonces and tags.
//
// Tags and the public key inside attestation messages are written URL-safe without padding
// (`b64url_encode_key`); keys, nonces and tags received from other parties are read in either
// Base64 alphabet, mixed, with or without padding (`b64_decode_any`). Blob texts (sealed secrets,
// grant seals, published device keys) use base/base64.hpp's standard alphabet without padding.
#pragma once

#include "seal/keys.hpp"
#include "seal/seal_error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace lanternix::seal {

// 43 characters of the URL-safe alphabet ('-', '_'), no padding.
std::string b64url_encode_key(KeyView value);

// Trims Unicode white space at both ends, then decodes '+/' and '-_' alike; '=' padding is
// optional. A space inside, a foreign character, an impossible length or non-zero trailing bits
// give the invalid-Base64 kind.
SealResult<std::vector<unsigned char>> b64_decode_any(std::string_view text);

// `b64_decode_any`, then exactly 32 bytes (else invalid key "a public key is 32 bytes").
SealResult<PublicKey> parse_public_key(std::string_view text);

} // namespace lanternix::seal
