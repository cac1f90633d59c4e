// RFC 3339 time texts as the store writes them: UTC with the offset "+00:00".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::base {

using SystemTime = std::chrono::system_clock::time_point;

// "2026-12-15T19:22:39.123456+00:00": microseconds when present, none when whole.
std::string rfc3339(SystemTime at);
std::string rfc3339_now();

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; nothing for any other text.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// Whole milliseconds of the monotonic clock since `start`: how long a run or request took.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// Milliseconds since the Unix epoch.
int64_t unix_millis(SystemTime at);
int64_t unix_millis_now();

} // namespace lanternix::base
