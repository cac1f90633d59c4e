/*
 * Checks, cuts and writes UTF-8 by its bit patterns: the lead byte tells how many continuation
 * bytes (10xxxxxx) follow. is_utf8 decodes each character in full, since some faults show only in
 * the resulting code point. first_chars merely looks for continuation bytes and does not validate,
 * so it suits text already known to be well-formed.
 */
#include "base/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lanternix::base {

bool is_utf8(std::string_view text) {
  // Most of a large text (a JSON answer) is ASCII: eight bytes without a high bit pass at once.
  constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i >= 8) {
      std::uint64_t eight = 0;
      // memcpy because the position need not be aligned for a 64-bit read. Byte order does not
      // matter, as the mask is the same for every byte.
      std::memcpy(&eight, text.data() + i, 8);
      if ((eight & high_bits) == 0) {
        i += 8;
        continue;
      }
    }
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      point = lead & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the last byte needed; at or past the end, the character is cut
    // short.
    if (i + extra >= text.size()) {
      return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      // Each continuation byte adds six bits: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
      point = (point << 6) | (next & 0x3F);
    }
    // The smallest code point that needs this many extra bytes; anything lower is overlong. C0 AF
    // decodes to 0x2F, below 0x80, and is refused.
    constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (point < smallest[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
    // Steps at least one byte before testing, so the loop advances even when the text starts with
    // a continuation byte.
    do {
      ++at;
    } while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80);
  }
  return text.substr(0, at);
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    // For example 0x4E2D splits into 4, 0x38 and 0x2D and is written as E4 B8 AD.
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

} // namespace lanternix::base
