// SQL text the engines write around what the user typed.
//
// An automatic row limit for plain queries, quoted identifiers, the count query that estimates
// how many rows a write will touch, and a statement without its EXPLAIN prefix. These are pure
// text operations: names are quoted with `quote_ident`, and the parts of a user's statement that
// go into a count query are the parser's own reading of that statement, nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lanternix::engines {

// The statement with "\nLIMIT {rows}" appended when it is one plain query without a limit of
// its own; nothing when it must run as written.
std::optional<std::string> add_auto_limit(std::string_view statement, bool is_postgres,
                                          std::uint64_t rows);

// PostgreSQL: "name" with inner double quotes doubled; MySQL: `name` with inner back quotes
// doubled.
std::string quote_ident(bool is_postgres, std::string_view name);

// What a write will touch, as far as it can be told without running it.
struct CountQuery {
  std::string sql;                  // first column of its first row is a row count
  std::optional<std::uint64_t> cap; // the write's own LIMIT; use the smaller of both
  bool operator==(const CountQuery&) const = default;
};
struct KnownRowCount {
  std::uint64_t rows;
  bool operator==(const KnownRowCount&) const = default;
};
using WriteEstimate = std::variant<std::monostate, CountQuery, KnownRowCount>;

WriteEstimate sql_estimate_query(bool is_postgres, std::string_view statement);

// The statement without a leading "EXPLAIN " (or EXPLAIN and a line feed) and the white space
// after it; leading white space is removed in every case.
std::string strip_explain(std::string_view statement);

} // namespace lanternix::engines
