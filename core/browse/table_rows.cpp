/*
 * Turns a grid request into SQL for one page of a table, runs it through the gate and, when asked,
 * runs a matching COUNT(*) after it. The connection is opened first because its engine kind
 * decides how the SQL is built. Page and count share one TablePage, hence the same table and
 * filters, and one run origin. The gate's answers are then reduced to the page result and a single
 * number.
 */
#include "core/browse/table_rows.hpp"

#include "core/connections/pool.hpp"
#include "core/gate/gate.hpp"
#include "core/gate/origin.hpp"
#include "core/params.hpp"
#include "core/workspaces/saved_objects.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <charconv>

namespace lanternix::core {

namespace json = boost::json;

namespace {

using boost::asio::awaitable;

// The field calls return nothing that is checked here; a missing or wrongly typed field surfaces
// in result(), which therefore has to be read before the filter is used.
Decoded<engines::TableFilter> read_table_filter(const json::value& value) {
  auto reader = FieldReader::open(value, "struct Filter");
  if (!reader) {
    return std::unexpected(reader.error());
  }
  engines::TableFilter filter;
  reader->required_text("column", filter.column);
  reader->required_text("op", filter.op);
  reader->text("value", filter.value);
  reader->text("value2", filter.value2);
  if (auto read = reader->result(); !read) {
    return std::unexpected(read.error());
  }
  return filter;
}

// The gate's answer as the grid reads it.
json::object page_answer(std::string statement, const json::value& gated) {
  // Both start as null and stay so when the gate's answer lacks them, so the grid finds the same
  // three members in every page answer.
  json::value result = nullptr;
  json::value elapsed = nullptr;
  if (const auto* answer = gated.if_object()) {
    if (const auto* results = answer->if_contains("results");
        results != nullptr && results->is_array() && !results->get_array().empty()) {
      result = results->get_array().front();
    }
    if (const auto* ms = answer->if_contains("elapsedMs")) {
      elapsed = *ms;
    }
  }
  return json::object{
      {"statement", std::move(statement)}, {"result", std::move(result)}, {"elapsedMs", elapsed}};
}

// The first cell of the first row of the first result, or null.
json::value first_cell(const json::value& gated) {
  // Each level is checked before the next is opened, so an answer of another shape, an empty
  // result list or an empty row gives null instead of an exception.
  const auto* answer = gated.if_object();
  const auto* results = answer ? answer->if_contains("results") : nullptr;
  if (results == nullptr || !results->is_array() || results->get_array().empty()) {
    return nullptr;
  }
  const auto* result = results->get_array().front().if_object();
  const auto* rows = result ? result->if_contains("rows") : nullptr;
  if (rows == nullptr || !rows->is_array() || rows->get_array().empty()) {
    return nullptr;
  }
  const auto* row = rows->get_array().front().if_array();
  if (row == nullptr || row->empty()) {
    return nullptr;
  }
  return row->front();
}

// Used for the page and the count alike, so both run with the same scope, origin, connection and
// database.
StatementRequest page_request(const RequestScope& scope, const RunOrigin& origin,
                              const std::string& conn_id, const std::optional<std::string>& db,
                              std::string statement, std::uint64_t limit) {
  StatementRequest request;
  request.scope = scope;
  request.origin = origin;
  request.conn_id = conn_id;
  request.statement = std::move(statement);
  request.db = db;
  request.limit = limit;
  // Page statements carry their own LIMIT, and a count gives a single row.
  request.auto_limit = false;
  return request;
}

} // namespace

Decoded<std::vector<engines::TableFilter>> read_table_filters(const json::value& filters) {
  std::vector<engines::TableFilter> read;
  // A null filter list means no filters, while any other value that is not an array is an error.
  if (filters.is_null()) {
    return read;
  }
  if (!filters.is_array()) {
    return std::unexpected("invalid type: " + json_kind_text(filters) + ", expected a sequence");
  }
  for (const json::value& item : filters.get_array()) {
    // The first bad filter ends the reading and the list is refused as a whole: dropping just that
    // one would show more rows than were asked for.
    auto filter = read_table_filter(item);
    if (!filter) {
      return std::unexpected(filter.error());
    }
    read.push_back(std::move(*filter));
  }
  return read;
}

Rpc<TablePage> read_table_page(const json::value& params, engines::EngineKind kind,
                               std::string table) {
  auto filters = read_table_filters(param(params, "filters"));
  if (!filters) {
    return std::unexpected(rpc_error("bad_request", filters.error()));
  }
  TablePage page;
  page.table.kind = kind;
  page.table.table = std::move(table);
  page.table.schema = param_text_opt(params, "schema");
  page.table.filters = std::move(*filters);
  // A limit of 0 becomes 1, and a value above table_page_most is lowered to it.
  page.limit = std::clamp<std::uint64_t>(param_count(params, "limit", table_page_default_limit), 1,
                                         table_page_most);
  page.offset = param_count(params, "offset", 0);
  // Sorting is read leniently, unlike the filters: a sort that is no object, or whose column is
  // not text, leaves the page unsorted without an error. A `desc` that is missing or not a boolean
  // means ascending.
  if (const auto* sort = param(params, "sort").if_object()) {
    if (const auto* column = sort->if_contains("column");
        column != nullptr && column->is_string()) {
      page.sort_column = std::string(column->get_string());
    }
    const auto* desc = sort->if_contains("desc");
    page.descending = desc != nullptr && desc->is_bool() && desc->get_bool();
  }
  return page;
}

// Takes the same table reference and filter text as table_page_sql but no order, limit or offset,
// so the total does not change as the grid turns pages.
engines::EngineResult<std::string> table_count_sql(const TablePage& page) {
  auto from = engines::table_column_ref(page.table);
  if (!from) {
    return std::unexpected(from.error());
  }
  auto where = engines::table_filter_where(page.table);
  if (!where) {
    return std::unexpected(where.error());
  }
  return "SELECT COUNT(*) AS n\nFROM " + *from + *where;
}

// Limit 50 and offset 100 with a descending sort give SELECT * FROM the table, the filters, ORDER
// BY the column DESC, then LIMIT 50 OFFSET 100.
engines::EngineResult<std::string> table_page_sql(const TablePage& page) {
  auto from = engines::table_column_ref(page.table);
  if (!from) {
    return std::unexpected(from.error());
  }
  auto where = engines::table_filter_where(page.table);
  if (!where) {
    return std::unexpected(where.error());
  }
  std::string sql = "SELECT *\nFROM " + *from + *where;
  // Without a sort column there is no ORDER BY, and SQL then promises no row order, so
  // neighbouring pages may overlap.
  if (page.sort_column) {
    // The column name comes from the request, so it goes through the engine's helper for this kind
    // and not straight into the SQL; a refusal ends the build.
    auto column = engines::table_filter_value(page.table.kind, *page.sort_column);
    if (!column) {
      return std::unexpected(column.error());
    }
    sql += "\nORDER BY " + *column + (page.descending ? " DESC" : " ASC");
  }
  sql += "\nLIMIT " + std::to_string(page.limit);
  if (page.offset > 0) {
    sql += " OFFSET " + std::to_string(page.offset);
  }
  return sql;
}

// Accepts a count as a JSON integer or as decimal text. "42" and "+42" both give 42, while "-1",
// "4.0", an empty text and a double give none.
std::optional<std::uint64_t> count_cell_total(const json::value& cell) {
  if (cell.is_uint64()) {
    return cell.get_uint64();
  }
  if (cell.is_int64()) {
    if (cell.get_int64() < 0) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(cell.get_int64());
  }
  if (!cell.is_string()) {
    return std::nullopt;
  }
  std::string_view digits = cell.get_string();
  // from_chars takes no leading plus sign, so one is removed; a second one fails the digit check
  // below.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t total = 0;
  const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), total);
  // Digits alone can still be too large: 18446744073709551616 is one past the 64-bit range and
  // gives none instead of a wrapped number.
  if (failure != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return total;
}

