/*
 * Turns database values into JSON cells that a JavaScript reader can show without changing them.
 * i64_cell and u64_cell hold the integer rule, number up to max_safe_integer and text beyond, and
 * int_text_to_json and js_safe_number route their integers through them. Raw bytes become text
 * when they are printable UTF-8 and a `$hex` object otherwise.
 */
#include "engines/value.hpp"

#include "base/json_text.hpp"
#include "engines/number_text.hpp"
#include "engines/utf8.hpp"

#include <boost/json/string.hpp>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

namespace lanternix::engines {

namespace {

// The view points into the caller's buffer and is empty if the conversion fails.
std::string_view shortest_text(char (&buffer)[64], double x) {
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x);
  return std::string_view(buffer, ec == std::errc{} ? end : buffer);
}

bool printable(char32_t c) {
  if (c == U'\t' || c == U'\n' || c == U'\r') {
    return true;
  }
  // Leaves out the control characters below 0x20 and from 0x7F to 0x9F, and U+FFFD, which usually
  // marks text already damaged.
  return c >= 0x20 && (c < 0x7F || c >= 0xA0) && c != 0xFFFD;
}

} // namespace

boost::json::value i64_cell(std::int64_t n) {
  if (n >= -max_safe_integer && n <= max_safe_integer) {
    return n;
  }
  return boost::json::string(std::to_string(n));
}

boost::json::value u64_cell(std::uint64_t n) {
  if (n <= static_cast<std::uint64_t>(max_safe_integer)) {
    return n;
  }
  return boost::json::string(std::to_string(n));
}

boost::json::value float_cell(double x) {
  // JSON has no numbers for NaN and the infinities, so they travel as text.
  if (std::isnan(x)) {
    return "NaN";
  }
  if (std::isinf(x)) {
    return x > 0 ? "inf" : "-inf";
  }
  return x;
}

boost::json::value number_or_text_cell(std::string_view text) {
  auto number = parse_float_text(text);
  if (number && std::isfinite(*number)) {
    // A double that prints back as another value would show the user a number the database
    // does not hold (a NUMERIC of 23 digits, say): such text stays text. Servers mostly send
    // the shortest form already, which needs no comparison of values.
    char buffer[64];
    const std::string_view shortest = shortest_text(buffer, *number);
    if (shortest == text) {
      return *number;
    }
    // "1.50" differs from the shortest form "1.5" only in its writing, so the decimal values
    // decide.
    auto written = decimal_value(text);
    if (written && written == decimal_value(shortest)) {
      return *number;
    }
  }
  return boost::json::string(text);
}

boost::json::value int_text_to_json(std::string_view text) {
  if (auto n = parse_i64_text(text)) {
    return i64_cell(*n);
  }
  // Reached for values above the signed range, such as 9223372036854775808.
  if (auto n = parse_u64_text(text)) {
    return u64_cell(*n);
  }
  return boost::json::string(text);
}

boost::json::value bytes_cell(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (const auto byte = static_cast<unsigned char>(bytes[pos]); byte < 0x80) {
      if (!printable(byte)) {
        // One unprintable character turns the whole value into hex, so a cell never mixes the two
        // forms. Empty input gives an empty string.
        return hex_cell(bytes);
      }
      ++pos;
      continue;
    }
    auto c = next_utf8_char(bytes, pos);
    if (!c || !printable(*c)) {
      return hex_cell(bytes);
    }
  }
  return boost::json::string(bytes);
}

std::string lower_hex(std::string_view bytes) {
  constexpr std::string_view alphabet = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (char byte : bytes) {
    // Where char is signed, a byte from 0x80 up would be negative and give a wrong index.
    auto b = static_cast<unsigned char>(byte);
    hex += alphabet[b >> 4];
    hex += alphabet[b & 0xF];
  }
  return hex;
}

boost::json::value hex_cell(std::string_view bytes) {
  return boost::json::object{{"$hex", lower_hex(bytes)}};
}

boost::json::value js_safe_number(const boost::json::value& value) {
  switch (value.kind()) {
  case boost::json::kind::uint64:
    return u64_cell(value.get_uint64());
  case boost::json::kind::int64:
    return i64_cell(value.get_int64());
  case boost::json::kind::array:
  case boost::json::kind::object:
    // Nested values become JSON text as a whole, so large integers inside them never reach the
    // reader as numbers.
    return boost::json::string(base::to_json_text(value));
  default:
    return value;
  }
}

} // namespace lanternix::engines
