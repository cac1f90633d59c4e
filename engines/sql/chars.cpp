/*
 * Classifies code points and maps case or trims UTF-8 text for the SQL scanners. Each property
 * test answers ASCII by plain range checks and asks ICU only from U+0080 up. Decoding and trimming
 * step through the bytes with the code point readers of scan.hpp, so cuts fall between code
 * points. The functions share no state and can be called in any order.
 */
#include "engines/sql/chars.hpp"

#include "engines/sql/scan.hpp"

#include <algorithm>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace lanternix::engines {
namespace {

std::string map_case(std::string_view text, bool upper) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // One non-ASCII byte sends the whole text through ICU. Full mapping can change the length ("ß"
  // becomes "SS"), so byte offsets into the input do not hold for the result.
  auto unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  if (upper) {
    // The root locale keeps the result independent of the machine's language; under a Turkish
    // locale "i" would not become "I".
    unicode.toUpper(icu::Locale::getRoot());
  } else {
    unicode.toLower(icu::Locale::getRoot());
  }
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

} // namespace

CodePoints decode_code_points(std::string_view text) {
  CodePoints decoded;
  decoded.points.reserve(text.size());
  decoded.offsets.reserve(text.size() + 1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    const std::size_t length = code_point_at(text, pos, c);
    decoded.points.push_back(c);
    decoded.offsets.push_back(pos);
    pos += length;
  }
  // The closing offset lets offsets[i + 1] end every code point, the last included: "aé" gives
  // offsets 0, 1, 3, and an empty text gives just 0.
  decoded.offsets.push_back(text.size());
  return decoded;
}

bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}

bool is_ascii_alnum(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80)
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_numeric(char32_t c) {
  if (c < 0x80)
    return is_ascii_digit(c);
  const auto type = u_charType(static_cast<UChar32>(c));
  // Goes by general category, so "²" and "Ⅷ" count, while the ideograph "一" is a letter here and
  // passes is_word_char as alphabetic.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_white_space(char32_t c) {
  if (c < 0x80)
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

bool is_word_char(char32_t c) {
  if (c < 0x80)
    return is_ascii_alnum(c) || c == '_';
  return is_alphabetic(c) || is_numeric(c);
}

std::string to_upper_full(std::string_view text) {
  return map_case(text, true);
}

std::string to_lower_full(std::string_view text) {
  return map_case(text, false);
}

std::string_view trim_start_white_space(std::string_view text) {
  std::size_t first = 0;
  char32_t c = 0;
  while (first < text.size()) {
    const std::size_t length = code_point_at(text, first, c);
    if (!is_white_space(c))
      break;
    first += length;
  }
  // The result is a view into the caller's bytes, empty when everything is white space.
  return text.substr(first);
}

std::string_view trim_end_white_space(std::string_view text) {
  std::size_t last = text.size();
  char32_t c = 0;
  while (last > 0) {
    const std::size_t length = code_point_before(text, last, c);
    if (!is_white_space(c))
      break;
    last -= length;
  }
  return text.substr(0, last);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_end_white_space(trim_start_white_space(text));
}

} // namespace lanternix::engines