awaitable<RpcResult> table_rows(std::shared_ptr<Core> core, RequestScope scope,
                                json::value params) {
  auto conn_id = param_text(params, "connId");
  if (!conn_id) {
    co_return std::unexpected(conn_id.error());
  }
  auto table = param_text_opt(params, "table");
  // An absent table and an empty one get the same error, before the connection is opened.
  if (!table || table->empty()) {
    co_return std::unexpected(rpc_error("bad_request", "missing table"));
  }
  auto db = param_non_empty(params, "db");
  auto conn = open_connection(*core, scope, *conn_id);
  if (!conn) {
    co_return std::unexpected(conn.error());
  }
  auto kind = parse_engine_kind(conn->body.kind);
  if (!kind) {
    co_return std::unexpected(kind.error());
  }
  auto page = read_table_page(params, *kind, std::move(*table));
  if (!page) {
    co_return std::unexpected(page.error());
  }
  // Built before anything runs, so a filter or column the engine refuses costs no query.
  auto statement = table_page_sql(*page);
  if (!statement) {
    co_return std::unexpected(engine_error_to_rpc(statement.error()));
  }

  const RunOrigin origin = ui_run_origin(scope, param_non_empty(params, "tabId"));
  // The statement is copied into the request because the answer below still needs it.
  StatementRequest page_run = page_request(scope, origin, *conn_id, db, *statement, page->limit);
  auto gated = co_await run_statement(core, std::move(page_run));
  if (!gated) {
    co_return std::unexpected(gated.error());
  }
  json::object answer = page_answer(std::move(*statement), *gated);
  // Counting a large table can be slow, so it happens on request. Without it the answer has no
  // "total" member at all, which differs from a null one.
  if (!param_bool(params, "count", false)) {
    co_return answer;
  }

  auto count_sql = table_count_sql(*page);
  if (!count_sql) {
    co_return std::unexpected(engine_error_to_rpc(count_sql.error()));
  }
  // A count returns one row, so a limit of 1 is enough.
  StatementRequest count_run = page_request(scope, origin, *conn_id, db, std::move(*count_sql), 1);
  auto counted = co_await run_statement(core, std::move(count_run));
  // A count that fails ends the request with its error, even though the page was read; null is for
  // a count that ran but gave no usable number.
  if (!counted) {
    co_return std::unexpected(counted.error());
  }
  const auto total = count_cell_total(first_cell(*counted));
  answer["total"] = total ? json::value(*total) : json::value(nullptr);
  co_return answer;
}

} // namespace lanternix::core
