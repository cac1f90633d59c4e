// Small text helpers used across libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lanternix::base {

// White space as Unicode's ASCII subset defines it (space, \t, \n, \v, \f, \r).
std::string_view trim(std::string_view text);

// The text without the "/" characters at its end ("/" itself becomes empty).
std::string_view without_trailing_slashes(std::string_view text);

// Letters, digits, "-", ".", "_", "~" and the bytes of `also_kept` stay; every other byte becomes
// "%XY" (upper-case hex), so a space is "%20" and "/" is "%2F". Safe as one URL path segment or
// query value.
std::string url_encode(std::string_view text, std::string_view also_kept = {});

// What a "+" means when "%XY" escapes are decoded: a space in form-encoded query strings, itself in
// paths.
enum class PlusSign { kept, space };

// "%XY" escapes decoded (either case); a "%" that starts no escape stays as it is.
std::string url_decode(std::string_view text, PlusSign plus = PlusSign::kept);

// Replaces each "{}" in order with the next argument; extra placeholders stay as they are.
std::string format_placeholders(std::string_view templ,
                                std::initializer_list<std::string_view> args);

// The value of one hexadecimal digit of either case, or -1 for any other character.
int hex_digit_value(char c);

// How many decimal digits the number has (1 for 0).
constexpr std::size_t decimal_digits(std::uint64_t number) {
  std::size_t digits = 1;
  while (number >= 10) {
    number /= 10;
    ++digits;
  }
  return digits;
}

// Two lower-case hexadecimal digits per byte.
std::string lower_hex(std::span<const unsigned char> bytes);

} // namespace lanternix::base
