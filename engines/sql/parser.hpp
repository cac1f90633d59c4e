// The statement parser behind classification, the automatic LIMIT and the write estimate.
//
// `parse_sql` reads a text with the PostgreSQL or MySQL rules into statements and keeps only
// the structure those callers decide on: of a query its common table expressions, its body
// (select, nested query, set operation, VALUES, TABLE or a data-modifying statement) and its
// trailing clauses; of INSERT, UPDATE, DELETE, TRUNCATE and DROP TABLE the parts a row count
// is built from. Expressions are not analysed: they are balanced runs of tokens, and the parts
// kept as text are cut out of the statement token by token, comments dropped, so that a part
// never carries more than the parser itself saw. A text it cannot read gives an error text.
#pragma once

#include "engines/sql/dialect.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lanternix::engines {

struct SqlQuery;

enum class SqlBodyKind {
  Select,
  Nested,
  SetOperation,
  Values,
  Table,
  Insert,
  Update,
  Delete,
  Merge
};

struct SqlBody {
  SqlBodyKind kind = SqlBodyKind::Select;
  bool into = false;               // a select with an INTO target
  std::unique_ptr<SqlQuery> query; // the query of a nested body
  std::unique_ptr<SqlBody> left;   // operands of a set operation
  std::unique_ptr<SqlBody> right;
};

struct SqlCte {
  std::string name; // as written, quotes included
  std::unique_ptr<SqlQuery> query;
};

struct SqlQuery {
  std::vector<SqlCte> ctes;
  SqlBody body;
  bool order_by = false;
  bool limit = false;
  bool offset = false;
  bool fetch = false;
  bool for_output = false; // FOR XML, FOR JSON or FOR BROWSE
  std::size_t locks = 0;   // FOR UPDATE, FOR SHARE, LOCK IN SHARE MODE and the like
};

struct SqlInsert {
  enum class Source { None, Assignments, Values, Query };
  Source source = Source::None;
  std::size_t rows = 0;  // rows of a VALUES source
  std::string query_sql; // a query source as SQL text
};

struct SqlUpdate {
  std::string table;             // the target with its joins
  std::vector<std::string> from; // FROM tables with their joins
  std::optional<std::string> where;
  std::optional<std::string> limit;
};

struct SqlDelete {
  std::vector<std::string> from;
  std::vector<std::string> using_tables;
  std::optional<std::string> where;
  std::optional<std::string> limit;
};

struct SqlTruncate {
  std::vector<std::string> tables;
};

struct SqlDropTable {
  std::vector<std::string> names;
};

// Any other statement: read as balanced text, nothing kept.
struct SqlOtherStatement {};

using SqlStatement = std::variant<SqlQuery, SqlInsert, SqlUpdate, SqlDelete, SqlTruncate,
                                  SqlDropTable, SqlOtherStatement>;

// Parsed as the server of `dialect` reads the text (see dialect.hpp).
std::expected<std::vector<SqlStatement>, std::string> parse_sql(std::string_view text,
                                                                SqlDialect dialect);
inline std::expected<std::vector<SqlStatement>, std::string> parse_sql(std::string_view text,
                                                                       bool is_postgres) {
  return parse_sql(text, sql_dialect(is_postgres));
}

} // namespace lanternix::engines
