// Nonces and commitments of pairings travel and are kept as hexadecimal text.
#pragma once

#include "base/text.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace lanternix::core {

// The bytes of hexadecimal text of either case; none for an odd length or another character.
inline std::optional<std::vector<unsigned char>> hex_bytes(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<unsigned char> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = base::hex_digit_value(text[i]);
    const int low = base::hex_digit_value(text[i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return bytes;
}

} // namespace lanternix::core
