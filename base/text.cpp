/*
 * Trims, fills, encodes and decodes text one byte at a time, without regard to locale or character
 * encoding. The trimming functions return views into the caller's text, which must outlive them;
 * the others build new strings. Decoding "%XY" relies on hex_digit_value to tell a real escape
 * from a stray "%".
 */
#include "base/text.hpp"

namespace lanternix::base {

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) {
    return {};
  }
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string format_placeholders(std::string_view templ,
                                std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  size_t pos = 0;
  while (pos < templ.size()) {
    auto hole = templ.find("{}", pos);
    // Once the arguments run out, the rest is copied as it stands, with any "{}" still in it.
    // Arguments left over are ignored.
    if (hole == std::string_view::npos || next == args.end()) {
      out += templ.substr(pos);
      break;
    }
    out += templ.substr(pos, hole - pos);
    out += *next++;
    // The search goes on in the template, not in the output, so a "{}" inside an argument is not
    // filled: "{} of {}" with "{}" and "3" gives "{} of 3".
    pos = hole + 2;
  }
  return out;
}

std::string url_encode(std::string_view text, std::string_view also_kept) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a byte from 0x80 up would be negative and the shift below would index
    // outside the table. As unsigned, 0xC3 gives 12 and 3, so "%C3".
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                      byte == '~' || also_kept.find(c) != std::string_view::npos;
    if (kept) {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    }
  }
  return out;
}

std::string url_decode(std::string_view text, PlusSign plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the "%", so a "%4" at the end is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit_value(text[i + 1]);
      const int low = hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop steps over the "%". Decoded bytes are not looked at
        // again, so "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    out += text[i] == '+' && plus == PlusSign::space ? ' ' : text[i];
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::string lower_hex(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
  }
  return out;
}

} // namespace lanternix::base
