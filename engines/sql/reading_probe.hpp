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
#include <optional>
#include <string>

namespace lanternix::engines {

// The query for a server the banner names: its flavour's markers at, above and around the
// versions where readings part.
std::string reading_probe(const SqlDialect& dialect);

// The sum `reading` gives the probe, as the program's own lexer reads it.
std::int64_t reading_probe_sum(const std::string& probe, const SqlDialect& reading);

// The dialect to keep: `banner` (or its Galera variant) when `answer` is what it gives, else a
// MySQL-family server not known.
SqlDialect checked_dialect(const SqlDialect& banner, std::optional<std::int64_t> answer);

} // namespace lanternix::engines
