/*
 * Converts between system clock times and RFC 3339 texts, and counts milliseconds. Writing splits
 * a time into a UTC day and a time of day. Reading walks the text with one shared position that
 * read_digits and expect move forward, so the order of the calls is the grammar, and the first
 * mismatch ends it with no result.
 */
#include "base/time.hpp"

#include <cctype>
#include <fmt/format.h>

namespace lanternix::base {

using namespace std::chrono;

std::string rfc3339(SystemTime at) {
  auto micros = time_point_cast<microseconds>(at);
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one second
  // before the epoch is day -1 plus 23:59:59.
  auto day = floor<days>(micros);
  year_month_day ymd{day};
  hh_mm_ss hms{micros - day};
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // Padded to six digits, so 500 microseconds become ".000500" and not ".500".
  if (auto sub = hms.subseconds().count(); sub != 0) {
    text += fmt::format(".{:06}", sub);
  }
  return text + "+00:00";
}

std::string rfc3339_now() {
  return rfc3339(system_clock::now());
}

namespace {

// Reads exactly `count` digits. The position moves only on success, but `out` may already hold a
// partial value on failure.
bool read_digits(std::string_view text, size_t& pos, size_t count, int& out) {
  if (pos + count > text.size()) {
    return false;
  }
  out = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

// Takes one character if it is among `any_of`; past the end of the text it fails.
bool expect(std::string_view text, size_t& pos, std::string_view any_of) {
  if (pos >= text.size() || any_of.find(text[pos]) == std::string_view::npos) {
    return false;
  }
  ++pos;
  return true;
}

} // namespace

std::optional<SystemTime> parse_rfc3339(std::string_view text) {
  size_t pos = 0;
  int y, mo, d, h, mi, s;
  // The chain stops at the first failure, so all six numbers are set once it passes. A lower-case
  // "t" or a space may also stand between date and time.
  if (!read_digits(text, pos, 4, y) || !expect(text, pos, "-") || !read_digits(text, pos, 2, mo) ||
      !expect(text, pos, "-") || !read_digits(text, pos, 2, d) || !expect(text, pos, "Tt ") ||
      !read_digits(text, pos, 2, h) || !expect(text, pos, ":") || !read_digits(text, pos, 2, mi) ||
      !expect(text, pos, ":") || !read_digits(text, pos, 2, s)) {
    return std::nullopt;
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() knows the month lengths and leap years, so 30 February fails here. Second 60 is let
  // through for leap seconds and carries into the next minute in the sum below.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) {
    return std::nullopt;
  }
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    // The first digit is worth 100,000,000 ns, so ".5" gives 500,000,000. After nine digits the
    // scale is 0, so further digits are read but add nothing.
    int64_t scale = 100'000'000;
    size_t start = pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A "." needs at least one digit after it.
    if (pos == start) {
      return std::nullopt;
    }
  }
  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ":") ||
        !read_digits(text, pos, 2, om)) {
      return std::nullopt;
    }
    // The sign applies to hours and minutes alike: "-03:30" is -210.
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  // Anything after the offset makes the whole text invalid.
  if (pos != text.size()) {
    return std::nullopt;
  }
  // The text gives local time, so the offset is subtracted to reach UTC: 21:22 at +02:00 is 19:22.
  auto at = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{nanos} -
            minutes{offset_minutes};
  return time_point_cast<system_clock::duration>(at);
}

int64_t unix_millis(SystemTime at) {
  return duration_cast<milliseconds>(at.time_since_epoch()).count();
}

int64_t unix_millis_now() {
  return unix_millis(system_clock::now());
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

} // namespace lanternix::base
