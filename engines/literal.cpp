/*
 * Builds quoted SQL literals, choosing the form by engine kind and by whether the text holds a
 * backslash. sql_quote_literal is the checked entry, and in_list_literals sends each piece of a
 * list through it. The builders below it do no NUL check of their own.
 */
#include "engines/literal.hpp"

#include "engines/sql/chars.hpp"
#include "engines/value.hpp"

namespace lanternix::engines {

EngineResult<bool> sql_flavour(EngineKind kind) {
  switch (kind) {
  case EngineKind::Mysql:
    return false;
  case EngineKind::Postgres:
    return true;
  default:
    return std::unexpected(unsupported_error("table data is for MySQL / PostgreSQL"));
  }
}

EngineResult<std::string> sql_quote_literal(EngineKind kind, std::string_view text) {
  // Tested before the kind, so a NUL is reported as a query error even for a kind without SQL.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(query_error("a filter value can't contain a NUL character"));
  }
  auto is_postgres = sql_flavour(kind);
  // This asks whether the kind was refused; the flavour itself is the value read with *is_postgres
  // below.
  if (!is_postgres) {
    return std::unexpected(is_postgres.error());
  }
  if (*is_postgres)
    return pg_text_literal(text);
  if (text.find('\\') != std::string_view::npos) {
    return mysql_bytes_literal(text);
  }
  return sql_string_literal(text);
}

std::string pg_text_literal(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) {
    return sql_string_literal(text);
  }
  // An escape string reads backslashes as escapes under every setting; doubled, they stand
  // for themselves.
  std::string doubled;
  doubled.reserve(text.size() + 2);
  for (const char c : text) {
    if (c == '\\') {
      doubled += '\\';
    }
    doubled += c;
  }
  // Quotes are doubled after the backslashes, so a\b'c becomes E'a\\b''c'.
  return "E" + sql_string_literal(doubled);
}

std::string sql_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') {
      out += '\'';
    }
    out += c;
  }
  out += '\'';
  return out;
}

std::string mysql_bytes_literal(std::string_view bytes) {
  if (bytes.empty()) {
    return "''";
  }
  // The introducer makes the hex a utf8mb4 character string instead of a binary one: a\b becomes
  // _utf8mb4 X'615c62'.
  return "_utf8mb4 X'" + lower_hex(bytes) + "'";
}

// The list " a, ,b" gives 'a' and 'b'. A value with no usable piece gives an empty list, and one
// refused piece fails the whole list.
EngineResult<std::vector<std::string>> in_list_literals(EngineKind kind, std::string_view value) {
  std::vector<std::string> literals;
  while (true) {
    auto comma = value.find(',');
    auto piece = trim_white_space(value.substr(0, comma));
    if (!piece.empty()) {
      auto literal = sql_quote_literal(kind, piece);
      if (!literal) {
        return std::unexpected(literal.error());
      }
      literals.push_back(std::move(*literal));
    }
    if (comma == std::string_view::npos) {
      return literals;
    }
    value.remove_prefix(comma + 1);
  }
}

} // namespace lanternix::engines
