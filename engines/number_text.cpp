/*
 * Turns text into integers, doubles or a comparable decimal form, and gives nothing when a
 * character is left over. Integers and doubles go through `std::from_chars`, with checks around it
 * for signs and spellings where it differs from the grammar. `decimal_value` scans by hand and
 * never builds a double, so a long decimal keeps its significant digits.
 */
#include "engines/number_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <type_traits>

namespace lanternix::engines {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

template <typename Int> std::optional<Int> parse_integer(std::string_view text) {
  bool plus = !text.empty() && text.front() == '+';
  if (plus) {
    text.remove_prefix(1);
  }
  // Once a plus has been taken off, a minus is no longer allowed; without this "+-5" would be read
  // as -5, because `from_chars` takes a minus for signed types.
  bool minus_allowed = std::is_signed_v<Int> && !plus;
  if (text.empty() || !(is_digit(text.front()) || (minus_allowed && text.front() == '-'))) {
    return std::nullopt;
  }
  Int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An out-of-range number sets `ec`, and "12a" stops with `end` before the last character; both
  // count as no number.
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

} // namespace

std::optional<std::int64_t> parse_i64_text(std::string_view text) {
  return parse_integer<std::int64_t>(text);
}

std::optional<std::uint64_t> parse_u64_text(std::string_view text) {
  return parse_integer<std::uint64_t>(text);
}

std::optional<double> parse_float_text(std::string_view text) {
  // from_chars takes no plus sign; one may stand before an unsigned number.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // `from_chars` would accept the minus in "+-1", so a second sign is refused here.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
      return std::nullopt;
    }
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  // from_chars also reads "nan(...)", which the grammar does not have. Only a NaN is looked at
  // again: a search of every number's text costs more than reading it.
  if (std::isnan(value) && text.find('(') != std::string_view::npos) {
    return std::nullopt;
  }
  return value;
}

std::optional<DecimalValue> decimal_value(std::string_view text) {
  DecimalValue out;
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    out.negative = text[pos] == '-';
    ++pos;
  }
  std::string mantissa;
  std::int64_t point_shift = 0;
  for (; pos < text.size() && is_digit(text[pos]); ++pos) {
    mantissa += text[pos];
  }
  if (pos < text.size() && text[pos] == '.') {
    for (++pos; pos < text.size() && is_digit(text[pos]); ++pos) {
      mantissa += text[pos];
      --point_shift;
    }
  }
  if (mantissa.empty()) {
    return std::nullopt;
  }
  std::int64_t written_exponent = 0;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    bool exponent_negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      exponent_negative = text[pos] == '-';
      ++pos;
    }
    if (pos == text.size() || !is_digit(text[pos])) {
      return std::nullopt;
    }
    // Far beyond any double's exponent, and far from overflowing the sum below.
    constexpr std::int64_t saturated = 1'000'000'000'000;
    for (; pos < text.size() && is_digit(text[pos]); ++pos) {
      written_exponent = std::min(saturated, written_exponent * 10 + (text[pos] - '0'));
    }
    if (exponent_negative) {
      written_exponent = -written_exponent;
    }
  }
  // Checked before the zero case below, so "0x" is refused and not taken for zero.
  if (pos != text.size()) {
    return std::nullopt;
  }
  auto first = mantissa.find_first_not_of('0');
  // A fresh value drops the sign and exponent read so far: "-0.00e5" equals "0".
  if (first == std::string::npos) {
    return DecimalValue{};
  }
  auto last = mantissa.find_last_not_of('0');
  out.digits = mantissa.substr(first, last - first + 1);
  // For "12.50e3" the mantissa is "1250" and `point_shift` is -2; one trailing zero is cut, so the
  // digits are "125" and the exponent is 3 - 2 + 1 = 2.
  out.exponent =
      written_exponent + point_shift + static_cast<std::int64_t>(mantissa.size() - 1 - last);
  return out;
}

} // namespace lanternix::engines
