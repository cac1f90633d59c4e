// Cutting an SQL text into statements.
//
// `split_statements` finds where each statement of a query box, an agent call or an MCP
// request ends, as the server (and, for MySQL, its command-line client) would: outside quotes,
// dollar quotes and comments, at the current delimiter, which MySQL texts may change with a
// DELIMITER line where the client takes one: at the start of a line, with nothing but white
// space and comments before it in the statement. Quotes and comments are read as the server
// of `dialect` reads them (a versioned comment it runs is SQL). At the ";" delimiter a routine
// definition's BEGIN ... END body stays whole; a delimiter the text chose cuts wherever it stands,
// as the MySQL and MariaDB clients cut. Statements come back trimmed, as written, without their
// delimiter; statements without a token are dropped.
#pragma once

#include "engines/sql/dialect.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace lanternix::engines {

std::vector<std::string> split_statements(std::string_view text, SqlDialect dialect);
// The same statements as views into `text`, for callers that need to know where each one stands.
std::vector<std::string_view> split_statement_views(std::string_view text, SqlDialect dialect);

// By rule set alone: PostgreSQL, or a MySQL-family server not known (see dialect.hpp).
inline std::vector<std::string> split_statements(std::string_view text, bool is_postgres) {
  return split_statements(text, sql_dialect(is_postgres));
}

} // namespace lanternix::engines
