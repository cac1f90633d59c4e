// SQL literals for the values that generated statements carry.
//
// Table filters, object listings and structure queries put user and catalog values into SQL
// text; these builders are the only way they get there. A value is always a quoted string
// literal; a value with a backslash is written as hex bytes for MySQL and as an escape string
// for PostgreSQL instead, so that no backslash escape setting of the session can change what it
// means.
#pragma once

#include "engines/error.hpp"
#include "engines/kind.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace lanternix::engines {

// True for PostgreSQL, false for MySQL; Unsupported for the other kinds.
EngineResult<bool> sql_flavour(EngineKind kind);

// One filter value as a literal for the kind; a NUL in the value is refused for every kind.
EngineResult<std::string> sql_quote_literal(EngineKind kind, std::string_view text);

// A text as a PostgreSQL string literal that reads the same whatever the session's
// standard_conforming_strings says: '...', or E'...' with backslashes doubled when it holds one.
std::string pg_text_literal(std::string_view text);

// '...' with every single quote doubled; nothing else changes.
std::string sql_string_literal(std::string_view text);

// _utf8mb4 X'<lower-case hex>', or '' for no bytes.
std::string mysql_bytes_literal(std::string_view bytes);

// The comma-separated pieces of an "in" filter value, trimmed, empty ones skipped, each as a
// literal.
EngineResult<std::vector<std::string>> in_list_literals(EngineKind kind, std::string_view value);

} // namespace lanternix::engines
