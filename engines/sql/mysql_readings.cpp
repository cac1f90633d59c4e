/*
 * Resolves versioned comments into text a lexer can read without knowing about them. One
 * left-to-right scan steps over quotes and plain comments, so that markers inside them are left
 * alone, and decides at each marker whether its content runs on the given server. Markers are
 * overwritten with blanks, not removed, so every reading keeps the length and the offsets of the
 * original text. With no server given, the scan is repeated for both flavours at each version that
 * could change the outcome.
 */
#include "engines/sql/mysql_readings.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <limits>
#include <set>

namespace lanternix::engines {
namespace {

// One versioned comment's opening: `/*!` or `/*M!`, then its digits.
struct VersionedMarker {
  std::size_t end = 0; // one past the digits
  bool mariadb_only = false;
  // Empty when fewer than five digits follow the marker; `end` then stays before them, since they
  // belong to the content.
  std::optional<std::uint32_t> version;
};

bool version_digit(char c) {
  return c >= '0' && c <= '9';
}

std::optional<VersionedMarker> versioned_marker_at(std::string_view text, std::size_t at) {
  const bool mariadb_only = text.substr(at, 4) == "/*M!";
  if (!mariadb_only && text.substr(at, 3) != "/*!") {
    return std::nullopt;
  }
  const std::size_t digits_at = at + (mariadb_only ? 4 : 3);
  VersionedMarker marker{digits_at, mariadb_only, std::nullopt};
  std::uint32_t version = 0;
  std::size_t end = digits_at;
  // MySQL reads five digits, MariaDB five or six.
  for (; end - digits_at < 6 && end < text.size() && version_digit(text[end]); ++end) {
    version = version * 10 + static_cast<std::uint32_t>(text[end] - '0');
  }
  if (end - digits_at >= 5) {
    marker.end = end;
    marker.version = version;
  }
  return marker;
}

bool comment_runs(const VersionedMarker& marker, const MysqlServerVersion& server) {
  if (!marker.version) {
    return !marker.mariadb_only || server.mariadb;
  }
  if (!server.mariadb) {
    return !marker.mariadb_only && *marker.version <= server.version;
  }
  const bool skipped_range = !marker.mariadb_only && *marker.version >= 50700 &&
                             *marker.version <= 99999;
  return *marker.version <= server.version && !skipped_range;
}

// The end of a quoted run that starts at `at` (its closing quote included), with backslash
// escapes in strings and doubled quotes.
std::size_t quote_run_end(std::string_view text, std::size_t at) {
  const char quote = text[at];
  std::size_t i = at + 1;
  while (i < text.size()) {
    // Inside backticks a backslash is an ordinary character. The step of two may pass the end of
    // the text, in which case the loop ends and the run counts as reaching the end.
    if (text[i] == '\\' && quote != '`') {
      i += 2;
      continue;
    }
    if (text[i] == quote) {
      if (i + 1 < text.size() && text[i + 1] == quote) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return text.size();
}

std::size_t comment_line_end(std::string_view text, std::size_t at) {
  const auto newline = text.find('\n', at);
  return newline == std::string_view::npos ? text.size() : newline;
}

void blank_range(std::string& out, std::size_t from, std::size_t to) {
  std::fill(out.begin() + static_cast<long>(from), out.begin() + static_cast<long>(to), ' ');
}

std::string reading_for_server(std::string_view text, const MysqlServerVersion& server) {
  std::string out(text);
  bool inside_running = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\'' || c == '"' || c == '`') {
      // Two dashes open a comment only before white space, a control character or the end of the
      // text, so `5--3` stays arithmetic.
      i = quote_run_end(text, i);
    } else if (c == '#' ||
               (c == '-' && text.substr(i, 2) == "--" &&
                (i + 2 >= text.size() || static_cast<unsigned char>(text[i + 2]) <= 0x20 ||
                 text[i + 2] == 0x7F))) {
      i = comment_line_end(text, i);
    } else if (const auto marker = c == '/' ? versioned_marker_at(text, i) : std::nullopt) {
      if (comment_runs(*marker, server)) {
        // Only the marker is blanked and the scan goes on right behind it, so quotes and comments
        // in the running content are read as code.
        blank_range(out, i, marker->end);
        inside_running = true;
        i = marker->end;
      } else {
        blank_range(out, i + 2, marker->end);
        const auto close = text.find("*/", marker->end);
        i = close == std::string_view::npos ? text.size() : close + 2;
      }
    } else if (c == '/' && text.substr(i, 2) == "/*") {
      const auto close = text.find("*/", i + 2);
      i = close == std::string_view::npos ? text.size() : close + 2;
    } else if (inside_running && text.substr(i, 2) == "*/") {
      blank_range(out, i, i + 2);
      inside_running = false;
      i += 2;
    } else {
      ++i;
    }
  }
  return out;
}

} // namespace

std::optional<MysqlServerVersion> mysql_server_version(std::string_view text) {
  std::uint32_t parts[3] = {0, 0, 0};
  std::size_t part = 0;
  std::size_t i = 0;
  for (; i < text.size() && part < 3; ++i) {
    if (version_digit(text[i])) {
      // The cap of 99 keeps each part within its two decimal places: 8.0.36 gives 80036, and a
      // patch of 100 gives 80099 instead of spilling into the minor number. It also rules out
      // overflow on long digit runs.
      parts[part] = std::min<std::uint32_t>(parts[part] * 10 + (text[i] - '0'), 99);
    } else if (text[i] == '.') {
      ++part;
    } else {
      break;
    }
  }
  // Two full stops are required, so `8.0` alone is unreadable.
  if (i == 0 || part < 2) {
    return std::nullopt;
  }
  const bool mariadb = base::ascii_lower(text).find("mariadb") != std::string::npos;
  return MysqlServerVersion{mariadb, parts[0] * 10000 + parts[1] * 100 + parts[2]};
}

std::vector<std::string> versioned_comment_readings(std::string_view text,
                                                    std::optional<MysqlServerVersion> server) {
  if (text.find("/*!") == std::string_view::npos && text.find("/*M!") == std::string_view::npos) {
    return {std::string(text)};
  }
  if (server) {
    return {reading_for_server(text, *server)};
  }
  // Any server: each flavour at every version a comment names, below them all and above them.
  std::set<std::uint32_t> versions{0, std::numeric_limits<std::uint32_t>::max()};
  for (std::size_t at = text.find("/*"); at != std::string_view::npos;
       at = text.find("/*", at + 2)) {
    // This search also looks inside quotes. A version found there only adds a candidate, whose
    // reading is dropped below if it equals another.
    if (const auto marker = versioned_marker_at(text, at); marker && marker->version) {
      versions.insert(*marker->version);
    }
  }
  std::vector<std::string> readings;
  for (const bool mariadb : {false, true}) {
    for (const auto version : versions) {
      std::string reading = reading_for_server(text, {mariadb, version});
      if (std::find(readings.begin(), readings.end(), reading) == readings.end()) {
        readings.push_back(std::move(reading));
      }
    }
  }
  return readings;
}

} // namespace lanternix::engines
