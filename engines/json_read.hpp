// Readers of JSON values and version texts shared by connect, listing and describe.
//
// Each accepts any input and answers a defined value: cells from different drivers, server
// replies and version texts of every shape are read the same way.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lanternix::engines {

// An unsigned integer from a number (fractions truncated, negatives none) or from decimal text
// ("+42", " 7 ", "1e3"; "-5" gives 0, a value beyond 64 bits gives the largest).
std::optional<std::uint64_t> json_u64(const boost::json::value& value);

// True for the texts "t", "1", "on", "yes", "YES", "true", for true, and for a non-zero signed
// 64-bit integer; false for everything else.
bool truthy(const boost::json::value& value);

// Null gives none, a string itself, anything else its compact JSON text.
std::optional<std::string> json_text(const boost::json::value& value);

// (major, minor) from the leading digits-and-dots run of the trimmed text; a missing or
// oversized piece is 0.
std::pair<std::uint32_t, std::uint32_t> parse_version(std::string_view text);

} // namespace lanternix::engines
