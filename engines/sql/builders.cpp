/*
 * Derives new SQL text from the parser's reading of a statement. The row limit and the write
 * estimate both start from `single_statement`, so text that does not parse or holds several
 * statements gets neither. The limit is appended to the user's own text once `limit_allowed`
 * accepts the query; the estimate is assembled from parsed pieces and, when it is a query,
 * classified before it is returned. Quoting and EXPLAIN removal work on characters without
 * parsing.
 */
#include "engines/sql/builders.hpp"

#include "engines/sql/chars.hpp"
#include "engines/sql/classify.hpp"
#include "engines/sql/lexer.hpp"
#include "engines/sql/parser.hpp"

#include <charconv>

namespace lanternix::engines {
namespace {

std::optional<SqlStatement> single_statement(std::string_view text, bool is_postgres) {
  auto parsed = parse_sql(text, is_postgres);
  if (!parsed || parsed->size() != 1)
    return std::nullopt;
  return std::move(parsed->front());
}

bool limit_allowed(const SqlQuery& query) {
  // A limit clause already present would clash with an appended one, and a locking query cut short
  // would lock fewer rows than the user asked for.
  if (query.limit || query.offset || query.fetch || query.locks > 0 || query.for_output) {
    return false;
  }
  switch (query.body.kind) {
  case SqlBodyKind::Select:
    if (query.body.into)
      return false;
    break;
  case SqlBodyKind::Nested:
  case SqlBodyKind::SetOperation:
    if (body_write_reason(query.body))
      return false;
    break;
  default:
    return false;
  }
  return !query_write_reason(query);
}

// The statement up to its last token, when semicolons end it; a comment after them would
// otherwise turn the LIMIT into a statement of its own.
std::string_view without_final_semicolons(std::string_view text, bool is_postgres) {
  const auto code = sql_code_lexemes(text, is_postgres);
  // `last` ends up one past the last lexeme that is not a semicolon. In `SELECT 1; -- x` that
  // lexeme is `1`, so the cut at its end drops the semicolon and the comment. Text without final
  // semicolons, or made of nothing else, comes back whole.
  std::size_t last = code.size();
  while (last > 0 && is_symbol(code[last - 1], ';'))
    --last;
  if (last == code.size() || last == 0)
    return text;
  return text.substr(0, code[last - 1].end);
}

std::optional<std::uint64_t> cap_of(const std::optional<std::string>& limit) {
  if (!limit)
    return std::nullopt;
  std::string_view digits = *limit;
  // `from_chars` does not accept a plus sign, so it is removed first: `+10` gives 10. Anything not
  // read to its end, such as `5, 10`, or too large for 64 bits gives no cap.
  if (digits.starts_with('+'))
    digits.remove_prefix(1);
  if (digits.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return value;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty())
      out += ", ";
    out += part;
  }
  return out;
}

std::string count_from(std::string_view tables, const std::optional<std::string>& where) {
  std::string sql = "SELECT COUNT(*) FROM " + std::string(tables);
  if (where)
    sql += " WHERE " + *where;
  return sql;
}

// An empty result means no estimate. Known counts come straight from the parsed insert; the other
// writes become a count over the tables and condition they name.
WriteEstimate estimate_of(const SqlStatement& statement) {
  if (const auto* insert = std::get_if<SqlInsert>(&statement)) {
    switch (insert->source) {
    case SqlInsert::Source::Assignments:
      return KnownRowCount{1};
    case SqlInsert::Source::Values:
      return KnownRowCount{insert->rows};
    case SqlInsert::Source::Query:
      // The alias is required: MySQL refuses a derived table without one.
      return CountQuery{"SELECT COUNT(*) FROM (" + insert->query_sql + ") AS ltn_estimate", {}};
    case SqlInsert::Source::None:
      return {};
    }
  }
  if (const auto* update = std::get_if<SqlUpdate>(&statement)) {
    // Joined tables go into the count as well, because the condition may refer to them: `UPDATE a
    // SET x = 1 FROM b WHERE a.id = b.id` counts `FROM a, b WHERE a.id = b.id`.
    std::vector<std::string> tables{update->table};
    tables.insert(tables.end(), update->from.begin(), update->from.end());
    return CountQuery{count_from(joined(tables), update->where), cap_of(update->limit)};
  }
  if (const auto* remove = std::get_if<SqlDelete>(&statement)) {
    if (remove->from.empty())
      return {};
    std::vector<std::string> tables = remove->from;
    tables.insert(tables.end(), remove->using_tables.begin(), remove->using_tables.end());
    return CountQuery{count_from(joined(tables), remove->where), cap_of(remove->limit)};
  }
  if (const auto* truncate = std::get_if<SqlTruncate>(&statement)) {
    if (truncate->tables.empty())
      return {};
    return CountQuery{count_from(truncate->tables.front(), std::nullopt), {}};
  }
  if (const auto* drop = std::get_if<SqlDropTable>(&statement)) {
    if (drop->names.size() != 1)
      return {};
    return CountQuery{count_from(drop->names.front(), std::nullopt), {}};
  }
  return {};
}

} // namespace

std::optional<std::string> add_auto_limit(std::string_view statement, bool is_postgres,
                                          std::uint64_t rows) {
  const auto parsed = single_statement(statement, is_postgres);
  if (!parsed)
    return std::nullopt;
  const auto* query = std::get_if<SqlQuery>(&*parsed);
  if (!query || !limit_allowed(*query))
    return std::nullopt;
  // The outer trim removes space that stood before a semicolon, so `SELECT * FROM t ;` with 100
  // rows ends as `SELECT * FROM t`, a line feed and `LIMIT 100`. The line feed matters when a line
  // comment ends the text, since LIMIT on the same line would become part of the comment.
  const std::string_view text =
      trim_end_white_space(without_final_semicolons(trim_end_white_space(statement), is_postgres));
  return std::string(text) + "\nLIMIT " + std::to_string(rows);
}

std::string quote_ident(bool is_postgres, std::string_view name) {
  const char quote = is_postgres ? '"' : '`';
  std::string out(1, quote);
  for (const char c : name) {
    out += c;
    // On PostgreSQL `a"b` becomes `"a""b"`; the other family's quote character is copied once.
    if (c == quote)
      out += quote;
  }
  out += quote;
  return out;
}

WriteEstimate sql_estimate_query(bool is_postgres, std::string_view statement) {
  const auto parsed = single_statement(statement, is_postgres);
  if (!parsed)
    return {};
  WriteEstimate estimate = estimate_of(*parsed);
  // The preview runs the count query before anyone approved the write, so it must only read:
  // a condition that calls a function with effects is not estimated.
  if (const auto* count = std::get_if<CountQuery>(&estimate)) {
    // The generated text is what gets judged, so calls inside the copied condition or source query
    // count too. A known row count needs no check because it runs nothing.
    if (classify_sql(count->sql, is_postgres).write)
      return {};
  }
  return estimate;
}

std::string strip_explain(std::string_view statement) {
  std::string_view text = trim_start_white_space(statement);
  // Eight characters are the keyword and its separator, so a bare `EXPLAIN` stays. Cutting only
  // seven leaves the separator to the trim. Options are kept: `explain analyze SELECT 1` becomes
  // `analyze SELECT 1`.
  if (text.size() >= 8) {
    const std::string head = to_upper_full(text.substr(0, 8));
    if (head == "EXPLAIN " || head == "EXPLAIN\n")
      text = trim_start_white_space(text.substr(7));
  }
  return std::string(text);
}

} // namespace lanternix::engines
