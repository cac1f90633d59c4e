// The strict base64url reading of JSON Web Tokens and keys: the URL alphabet without padding,
// after any trailing "=" has been removed.
#pragma once

#include "base/base64.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

// Nothing for a character outside the alphabet, a length that leaves one symbol over, or a last
// symbol whose unused low bits are not zero.
std::optional<base::Bytes> base64url_decode(std::string_view text);

// Without padding.
std::string base64url_encode(std::string_view bytes);

} // namespace lanternix::core
