// base64url without padding (RFC 4648 §5), as every binary value of the tablet link travels.
//
// The encoder never writes "=". The decoder refuses any character outside the URL alphabet, so
// padding too, then decodes strictly; a text whose last symbol carries non-zero unused bits is
// read once more with those bits cleared, since some encoders leave them set.
#pragma once

#include "seal/keys.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::remote {

using Bytes = std::vector<unsigned char>;
using seal::ByteView;

inline constexpr std::string_view bad_base64url = "bad base64url";

std::string b64url(ByteView bytes);

// The bytes, or `bad_base64url`.
std::expected<Bytes, std::string> b64url_decode(std::string_view text);

} // namespace lanternix::remote
