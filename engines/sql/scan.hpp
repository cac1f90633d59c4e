// Quoting and comment rules shared by the SQL splitter and the SQL lexer.
//
// Both scanners must agree with each other, and with the server, on where a quoted text or a
// comment starts and ends: a statement boundary hidden in what we take for a string would
// otherwise run a second statement that nobody classified. Each function looks at the code
// points of a text from one position and answers where the construct there ends.
#pragma once

#include "engines/sql/chars.hpp"

#include <cstddef>
#include <optional>

namespace lanternix::engines {

// A quoted run, a dollar quote or a comment: where it ends (one past its last code point) and
// whether it was closed before the end of the text.
struct ScanEnd {
  std::size_t end = 0;
  bool closed = true;
};

// The quoted run whose opening quote is at `open`. A doubled quote stays inside; with
// `escapes` a backslash makes the next code point ordinary.
ScanEnd scan_quoted(const CodePoints& text, std::size_t open, bool escapes);

// The dollar quote that starts with the `$` at `pos`, when the tag there is a valid one (word
// characters up to the next `$`, not starting with a digit).
std::optional<ScanEnd> scan_dollar_quote(const CodePoints& text, std::size_t pos);

// The block comment opened by the "/*" at `pos`. PostgreSQL comments nest; MySQL ends a
// comment at its first "*/".
ScanEnd scan_block_comment(const CodePoints& text, std::size_t pos, bool nests);

// MySQL reads "--" as a comment only when a space or control character (or the end of the
// text) follows; "1--1" is a subtraction there.
bool mysql_dash_comment(const CodePoints& text, std::size_t pos);

// MySQL runs the text of "/*!" and "/*M!" comments as SQL. Where such a comment opens at `pos`,
// the end of its marker (with an optional version number); otherwise nothing.
std::optional<std::size_t> mysql_executable_comment(const CodePoints& text, std::size_t pos);

// PostgreSQL reads every non-ASCII code point, `$` and the ASCII word characters as part of an
// identifier; a dollar quote or an E prefix only starts where no identifier runs on.
bool pg_identifier_char(char32_t c);

// Under the PostgreSQL rules the quote at `quote` opens an escape string: the code point before
// it is E or e and that letter is a word of its own.
bool pg_escape_string_at(const CodePoints& text, std::size_t quote);

} // namespace lanternix::engines
