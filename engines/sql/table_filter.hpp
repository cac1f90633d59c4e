// The FROM and WHERE parts of a table page.
//
// The table view asks for a page of a table's rows with filters on its columns; the core builds
// the page query and its count query from the table reference and the WHERE part built here.
// Names are quoted with `quote_ident` and values written with the SQL literal builders, so no
// table, column or value can change the shape of the statement.
#pragma once

#include "engines/error.hpp"
#include "engines/kind.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::engines {

struct TableFilter {
  std::string column;
  std::string op; // "=", "!=", "<", ">", "<=", ">=", "in", "not_in", "like", "not_like",
                  // "null", "not_null" or "between"
  std::string value;
  std::string value2; // the upper bound of "between"
};

// What the builders read of a table page request.
struct TablePageRequest {
  EngineKind kind = EngineKind::Postgres;
  std::string table;
  std::optional<std::string> schema;
  std::vector<TableFilter> filters;
};

// The quoted table for the FROM clause: "schema"."table" on PostgreSQL with a schema, else the
// quoted table alone (a MySQL schema is ignored).
EngineResult<std::string> table_column_ref(const TablePageRequest& request);

// The quoted column name as passed.
EngineResult<std::string> table_filter_value(EngineKind kind, std::string_view column);

// "\nWHERE {}" with the filters' conditions joined by "\n  AND ", or the empty text.
EngineResult<std::string> table_filter_where(const TablePageRequest& request);

} // namespace lanternix::engines
