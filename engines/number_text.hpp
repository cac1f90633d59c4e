// Reading numbers out of text, strictly: the whole text must be the number.
//
// The cell rules and the JSON readers decide by whether a text is exactly an integer or a
// decimal number, so none of these skips white space or stops at trailing characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::engines {

// An optional plus or minus sign, then one or more ASCII digits, within range.
std::optional<std::int64_t> parse_i64_text(std::string_view text);
// An optional plus sign, then one or more ASCII digits, within range.
std::optional<std::uint64_t> parse_u64_text(std::string_view text);

// The decimal floating-point grammar: optional sign, digits with an optional point and
// fraction (one digit at least), optional exponent; also inf, infinity and nan in any case.
// A value beyond the double range is no number.
std::optional<double> parse_float_text(std::string_view text);

// A decimal number reduced to its value: the significant digits without leading or trailing
// zeros and the power of ten of the last one. Zero has no digits and no sign, so "0.50",
// "+5e-1" and "0.5" compare equal.
struct DecimalValue {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;

  bool operator==(const DecimalValue&) const = default;
};

// The value a finite decimal text spells (the grammar above without its words).
std::optional<DecimalValue> decimal_value(std::string_view text);

} // namespace lanternix::engines
