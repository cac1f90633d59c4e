// Shell date texts: the readings tried in order, the first that consumes the whole text wins.
#include "engines/mongo/shell_values.hpp"
#include "engines/sql/chars.hpp"

#include <optional>
#include <string>

namespace lanternix::engines {

namespace {

// The zone suffixes that read_offset accepts after the date and time. Whatever it leaves unread
// makes read_with refuse the text.
enum class Offset : std::uint8_t {
  None,  // fields are UTC
  Rfc,   // "Z", "z" or ±hh:mm
  Z,     // ±hhmm or ±hh:mm
  HashZ, // as Z, or "Z", or ±hh
};

struct Pattern {
  bool strict = false; // four-digit year, two-digit fields, separator T, t or space
  bool time = true;    // hh:mm follows the date
  bool seconds = true; // :ss (with an optional fraction) follows hh:mm
  Offset offset = Offset::None;
};

// A reading position in a text the caller must keep alive. A failed read may leave pos advanced,
// so read_with starts every pattern with a new cursor.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool at_end() const { return pos >= text.size(); }
  char peek() const { return pos < text.size() ? text[pos] : '\0'; }
  bool take(char c) {
    // The end test keeps the '\0' that peek gives at the end from passing as a real NUL.
    if (peek() == c && !at_end()) {
      ++pos;
      return true;
    }
    return false;
  }
  // Between `min` and `max` ASCII digits.
  std::optional<std::int64_t> digits(std::size_t min, std::size_t max) {
    std::size_t count = 0;
    std::int64_t value = 0;
    while (count < max && peek() >= '0' && peek() <= '9' && !at_end()) {
      value = value * 10 + (peek() - '0');
      ++pos;
      ++count;
    }
    // Digits beyond max stay unread, so an overlong field fails at the separator after it: a
    // strict year takes 1202 from "12024-" and then meets 4 instead of the dash.
    if (count < min) {
      return std::nullopt;
    }
    return value;
  }
};

bool is_leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m indexes the table and must be 1 to 12; read_with checks the month before it calls this.
std::int64_t days_in_month(std::int64_t y, std::int64_t m) {
  static constexpr std::int64_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years are counted from March, which puts the leap day last, so January and February belong to
  // the year before.
  y -= m <= 2 ? 1 : 0;
  // Subtracting 399 makes the division round down for negative years, which keeps yoe within 0 to
  // 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Days since 1 March. For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306 and doe 135080,
  // and 4 * 146097 + 135080 - 719468 gives 0.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Seconds east of UTC, or nothing when the suffix does not fit the kind: "-05:30" gives -19800.
std::optional<std::int64_t> read_offset(Cursor& c, Offset kind) {
  if (kind == Offset::None) {
    return 0;
  }
  if ((kind == Offset::Rfc || kind == Offset::HashZ) && c.take('Z')) {
    return 0;
  }
  if (kind == Offset::Rfc && c.take('z')) {
    return 0;
  }
  const char sign = c.peek();
  if (sign != '+' && sign != '-') {
    return std::nullopt;
  }
  ++c.pos;
  auto hours = c.digits(2, 2);
  if (!hours || *hours > 23) {
    return std::nullopt;
  }
  std::int64_t minutes = 0;
  if (c.take(':')) {
    auto m = c.digits(2, 2);
    if (!m) {
      return std::nullopt;
    }
    minutes = *m;
  } else if (kind == Offset::Rfc) {
    return std::nullopt;
  } else if (!c.at_end()) {
    auto m = c.digits(2, 2);
    if (!m) {
      return std::nullopt;
    }
    minutes = *m;
  } else if (kind != Offset::HashZ) {
    return std::nullopt;
  }
  if (minutes > 59) {
    return std::nullopt;
  }
  const std::int64_t seconds = *hours * 3600 + minutes * 60;
  return sign == '-' ? -seconds : seconds;
}

std::optional<std::int64_t> read_year(Cursor& c, bool strict) {
  if (strict) {
    return c.digits(4, 4);
  }
  // Only a signed year may have more than four digits, or lie before year 0.
  if (c.peek() == '+' || c.peek() == '-') {
    const bool negative = c.peek() == '-';
    ++c.pos;
    auto y = c.digits(1, 9);
    if (!y) {
      return std::nullopt;
    }
    return negative ? -*y : *y;
  }
  return c.digits(1, 4);
}

std::optional<std::int64_t> read_with(std::string_view text, const Pattern& p) {
  Cursor c{text};
  const std::size_t field_min = p.strict ? 2 : 1;
  auto year = read_year(c, p.strict);
  if (!year || !c.take('-')) {
    return std::nullopt;
  }
  auto month = c.digits(field_min, 2);
  if (!month || *month < 1 || *month > 12 || !c.take('-')) {
    return std::nullopt;
  }
  auto day = c.digits(field_min, 2);
  // Checked against the real month length, so 2023-02-29 is refused rather than rolled into March.
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) {
    return std::nullopt;
  }
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
  if (p.time) {
    // Loose patterns take only T, because parse_shell_date has already turned the first space into
    // one.
    const bool separated = c.take('T') || (p.strict && (c.take('t') || c.take(' ')));
    if (!separated) {
      return std::nullopt;
    }
    auto hour = c.digits(field_min, 2);
    if (!hour || *hour > 23 || !c.take(':')) {
      return std::nullopt;
    }
    auto minute = c.digits(field_min, 2);
    if (!minute || *minute > 59) {
      return std::nullopt;
    }
    seconds = *hour * 3600 + *minute * 60;
    if (p.seconds) {
      if (!c.take(':')) {
        return std::nullopt;
      }
      auto second = c.digits(field_min, 2);
      // A leap second is accepted and counts on into the next minute: 23:59:60 equals 00:00:00 of
      // the next day.
      if (!second || *second > 60) {
        return std::nullopt;
      }
      seconds += *second;
      if (c.take('.')) {
        std::size_t count = 0;
        std::int64_t scale = 100000000;
        while (c.peek() >= '0' && c.peek() <= '9' && !c.at_end()) {
          // Digits after the ninth are consumed but add nothing, so a long fraction still reaches
          // the end of the text.
          if (count < 9) {
            nanos += (c.peek() - '0') * scale;
            scale /= 10;
          }
          ++count;
          ++c.pos;
        }
        if (count == 0) {
          return std::nullopt;
        }
      }
    }
  }
  auto offset = read_offset(c, p.offset);
  if (!offset || !c.at_end()) {
    return std::nullopt;
  }
  // Local time minus its offset is UTC. The fraction is added after scaling and cut to
  // milliseconds, so .1239 gives 123 and half a second before the epoch gives -500.
  const std::int64_t total = days_from_civil(*year, *month, *day) * 86400 + seconds - *offset;
  return total * 1000 + nanos / 1000000;
}

} // namespace

