// The structure of one MySQL or MariaDB table or view (`mysql_describe`).

#include "engines/json_read.hpp"
#include "engines/literal.hpp"
#include "engines/sql/builders.hpp"
#include "engines/sql/catalog_read.hpp"
#include "engines/sql/chars.hpp"
#include "engines/sql/mysql_catalog.hpp"
#include "engines/sql/mysql_catalog_rows.hpp"

#include <map>
#include <utility>

namespace lanternix::engines {
namespace {

namespace json = boost::json;
using Rows = std::vector<json::object>;

// The object's place: the database and the object name as typed, and their literals.
struct Target {
  std::string database;
  std::string name;
  // The literals serve comparisons in WHERE, the plain strings serve quoted identifiers, the
  // runner and messages. All four must be set before a query is built from the target.
  std::string database_literal;
  std::string name_literal;

  // The column names are pasted in as they are, so callers pass only constants:
  // where("TABLE_SCHEMA", "TABLE_NAME") gives TABLE_SCHEMA = literal AND TABLE_NAME = literal.
  std::string where(std::string_view schema_column, std::string_view name_column) const {
    return std::string(schema_column) + " = " + database_literal + " AND " +
           std::string(name_column) + " = " + name_literal;
  }
  // Each part is quoted on its own, so a full stop inside a name stays part of that name.
  std::string qualified() const {
    return quote_ident(false, database) + "." + quote_ident(false, name);
  }
};

// The parameter lists of the database's routines by (routine name, routine type).
using ParamLists = std::map<std::pair<std::string, std::string>, std::string>;

// Queries

std::string object_query(const Target& target) {
  return "SELECT TABLE_TYPE AS type, TABLE_ROWS AS est, ENGINE AS engine FROM "
         "information_schema.TABLES WHERE " +
         target.where("TABLE_SCHEMA", "TABLE_NAME");
}

std::string columns_query(const Target& target) {
  // The aliases are the keys column_objects reads, so both must change together. DEFAULT and KEY
  // are reserved words in MySQL, hence dflt and ky.
  return "SELECT COLUMN_NAME AS name, COLUMN_TYPE AS type, IS_NULLABLE AS nullable, "
         "COLUMN_DEFAULT AS dflt, COLUMN_KEY AS ky, COLUMN_COMMENT AS cmt, EXTRA AS extra FROM "
         "information_schema.COLUMNS WHERE " +
         target.where("TABLE_SCHEMA", "TABLE_NAME") + " ORDER BY ORDINAL_POSITION";
}

std::string indexes_query(const Target& target) {
  // The comparison with 'PRIMARY' yields 1 or 0, so DESC puts the primary key first. Sorting by
  // name next keeps the parts of an index adjacent, which index_objects depends on, and
  // SEQ_IN_INDEX puts them in key order.
  return "SELECT INDEX_NAME AS name, COLUMN_NAME AS col, NON_UNIQUE AS nu, INDEX_TYPE AS type "
         "FROM information_schema.STATISTICS WHERE " +
         target.where("TABLE_SCHEMA", "TABLE_NAME") +
         " ORDER BY INDEX_NAME = 'PRIMARY' DESC, INDEX_NAME, SEQ_IN_INDEX";
}

std::string routines_query(const Target& target) {
  // Filters by database alone, since routines do not belong to a table. At most the first 500 by
  // name are returned.
  return "SELECT ROUTINE_NAME AS name, ROUTINE_TYPE AS type, ROUTINE_DEFINITION AS def FROM "
         "information_schema.ROUTINES WHERE ROUTINE_SCHEMA = " +
         target.database_literal + " ORDER BY ROUTINE_NAME LIMIT 500";
}

std::string params_query(const Target& target) {
  // CONCAT_WS skips NULL, so only procedures show a mode: "IN id int" for a procedure, "id int"
  // for a function. Position 0 is a function's return value and is left out. A routine without
  // parameters yields no group, and so no row.
  return "SELECT SPECIFIC_NAME AS name, ROUTINE_TYPE AS type, CAST(GROUP_CONCAT(CONCAT_WS(' ', "
         "IF(ROUTINE_TYPE = 'PROCEDURE', PARAMETER_MODE, NULL), PARAMETER_NAME, DTD_IDENTIFIER) "
         "ORDER BY ORDINAL_POSITION SEPARATOR ', ') AS CHAR) AS params FROM "
         "information_schema.PARAMETERS WHERE SPECIFIC_SCHEMA = " +
         target.database_literal + " AND ORDINAL_POSITION > 0 GROUP BY SPECIFIC_NAME, ROUTINE_TYPE";
}

std::string triggers_query(const Target& target) {
  return "SELECT TRIGGER_NAME AS name, ACTION_TIMING AS timing, EVENT_MANIPULATION AS event, "
         "ACTION_STATEMENT AS def FROM information_schema.TRIGGERS WHERE " +
         target.where("EVENT_OBJECT_SCHEMA", "EVENT_OBJECT_TABLE") + " ORDER BY TRIGGER_NAME";
}

// Rows to JSON

json::array column_objects(const Rows& rows) {
  json::array columns;
  for (const auto& row : rows) {
    const auto nullable = cell_text(row, "nullable");
    json::object column;
    column["name"] = cell_text_or_null(row, "name");
    column["type"] = cell_text_or_null(row, "type");
    // A missing cell counts as nullable; otherwise only "YES" does.
    column["nullable"] = !nullable || *nullable == "YES";
    // Passed on as the cell itself, unlike the texts below, so that no default is not turned into
    // an empty string.
    column["default"] = catalog_cell(row, "dflt");
    column["key"] = cell_text_or_empty(row, "ky");
    column["comment"] = cell_text_or_empty(row, "cmt");
    column["extra"] = cell_text_or_empty(row, "extra");
    columns.push_back(std::move(column));
  }
  return columns;
}

// One object per index from its parts, which arrive together and in order.
json::array index_objects(const Rows& rows) {
  json::array indexes;
  for (const auto& row : rows) {
    const std::string name = cell_text_or_empty(row, "name");
    // A functional part has no column.
    const std::string part = cell_text(row, "col").value_or("(expression)");
    // Compares with the last index only, which is enough because the query sorts by name. Rows
    // (PRIMARY, a), (PRIMARY, b), (ix, c) give two objects, with columns [a, b] and [c].
    if (!indexes.empty() && indexes.back().as_object().at("name") == json::value(name)) {
      indexes.back().as_object().at("columns").as_array().emplace_back(part);
      continue;
    }
    json::object index;
    index["name"] = name;
    index["columns"] = json::array{json::value(part)};
    // The server reports the opposite, NON_UNIQUE, so 0 means unique. A cell that gives no number
    // compares unequal to 0 and the index is reported as not unique.
    index["unique"] = json_u64(catalog_cell(row, "nu")) == std::optional<std::uint64_t>(0);
    index["type"] = to_lower_full(cell_text_or_empty(row, "type"));
    indexes.push_back(std::move(index));
  }
  return indexes;
}

// The server's CREATE text: a table's, else a view's; empty when it gave neither.
std::string create_text(const Rows& rows) {
  if (rows.empty()) {
    return "";
  }
  const auto& row = rows.front();
  // SHOW CREATE TABLE also accepts a view, but then names its text column "Create View". The keys
  // are in lower case because mysql_catalog_rows made them so.
  const std::string_view key = row.contains("create table") ? "create table" : "create view";
  return cell_text_or_empty(row, key);
}

ParamLists param_lists(const Rows& rows) {
  ParamLists lists;
  for (const auto& row : rows) {
    auto name = cell_text(row, "name");
    auto type = cell_text(row, "type");
    auto params = cell_text(row, "params");
    if (name && type && params) {
      // The type is part of the key because a procedure and a function of one database may share a
      // name.
      lists[{std::move(*name), std::move(*type)}] = std::move(*params);
    }
  }
  return lists;
}

json::array routine_objects(const Rows& rows, const ParamLists& lists) {
  json::array routines;
  for (const auto& row : rows) {
    const auto name = cell_text(row, "name");
    const auto type = cell_text(row, "type");
    // Stays null when no list is found, which is the case both for a routine without parameters
    // and when the parameter query failed.
    json::value params = nullptr;
    if (name && type) {
      if (const auto found = lists.find({*name, *type}); found != lists.end()) {
        params = json::value(found->second);
      }
    }
    json::object routine;
    routine["name"] = cell_text_or_null(row, "name");
    routine["type"] = cell_text_or_null(row, "type");
    routine["params"] = std::move(params);
    routine["definition"] = cell_text_or_null(row, "def");
    routines.push_back(std::move(routine));
  }
  return routines;
}

json::array trigger_objects(const Rows& rows) {
  json::array triggers;
  for (const auto& row : rows) {
    json::object trigger;
    trigger["name"] = cell_text_or_null(row, "name");
    trigger["timing"] = cell_text_or_null(row, "timing");
    trigger["event"] = cell_text_or_null(row, "event");
    trigger["definition"] = cell_text_or_null(row, "def");
    triggers.push_back(std::move(trigger));
  }
  return triggers;
}

// Steps

// An optional part: its rows, or none when the query fails.
boost::asio::awaitable<Rows> optional_rows(const MysqlClient& client, const Target& target,
                                           std::string query) {
  auto rows = co_await mysql_catalog_rows(client, target.database, std::move(query));
  // The error is dropped here, so the caller cannot tell a failed query from one without rows.
  if (!rows) {
    co_return Rows();
  }
  co_return std::move(*rows);
}

// The estimate, exact when a small or unestimated table can be counted within the time limit.
boost::asio::awaitable<std::optional<std::uint64_t>>
table_rows(const MysqlClient& client, const Target& target, std::optional<std::uint64_t> estimate) {
  // A large estimate is returned as it is, without a count. A missing one goes on to the count,
  // since there is nothing to judge the size by.
  if (estimate && static_cast<double>(*estimate) >= exact_count_below) {
    co_return estimate;
  }
  std::string query = "SELECT COUNT(*) AS n FROM " + target.qualified();
  auto counted = co_await within_time_limit(
      exact_count_limit, mysql_catalog_rows(client, target.database, std::move(query)));
  // Checked from the outside in: a result within the limit, a query that succeeded, at least one
  // row. If one of these fails, or the count is not a readable number, the estimate is returned,
  // which may itself be empty.
  if (counted && *counted && !(*counted)->empty()) {
    if (auto n = json_u64(catalog_cell((*counted)->front(), "n"))) {
      co_return n;
    }
  }
  co_return estimate;
}

} // namespace

boost::asio::awaitable<EngineResult<json::object>>
mysql_describe(const MysqlClient& client, std::string db, std::string name) {
  auto database = mysql_catalog_database(client, std::move(db));
  if (!database) {
    co_return std::unexpected(std::move(database.error()));
  }
  Target target;
  // The literals are made before the strings are moved into the target; after the moves the
  // sources no longer hold the names.
  target.database_literal = mysql_bytes_literal(*database);
  target.name_literal = mysql_bytes_literal(name);
  target.database = std::move(*database);
  target.name = std::move(name);

  // Runs first because its row decides whether the object exists, and supplies the kind, engine
  // and estimate used below.
  auto object = co_await mysql_catalog_rows(client, target.database, object_query(target));
  if (!object) {
    co_return std::unexpected(std::move(object.error()));
  }
  if (object->empty()) {
    co_return std::unexpected(
        query_error("table " + target.database + "." + target.name + " not found"));
  }
  // Refers into the rows held by object, which must stay alive and unchanged until the engine is
  // read at the end.
  const json::object& found = object->front();
  // The same test as in the listing, so an object has the same kind in both.
  const bool view = cell_text_or_empty(found, "type").find("VIEW") != std::string::npos;
  const auto estimate = json_u64(catalog_cell(found, "est"));

  // Columns, indexes and the CREATE text are required: if one of these queries fails, the whole
  // description fails with its error.
  auto column_rows = co_await mysql_catalog_rows(client, target.database, columns_query(target));
  if (!column_rows) {
    co_return std::unexpected(std::move(column_rows.error()));
  }
  auto index_rows = co_await mysql_catalog_rows(client, target.database, indexes_query(target));
  if (!index_rows) {
    co_return std::unexpected(std::move(index_rows.error()));
  }
  auto create_rows = co_await mysql_catalog_rows(client, target.database,
                                                 "SHOW CREATE TABLE " + target.qualified());
  if (!create_rows) {
    co_return std::unexpected(std::move(create_rows.error()));
  }
  // A failure in these three costs only its own part: routines or triggers become an empty array,
  // and without the parameter rows each routine has null params.
  const Rows routine_rows = co_await optional_rows(client, target, routines_query(target));
  const Rows param_rows = co_await optional_rows(client, target, params_query(target));
  const Rows trigger_rows = co_await optional_rows(client, target, triggers_query(target));

  std::optional<std::uint64_t> rows;
  // A view is never counted, as that would mean running its underlying query; its rows value stays
  // empty.
  if (!view) {
    rows = co_await table_rows(client, target, estimate);
  }

  json::object structure;
  structure["kind"] = view ? "view" : "table";
  structure["engine"] = cell_text_or_null(found, "engine");
  structure["columns"] = column_objects(*column_rows);
  structure["indexes"] = index_objects(*index_rows);
  structure["definition"] = create_text(*create_rows);
  // The parameter lists come from a query of their own and are joined to the routines here by name
  // and type.
  structure["routines"] = routine_objects(routine_rows, param_lists(param_rows));
  structure["triggers"] = trigger_objects(trigger_rows);
  structure["rows"] = u64_or_null(rows);
  co_return structure;
}

} // namespace lanternix::engines
