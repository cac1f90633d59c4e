// ASCII-only letter case, for names that are compared or normalised without regard to case
// (host names of forwards, PEM header names, cipher names). Other bytes are left as they are.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace lanternix::tunnel {

inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

} // namespace lanternix::tunnel
