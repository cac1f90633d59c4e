#include "core/mcp/oauth/base64url.hpp"

#include <algorithm>

namespace lanternix::core {

std::optional<base::Bytes> base64url_decode(std::string_view text) {
  // The standard decoder is strict already; only the two symbols that differ are swapped.
  if (text.find_first_of("+/") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string standard(text);
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  return base::base64_decode(standard);
}

std::string base64url_encode(std::string_view bytes) {
  std::string text = base::base64_encode(bytes, base::Padding::without);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

} // namespace lanternix::core
