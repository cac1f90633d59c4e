#include "base/json_text.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace lanternix::base {

std::size_t format_js_number(char* out, double number) {
  if (!std::isfinite(number)) {
    std::memcpy(out, "null", 4);
    return 4;
  }
  if (number == 0) {
    out[0] = '0'; // JavaScript prints -0 as "0" too
    return 1;
  }
  // Whole numbers up to 2^53 print as their integer digits.
  constexpr double exact_integers = 9007199254740992.0;
  if (std::abs(number) <= exact_integers && number == std::trunc(number)) {
    auto [end, ec] = std::to_chars(out, out + 32, static_cast<std::int64_t>(number));
    return static_cast<std::size_t>(end - out);
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]x
  char buffer[64];
  auto [sci_end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  char* at_out = out;
  const char* at = buffer;
  if (*at == '-') {
    *at_out++ = '-';
    ++at;
  }
  char digits[32];
  int k = 0;
  while (at < sci_end && *at != 'e') {
    if (*at != '.') {
      digits[k++] = *at;
    }
    ++at;
  }
  int exponent = 0;
  if (at < sci_end) {
    const char* exp_from = at + 1;
    if (exp_from < sci_end && *exp_from == '+') {
      ++exp_from;
    }
    std::from_chars(exp_from, sci_end, exponent);
  }
  const int n = exponent + 1; // position of the decimal point relative to the digits
  const auto count = [](int value) { return static_cast<std::size_t>(value); };
  const auto copy = [&](const char* from, std::size_t length) {
    std::memcpy(at_out, from, length);
    at_out += length;
  };
  const auto zeros = [&](std::size_t length) {
    std::memset(at_out, '0', length);
    at_out += length;
  };
  if (k <= n && n <= 21) {
    copy(digits, count(k));
    zeros(count(n - k));
  } else if (0 < n && n <= 21) {
    copy(digits, count(n));
    *at_out++ = '.';
    copy(digits + n, count(k - n));
  } else if (-6 < n && n <= 0) {
    copy("0.", 2);
    zeros(count(-n));
    copy(digits, count(k));
  } else {
    *at_out++ = digits[0];
    if (k > 1) {
      *at_out++ = '.';
      copy(digits + 1, count(k - 1));
    }
    *at_out++ = 'e';
    *at_out++ = n - 1 >= 0 ? '+' : '-';
    auto [exp_end, exp_ec] = std::to_chars(at_out, at_out + 8, std::abs(n - 1));
    at_out = exp_end;
  }
  return static_cast<std::size_t>(at_out - out);
}

std::string js_number_text(double number) {
  char buffer[40];
  return std::string(buffer, format_js_number(buffer, number));
}

void JsonTextWriter::grow(std::size_t count) {
  const std::size_t wanted = std::max(text_.size() * 2, used_ + count);
  text_.resize(used_); // only the written bytes move to the larger block
  text_.resize_and_overwrite(wanted, [](char*, std::size_t size) { return size; });
}

std::string JsonTextWriter::finish() && {
  text_.resize(used_);
  return std::move(text_);
}

namespace {

// Per byte, what follows the backslash of its escape: 0 for a byte written as it is, 'u' for
// the \u00xx form. This is the escaping of boost::json::serialize: '"' and '\\', the control
// characters below 0x20 as \b \t \n \f \r or \u00xx (lower-case hex), every other byte as it is.
constexpr std::array<char, 256> escapes = [] {
  std::array<char, 256> table{};
  for (int byte = 0; byte < 0x20; ++byte) {
    table[static_cast<std::size_t>(byte)] = 'u';
  }
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

} // namespace

std::size_t json_string_length(std::string_view text) {
  std::size_t length = text.size() + 2;
  for (const char byte : text) {
    const char escape = escapes[static_cast<unsigned char>(byte)];
    length += escape == 0 ? 0 : escape == 'u' ? 5 : 1;
  }
  return length;
}

std::size_t expected_json_length(const boost::json::value& value) {
  switch (value.kind()) {
  case boost::json::kind::null:
  case boost::json::kind::bool_:
    return 5;
  case boost::json::kind::int64: {
    const std::int64_t number = value.get_int64();
    return number < 0 ? 1 + decimal_digits(0 - static_cast<std::uint64_t>(number))
                      : decimal_digits(static_cast<std::uint64_t>(number));
  }
  case boost::json::kind::uint64:
    return decimal_digits(value.get_uint64());
  case boost::json::kind::double_:
    return 18;
  case boost::json::kind::string:
    return value.get_string().size() + 2;
  case boost::json::kind::array: {
    std::size_t length = 2;
    for (const auto& item : value.get_array()) {
      length += expected_json_length(item) + 1;
    }
    return length;
  }
  case boost::json::kind::object: {
    std::size_t length = 2;
    for (const auto& [key, item] : value.get_object()) {
      length += key.size() + 4 + expected_json_length(item);
    }
    return length;
  }
  }
  return 0;
}

namespace {

// Marks (the high bit of each byte's lane) the bytes of `word` that need an escape: a quote, a
// backslash, a byte below 0x20. Only the lowest mark is sure to be one of them: a lane above a
// marked one may be marked by a borrow.
std::uint64_t escape_lanes(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  const auto zero_lanes = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  return zero_lanes(word ^ (ones * '"')) | zero_lanes(word ^ (ones * '\\')) |
         ((word - ones * 0x20) & ~word & highs);
}

std::size_t lowest_lane(std::uint64_t lanes) {
  return static_cast<std::size_t>(std::endian::native == std::endian::little
                                      ? std::countr_zero(lanes)
                                      : std::countl_zero(lanes)) /
         8;
}

} // namespace

bool plain_json_ascii(std::string_view text) {
  constexpr std::uint64_t highs = 0x8080808080808080;
  const char* at = text.data();
  const char* const end = at + text.size();
  // Among ASCII bytes nothing borrows across lanes unless a lane needs an escape.
  for (; end - at >= 8; at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, sizeof word);
    if (((word & highs) | escape_lanes(word)) != 0) {
      return false;
    }
  }
  for (; at != end; ++at) {
    const auto byte = static_cast<unsigned char>(*at);
    if (byte >= 0x80 || escapes[byte] != 0) {
      return false;
    }
  }
  return true;
}

// Runs of plain bytes are found eight at a time and copied whole.
void JsonTextWriter::string(std::string_view text) {
  put('"');
  string_chars(text);
  put('"');
}

void JsonTextWriter::string_chars(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const char* at = text.data();
  const char* const end = at + text.size();
  for (;;) {
    const char* plain = at;
    while (end - at >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, at, sizeof word);
      if (const std::uint64_t lanes = escape_lanes(word); lanes != 0) {
        at += lowest_lane(lanes);
        break;
      }
      at += 8;
    }
    while (at != end && escapes[static_cast<unsigned char>(*at)] == 0) {
      ++at;
    }
    append(plain, static_cast<std::size_t>(at - plain));
    if (at == end) {
      break;
    }
    const auto byte = static_cast<unsigned char>(*at++);
    char* escape = room(6);
    escape[0] = '\\';
    if (escapes[byte] != 'u') {
      escape[1] = escapes[byte];
      advance(2);
    } else {
      escape[1] = 'u';
      escape[2] = '0';
      escape[3] = '0';
      escape[4] = hex[byte >> 4];
      escape[5] = hex[byte & 15];
      advance(6);
    }
  }
}

