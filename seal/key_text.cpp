/*
 * Converts keys to and from Base64 text, writing one alphabet but reading both. Parsing a public
 * key builds on the general decoder, so a decoding error is passed on unchanged and a wrong length
 * gets its own error.
 */
#include "seal/key_text.hpp"

#include "base/base64.hpp"
#include "seal/unicode.hpp"

#include <algorithm>

namespace lanternix::seal {

std::string b64url_encode_key(KeyView value) {
  return base::base64url_encode(value.data(), value.size());
}

SealResult<std::vector<unsigned char>> b64_decode_any(std::string_view text) {
  // Mapping the URL-safe symbols onto the standard ones reads both alphabets, also mixed.
  std::string standard(detail::trim_white_space(text));
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  auto bytes = base::base64_decode(standard);
  if (!bytes) {
    return std::unexpected(SealError::invalid_base64());
  }
  return std::move(*bytes);
}

SealResult<PublicKey> parse_public_key(std::string_view text) {
  auto bytes = b64_decode_any(text);
  if (!bytes) {
    return std::unexpected(bytes.error());
  }
  // Must precede the copy below, which writes every decoded byte into a fixed 32-byte array; 33
  // bytes would run past its end.
  if (bytes->size() != key_size) {
    return std::unexpected(SealError::invalid_key(public_key_length_reason));
  }
  PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

} // namespace lanternix::seal
