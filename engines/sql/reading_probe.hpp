// Asking a MySQL-family server how it reads versioned comments, rather than trusting its banner.
//
// The version text a server reports names the reading the program takes for it (dialect.hpp),
// but a proxy may answer with a version of its own, a MySQL-compatible server may call itself
// MySQL, and a MariaDB Galera node looks like any other MariaDB. So after connect the program
// sends one query made of versioned comments whose texts add distinct powers of two, works out
// the sum the named reading would give, and keeps the reading only when the server's answer is
// that sum (or the Galera variant's); otherwise the server is taken as not known, and every
// reading is judged.
#pragma once

#include "engines/sql/dialect.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::engines {

// The query for a server the banner names: its flavour's markers at, above and around the
// versions where readings part.
std::string reading_probe(const SqlDialect& dialect);

// The sum `reading` gives the probe, as the program's own lexer reads it.
std::int64_t reading_probe_sum(const std::string& probe, const SqlDialect& reading);

// The dialect to keep: `banner` (or its Galera variant) when `answer` is what it gives, else a
// MySQL-family server not known.
SqlDialect checked_dialect(const SqlDialect& banner, std::optional<std::int64_t> answer);

// The server a client's reading was taken from, as its first connection's handshake named it.
// The pools open connections for as long as the client lives, and a server upgraded or failed
// over behind the same address may read texts otherwise; a connection to a server that names
// another version is refused, so a read path never sends by a reading that is not the server's.
class ReadingServer {
public:
  // Nothing for the first server and for the same one; otherwise the refusal text.
  std::optional<std::string> judge(std::string_view server_info);

private:
  std::mutex mutex_;
  std::optional<std::string> first_;
};

} // namespace lanternix::engines