EngineResult<std::int64_t> parse_shell_date(std::string_view text) {
  const std::string trimmed(trim_white_space(text));
  const Pattern rfc{true, true, true, Offset::Rfc};
  if (auto ms = read_with(trimmed, rfc)) {
    return *ms;
  }
  std::string replaced = trimmed;
  if (auto space = replaced.find(' '); space != std::string::npos) {
    replaced[space] = 'T';
  }
  const Pattern zoned[] = {
      rfc,
      {false, true, true, Offset::Z},
      {false, true, false, Offset::Z},
      {false, true, true, Offset::HashZ},
  };
  for (const auto& pattern : zoned) {
    if (auto ms = read_with(replaced, pattern)) {
      return *ms;
    }
  }
  // The patterns below know no suffix, so a trailing Z is dropped first; this is how
  // "2024-1-5T3:04Z", which has no seconds, gets read.
  while (!replaced.empty() && replaced.back() == 'Z') {
    replaced.pop_back();
  }
  const Pattern utc[] = {
      {false, true, true, Offset::None},
      {false, true, false, Offset::None},
      {false, false, false, Offset::None},
  };
  for (const auto& pattern : utc) {
    if (auto ms = read_with(replaced, pattern)) {
      return *ms;
    }
  }
  // The message quotes the trimmed text, not the copy altered above.
  return std::unexpected(parse_error("invalid date " + trimmed));
}

} // namespace lanternix::engines
