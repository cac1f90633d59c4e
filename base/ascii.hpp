// ASCII-only case folding, for the protocol texts that are case-blind in ASCII alone (schemes,
// host names, header names).
#pragma once

#include <string>
#include <string_view>

namespace lanternix::base {

// The text with ASCII letters in lower case; every other byte as it is.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

} // namespace lanternix::base
