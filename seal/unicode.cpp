/*
 * Decodes UTF-8 one code point at a time and uses that to strip white space from both ends of a
 * text. Both passes of the trim go through the same strict decoder, so a stray byte 0x85 is not
 * mistaken for the white space U+0085.
 */
#include "seal/unicode.hpp"

namespace lanternix::seal::detail {

// `pos` must be below text.size(), because the lead byte is read before any length check. On
// failure `pos` stays where it was.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  std::size_t length = 0;
  char32_t c = 0;
  char32_t smallest = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - pos < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) {
      return std::nullopt;
    }
    c = (c << 6) | (next & 0x3F);
  }
  // C0 80 decodes to 0, below the two-byte minimum 0x80, and is refused as overlong. Leads F5 to
  // F7 pass the mask above and are caught by the upper bound.
  if (c < smallest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    return std::nullopt;
  }
  pos += length;
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t pos = start;
    auto c = next_code_point(text, pos);
    if (!c || !is_white_space(*c)) {
      break;
    }
    start = pos;
  }
  text.remove_prefix(start);
  // From the end, step back over whole white-space sequences: every one of them is at most
  // three bytes, so try the lengths that could end here.
  bool trimmed = true;
  while (trimmed && !text.empty()) {
    trimmed = false;
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
      std::size_t pos = text.size() - length;
      auto c = next_code_point(text, pos);
      // The sequence must reach the end of the text: in " a", length 2 decodes the space but stops
      // before the "a", which has to stay.
      if (c && pos == text.size() && is_white_space(*c)) {
        text.remove_suffix(length);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

} // namespace lanternix::seal::detail
