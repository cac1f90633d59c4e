// Statements with their literal values replaced by "?", for the audit trail.
//
// A team's audit record shows what was run without the data it carried: SQL string and number
// literals, values inside MongoDB shell statements and Elasticsearch bodies, and the arguments
// of Redis commands (passwords of CREATE USER, IDENTIFIED BY, AUTH, CONFIG SET requirepass
// among them) all become "?". Keywords, names, operators, comments, placeholders and request
// lines stay. Pure text functions that accept any input.
#pragma once

#include "engines/kind.hpp"

#include <string>
#include <string_view>

namespace lanternix::engines {

// By engine family: SQL for postgres and mysql (and any other kind), per line for redis and
// elastic, `mask_literals` for mongo.
std::string redact_statement(EngineKind kind, std::string_view text);

// Every literal token becomes "?"; a text the SQL lexer cannot read to its end (an unclosed
// quote or comment) goes through `mask_literals` instead.
std::string sql_redact(std::string_view text, bool is_postgres);

// The command stays; its arguments become "?", except the first argument of commands other
// than AUTH, HELLO, ACL, CONFIG, MIGRATE and CLIENT (a key name). Arguments are joined by one
// space.
std::string redis_line_redact(std::string_view line);

// A request line ("GET /index/_search?q=x") stays; any other line goes through `mask_literals`.
std::string es_line_redact(std::string_view line);

// Strings that are not object keys, and numbers and regular expressions after a comma, colon or
// opening bracket, become "?".
std::string mask_literals(std::string_view text);

} // namespace lanternix::engines
