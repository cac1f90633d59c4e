/*
 * Reads loosely typed JSON cells as unsigned integers, flags or text, and takes two numbers out of
 * a version text. json_u64 picks its path by the value's kind: numbers are checked directly, while
 * text goes through text_u64, which tries an exact integer first and floating point second. Both
 * floating-point paths end in from_double, which keeps the range limits in one place. No state is
 * shared, and unreadable input becomes none, false or 0 instead of an error.
 */
#include "engines/json_read.hpp"

#include "base/json_text.hpp"
#include "base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace lanternix::engines {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// NaN and negatives give none for JSON numbers but 0 for text, so the number -5.0 is none while
// the text "-5" is 0.
std::optional<std::uint64_t> from_double(double x, bool negative_is_none) {
  if (std::isnan(x) || x < 0) {
    return negative_is_none ? std::nullopt : std::optional<std::uint64_t>(0);
  }
  // The bound is 2^64, the first double too large for the result. Casting it or anything above
  // would be undefined behaviour, so such values become the largest integer.
  if (x >= 18446744073709551616.0) {
    return u64_max;
  }
  return static_cast<std::uint64_t>(x);
}

std::optional<std::uint64_t> text_u64(std::string_view text) {
  text = base::trim(text);
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  // Plain digits are parsed as an integer because a double would round them: 9007199254740993
  // would come back as 9007199254740992. Digits beyond 64 bits fail here and reach the largest
  // value through strtod.
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t n = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (error == std::errc() && end == digits.data() + digits.size()) {
      return n;
    }
  }
  // Everything else is read as a decimal floating-point number, as a whole.
  const std::string owned(text);
  if (owned.empty() || owned.find_first_of("xXpP") != std::string::npos) {
    return std::nullopt;
  }
  char* end = nullptr;
  const double x = std::strtod(owned.c_str(), &end);
  // strtod stops at the first character it can't use, so "12 MB" leaves end short of the text's
  // end and gives none, not 12.
  if (end != owned.c_str() + owned.size()) {
    return std::nullopt;
  }
  return from_double(x, false);
}

std::uint32_t u32_piece(std::string_view piece) {
  std::uint32_t n = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  return error == std::errc() && end == piece.data() + piece.size() ? n : 0;
}

} // namespace

std::optional<std::uint64_t> json_u64(const boost::json::value& value) {
  switch (value.kind()) {
  case boost::json::kind::uint64:
    return value.get_uint64();
  case boost::json::kind::int64:
    if (value.get_int64() < 0) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(value.get_int64());
  case boost::json::kind::double_:
    return from_double(value.get_double(), true);
  case boost::json::kind::string:
    return text_u64(value.get_string());
  default:
    return std::nullopt;
  }
}

bool truthy(const boost::json::value& value) {
  switch (value.kind()) {
  case boost::json::kind::string: {
    const std::string_view text = value.get_string();
    return text == "t" || text == "1" || text == "on" || text == "yes" || text == "YES" ||
           text == "true";
  }
  case boost::json::kind::bool_:
    return value.get_bool();
  case boost::json::kind::int64:
    return value.get_int64() != 0;
  case boost::json::kind::uint64:
    return value.get_uint64() != 0 &&
           value.get_uint64() <=
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  default:
    return false;
  }
}

std::optional<std::string> json_text(const boost::json::value& value) {
  if (value.is_null()) {
    return std::nullopt;
  }
  if (value.is_string()) {
    return std::string(value.get_string());
  }
  return base::to_json_text(value);
}

std::pair<std::uint32_t, std::uint32_t> parse_version(std::string_view text) {
  text = base::trim(text);
  const std::size_t end = text.find_first_not_of("0123456789.");
  text = text.substr(0, end);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // "8.0.36-log" has been cut to "8.0.36" by now and gives 8 and 0. Empty pieces are skipped, so
  // "8..4" gives 8 and 4.
  while (start <= text.size() && pieces.size() < 2) {
    const std::size_t dot = std::min(text.find('.', start), text.size());
    if (dot > start) {
      pieces.push_back(text.substr(start, dot - start));
    }
    start = dot + 1;
  }
  return {pieces.size() > 0 ? u32_piece(pieces[0]) : 0,
          pieces.size() > 1 ? u32_piece(pieces[1]) : 0};
}

} // namespace lanternix::engines