void JsonTextWriter::integer(std::int64_t number) {
  char* at = room(24);
  auto [end, ec] = std::to_chars(at, at + 24, number);
  advance(static_cast<std::size_t>(end - at));
}

void JsonTextWriter::integer(std::uint64_t number) {
  char* at = room(24);
  auto [end, ec] = std::to_chars(at, at + 24, number);
  advance(static_cast<std::size_t>(end - at));
}

void JsonTextWriter::number(double number) {
  advance(format_js_number(room(32), number));
}

void JsonTextWriter::value(const boost::json::value& value) {
  switch (value.kind()) {
  case boost::json::kind::null:
    append("null", 4);
    break;
  case boost::json::kind::bool_:
    if (value.get_bool()) {
      append("true", 4);
    } else {
      append("false", 5);
    }
    break;
  case boost::json::kind::int64:
    integer(value.get_int64());
    break;
  case boost::json::kind::uint64:
    integer(value.get_uint64());
    break;
  case boost::json::kind::double_:
    number(value.get_double());
    break;
  case boost::json::kind::string:
    string(value.get_string());
    break;
  case boost::json::kind::array: {
    const auto& items = value.get_array();
    array(items.size(), [&](std::size_t i) { this->value(items[i]); });
    break;
  }
  case boost::json::kind::object:
    object(value.get_object(), [](std::string_view) { return false; });
    break;
  }
}

std::string to_json_text(const boost::json::value& value) {
  JsonTextWriter out(expected_json_length(value));
  out.value(value);
  return std::move(out).finish();
}

} // namespace lanternix::base
