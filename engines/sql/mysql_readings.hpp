// The ways a MySQL or MariaDB server may read a text's versioned comments, for the call check
// (internal to the SQL engines).
//
// A server runs the content of `/*!NNNNN … */` when its version is at least NNNNN (MariaDB skips
// 50700 to 99999 written without M, and alone runs `/*M!NNNNN … */`) and otherwise reads the whole
// comment as a comment, so a quote inside reads differently. Each reading is the same text with
// its versioned comments resolved: those that run without their markers, the others made plain
// comments, so the lexer reads every reading alike. With the server's flavour and version known
// there is its one reading; otherwise every reading some server gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::engines {

struct MysqlServerVersion {
  bool mariadb = false;
  std::uint32_t version = 0; // major * 10000 + minor * 100 + patch
};

// From the server's version text ("10.11.19-MariaDB-0+deb12u1", "8.0.36"); none when unreadable.
std::optional<MysqlServerVersion> mysql_server_version(std::string_view text);

// The text as each server it may reach reads it, without repeats; the text itself when it holds
// no versioned comment.
std::vector<std::string> versioned_comment_readings(std::string_view text,
                                                    std::optional<MysqlServerVersion> server);

} // namespace lanternix::engines
