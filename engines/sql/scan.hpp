// Quoting and comment rules shared by the SQL splitter and the SQL lexer.
//
// Both scanners must agree with each other, and with the server, on where a quoted text or a
// comment starts and ends: a statement boundary hidden in what we take for a string would
// otherwise run a second statement that nobody classified. Each function looks at a text from
// one byte offset and answers where the construct there ends.
//
// The scanners walk the UTF-8 bytes of the text directly. They read a code point only where
// its Unicode properties matter (word and white-space characters); every byte of a sequence
// that is not valid UTF-8 reads as U+FFFD on its own, as `decode_code_points` reads it. All the
// characters the rules look for are ASCII, and no byte of a multi-byte sequence is ASCII, so a
// byte comparison finds exactly what a comparison of code points would.
#pragma once

#include "engines/sql/chars.hpp"
#include "engines/sql/dialect.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace lanternix::engines {

// The code point of a sequence that starts with a byte of 0x80 or more, and its length in
// bytes; 1 (with U+FFFD) where the sequence is not valid UTF-8.
std::size_t multibyte_code_point_at(std::string_view text, std::size_t pos, char32_t& out);

// The code point that starts at byte `pos` (a code point boundary, before the end) and its
// length in bytes.
inline std::size_t code_point_at(std::string_view text, std::size_t pos, char32_t& out) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) {
    out = lead;
    return 1;
  }
  return multibyte_code_point_at(text, pos, out);
}

// The code point that ends at byte `end` (a code point boundary after the start) and its length.
std::size_t code_point_before(std::string_view text, std::size_t end, char32_t& out);

// A quoted run, a dollar quote or a comment: where it ends (the byte offset one past it) and
// whether it was closed before the end of the text.
struct ScanEnd {
  std::size_t end = 0;
  bool closed = true;
};

// The quoted run whose opening quote is at `open`. A doubled quote stays inside; with
// `escapes` a backslash makes the next code point ordinary.
ScanEnd scan_quoted(std::string_view text, std::size_t open, bool escapes);

// The dollar quote that starts with the `$` at `pos`, when the tag there is a valid one (word
// characters up to the next `$`, not starting with a digit).
std::optional<ScanEnd> scan_dollar_quote(std::string_view text, std::size_t pos);

// The block comment opened by the "/*" at `pos`. PostgreSQL comments nest; MySQL ends a
// comment at its first "*/".
ScanEnd scan_block_comment(std::string_view text, std::size_t pos, bool nests);

// MySQL and MariaDB read "--" as a comment only where a space or a control character of their
// character table follows (every byte up to 0x20, and 0x7F), or the end of the text; "1--1" is
// a subtraction there.
bool mysql_dash_comment(std::string_view text, std::size_t pos);

// What a MySQL-family server makes of the "/*" at `pos`: the text of a versioned comment that
// it runs as SQL (`runs`, `end` after its marker and version), or a comment it skips whole
// (`end` after it): a plain one ends at its first "*/"; a versioned one for a later server may
// hold one plain comment inside. `dialect` names the server (see dialect.hpp); for a server not
// known, every versioned comment runs, and the classifier judges the other readings itself.
struct MysqlCommentOpen {
  bool runs = false;
  ScanEnd end;
};
MysqlCommentOpen mysql_block_comment(std::string_view text, std::size_t pos,
                                     const SqlDialect& dialect);

// Whether a "/*+" comment holds a quote before its first "*/". MySQL 8 (and MariaDB 12) read an
// optimizer hint after a statement's first keyword with quoted texts inside, so the hint ends at
// the first "*/" outside them; where a quote stands in it, the two endings may differ.
bool mysql_hint_holds_quote(std::string_view text);

// Whether the server of `dialect` may read optimizer hints (MySQL, MariaDB from 12, or either
// when not known).
bool mysql_reads_hints(const SqlDialect& dialect);

// PostgreSQL reads every non-ASCII code point, `$` and the ASCII word characters as part of an
// identifier; a dollar quote or an E prefix only starts where no identifier runs on.
bool pg_identifier_char(char32_t c);

// The same for the code point that ends at byte `end` (after the start of the text): the last
// byte of a non-ASCII code point (or of an invalid sequence) is never ASCII, so it alone decides.
bool pg_identifier_char_before(std::string_view text, std::size_t end);

// Under the PostgreSQL rules the quote at `quote` opens an escape string: the code point before
// it is E or e and that letter is a word of its own.
bool pg_escape_string_at(std::string_view text, std::size_t quote);

} // namespace lanternix::engines
