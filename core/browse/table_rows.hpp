// The data grid's pages of a table ("table.rows"): a table name, column filters, a sort and a
// page window become one SELECT for a MySQL or PostgreSQL connection, with an optional second
// statement that counts the matching rows. Both run through the write gate as runs of the user
// interface, so access checks, row caps and history apply to them as to any query.
//
// Every name in the statement is quoted and every filter value written as an SQL literal by the
// SQL engine's builders (engines/sql/table_filter.hpp); nothing from the request is spliced in
// as it stands.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "core/store/record_reader.hpp"
#include "engines/error.hpp"
#include "engines/kind.hpp"
#include "engines/sql/table_filter.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::core {

struct Core;

inline constexpr std::uint64_t table_page_default_limit = 100;
inline constexpr std::uint64_t table_page_most = 1000;

// One page as the grid asks for it.
struct TablePage {
  engines::TablePageRequest table;                // engine kind, table, schema and filters
  std::uint64_t limit = table_page_default_limit; // 1 to 1000
  std::uint64_t offset = 0;
  std::optional<std::string> sort_column;
  bool descending = false;
};

// ---- reading the request ----

// The "filters" parameter: absent or null for none, else a list of {column, op, value?,
// value2?}; other keys are ignored. The failure is the decoder's own text ("missing field
// `op`", "invalid type: integer `5`, expected a string").
Decoded<std::vector<engines::TableFilter>> read_table_filters(const boost::json::value& filters);

// limit, offset, schema, sort and filters of the parameters, for the table of the given kind.
Rpc<TablePage> read_table_page(const boost::json::value& params, engines::EngineKind kind,
                               std::string table);

// ---- the statements ----

// "SELECT *\nFROM {table}{where}", then "\nORDER BY {column} ASC|DESC" when sorted, then
// "\nLIMIT {limit}" and " OFFSET {offset}" when the offset is above 0. Unsupported for engines
// without tables; Query for an unknown operator or a NUL in a value.
engines::EngineResult<std::string> table_page_sql(const TablePage& page);
// "SELECT COUNT(*) AS n\nFROM {table}{where}".
engines::EngineResult<std::string> table_count_sql(const TablePage& page);

// The count's cell as a total: a non-negative integer, or a text of decimal digits (one leading
// "+" allowed) within 64 bits; anything else is none.
std::optional<std::uint64_t> count_cell_total(const boost::json::value& cell);

// ---- the request ----

// {statement, result, elapsedMs} and, when params.count is true, total.
boost::asio::awaitable<RpcResult> table_rows(std::shared_ptr<Core> core, RequestScope scope,
                                             boost::json::value params);

} // namespace lanternix::core
