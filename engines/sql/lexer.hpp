// The SQL lexer: one statement's text as a list of lexemes.
//
// `sql_lex` cuts a text into white space, comments, words, quoted identifiers, strings, numbers
// and one-character symbols, each with its byte range in the text, following the PostgreSQL
// or the MySQL rules as one server reads them (`SqlDialect`, see dialect.hpp). `sql_tokens` keeps
// the meaningful lexemes as `SqlToken` values for the classifier and the read-only guard; the
// statement parser works on the lexemes themselves so that it can cut parts of the statement back
// out of the text. Lexing never fails: an unclosed quote or comment runs to the end of the text and
// is marked as such.
#pragma once

#include "engines/sql/dialect.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::engines {

enum class SqlTokenKind { Word, QuotedIdent, String, Number, Symbol };

// One token of a statement. A word is upper-cased; a quoted identifier or a string holds its
// content with doubled quotes (and, where they apply, backslash escapes) undone.
struct SqlToken {
  SqlTokenKind kind;
  std::string text;

  bool operator==(const SqlToken&) const = default;
};

enum class LexKind { Space, Comment, Word, QuotedIdent, String, Number, Symbol };

struct Lexeme {
  LexKind kind;
  std::size_t begin;  // byte offset of the first byte in the text
  std::size_t end;    // byte offset one past the last byte
  std::string text;   // as in `SqlToken`; empty for white space and comments
  bool closed = true; // false for a quote or comment that runs to the end of the text
};

std::vector<Lexeme> sql_lex(std::string_view text, SqlDialect dialect);

std::vector<SqlToken> sql_tokens(std::string_view text, SqlDialect dialect);

// The meaningful lexemes (no white space, no comments) of a text.
std::vector<Lexeme> sql_code_lexemes(std::string_view text, SqlDialect dialect);

// Whether the text holds a token at all; stops at the first one.
bool sql_has_token(std::string_view text, SqlDialect dialect);

// The same by rule set alone: PostgreSQL, or a MySQL-family server not known. A lexer reads one
// reading, and for a server not known that is the one in which every versioned comment runs,
// which that server may not share: whatever judges a text by its lexemes must lex it with the
// connection's dialect, or under each of `sql_readings` (dialect.hpp) as classify_sql and
// read_only_guard do.
inline std::vector<Lexeme> sql_lex(std::string_view text, bool is_postgres) {
  return sql_lex(text, sql_dialect(is_postgres));
}
inline std::vector<SqlToken> sql_tokens(std::string_view text, bool is_postgres) {
  return sql_tokens(text, sql_dialect(is_postgres));
}
inline std::vector<Lexeme> sql_code_lexemes(std::string_view text, bool is_postgres) {
  return sql_code_lexemes(text, sql_dialect(is_postgres));
}

bool is_word(const Lexeme& lexeme, std::string_view upper);
bool is_symbol(const Lexeme& lexeme, char symbol);

// The pieces of a text between `;` symbols outside brackets, as byte ranges into the text;
// pieces without a token are left out. A text that still holds several statements (a MySQL
// text under another DELIMITER, a routine body) gives more than one piece.
struct TextRange {
  std::size_t begin;
  std::size_t end;
};
std::vector<TextRange> top_level_pieces(std::string_view text, SqlDialect dialect);
// The same from the text's code lexemes.
std::vector<TextRange> top_level_pieces(const std::vector<Lexeme>& code);

} // namespace lanternix::engines
