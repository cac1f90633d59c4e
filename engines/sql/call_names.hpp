// Names as a server reads them out of lexed text, for the call checks (internal to the SQL
// engines).
//
// A name is a run of words and quoted identifiers joined by full stops. PostgreSQL folds an
// unquoted part to lower case (ASCII only, as it does for UTF-8 databases) and reads U&"..."
// with its escapes and an optional UESCAPE; MySQL parts stay as written and are compared
// without regard to case by the caller.
#pragma once

#include "engines/sql/lexer.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::engines {

struct SqlName {
  std::vector<std::string> parts;
  std::size_t next = 0;    // the code lexeme after the name
  bool unreadable = false; // an escaped part this program does not decode as the server would
};

// The name that starts at `code[at]`, or none when no word or quoted identifier starts there.
std::optional<SqlName> read_name(std::string_view text, const std::vector<Lexeme>& code,
                                 std::size_t at, bool is_postgres);

// The body of a U&"..." identifier (doubled quotes already undone) with its escapes resolved:
// `escape` followed by four hexadecimal digits, by + and six, or doubled; surrogate pairs are
// joined. None for anything the server would refuse.
std::optional<std::string> decode_unicode_escapes(std::string_view body, char escape);

// The run of PostgreSQL operator characters that starts at `code[at]`, joined as written
// (symbols that touch), and the lexeme after it; none when no operator character is there.
struct OperatorRun {
  std::string text;
  std::size_t next = 0;
};
std::optional<OperatorRun> pg_operator_run(const std::vector<Lexeme>& code, std::size_t at);

// The index of the bracket that closes the one at `code[open]`, or none.
std::optional<std::size_t> closing_bracket(const std::vector<Lexeme>& code, std::size_t open);

} // namespace lanternix::engines
