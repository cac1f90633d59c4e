// Cells: engine values as the front end's JSON, kept exact and readable.
//
// The front end's numbers are doubles, so only integers of at most 2^53 - 1 in magnitude travel
// as JSON integers and any other integer as its decimal text; numeric text becomes a number only
// when that number prints back as the same decimal value; bytes that are not printable UTF-8
// travel as a hex object {"$hex": "..."}. Every function here accepts any input and never fails.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace lanternix::engines {

inline constexpr std::int64_t max_safe_integer = 9007199254740991; // 2^53 - 1

// A safe integer as a JSON integer, any other as its decimal text.
boost::json::value i64_cell(std::int64_t n);
boost::json::value u64_cell(std::uint64_t n);

// A finite double stays a double; NaN, inf and -inf become the texts "NaN", "inf", "-inf".
boost::json::value float_cell(double x);

// The double the text spells, when it is finite and prints back as the same decimal value
// ("12" and "1.50" do, "12345678901234567890.123" and "1e400" do not); else the text itself.
boost::json::value number_or_text_cell(std::string_view text);

// A decimal integer within the signed or unsigned 64-bit range as an integer cell; any other
// text as itself.
boost::json::value int_text_to_json(std::string_view text);

// Printable UTF-8 (tab, line feed and carriage return allowed) as a string, else a hex object.
boost::json::value bytes_cell(std::string_view bytes);

// Two lower-case hex digits per byte, no separators.
std::string lower_hex(std::string_view bytes);

// {"$hex": lower-case hex of the bytes}, whatever they hold.
boost::json::value hex_cell(std::string_view bytes);

// Unsafe integers become their digits, arrays and objects their compact JSON text; anything
// else is returned unchanged.
boost::json::value js_safe_number(const boost::json::value& value);

} // namespace lanternix::engines
