/*
 * Lists the databases of a server and the tables and views of one database. Both listings run
 * their query through mysql_catalog_rows, which lower-cases the column names, so the row readers
 * can look cells up by fixed keys. The object listing settles the database first, because the name
 * goes into the query text as well as to the runner. A failure at any step is handed up as the
 * error and no partial list is returned.
 */
#include "engines/sql/mysql_catalog.hpp"

#include "engines/json_read.hpp"
#include "engines/literal.hpp"
#include "engines/sql/catalog_read.hpp"
#include "engines/sql/chars.hpp"
#include "engines/sql/mysql_catalog_rows.hpp"
#include "engines/sql/mysql_run.hpp"

namespace lanternix::engines {
namespace {

std::string objects_query(const std::string& database) {
  return "SELECT TABLE_NAME AS name, TABLE_TYPE AS type, TABLE_ROWS AS est, ENGINE AS engine, "
         "TABLE_COMMENT AS cmt, DATA_LENGTH + INDEX_LENGTH AS size FROM information_schema.TABLES "
         "WHERE TABLE_SCHEMA = " +
         mysql_bytes_literal(database) + " ORDER BY TABLE_NAME";
}

ObjectInfo object_of(const boost::json::object& row) {
  ObjectInfo info;
  info.name = cell_text_or_empty(row, "name");
  // "VIEW" and "SYSTEM VIEW" alike.
  if (cell_text_or_empty(row, "type").find("VIEW") != std::string::npos) {
    info.kind = "view";
  } else {
    info.kind = "table";
    // Only a table gets a row estimate; for a view the field stays as ObjectInfo sets it.
    info.rows = json_u64(catalog_cell(row, "est"));
  }
  const auto comment = cell_text(row, "cmt");
  info.extra["engine"] = catalog_cell(row, "engine");
  // An empty comment and a missing one both become null.
  info.extra["comment"] =
      comment && !comment->empty() ? boost::json::value(*comment) : boost::json::value(nullptr);
  // In SQL a sum with NULL is NULL, so a row lacking either length has no size.
  info.extra["size"] = u64_or_null(json_u64(catalog_cell(row, "size")));
  return info;
}

} // namespace

EngineResult<std::string> mysql_catalog_database(const MysqlClient& client, std::string database) {
  if (!database.empty()) {
    return database;
  }
  if (client.database && !client.database->empty()) {
    return *client.database;
  }
  return std::unexpected(query_error("no database selected"));
}

boost::asio::awaitable<EngineResult<std::vector<boost::json::object>>>
mysql_catalog_rows(const MysqlClient& client, std::string database, std::string query) {
  auto rows = co_await mysql_fetch_objects(client, std::move(database), std::move(query));
  if (!rows) {
    co_return std::unexpected(std::move(rows.error()));
  }
  std::vector<boost::json::object> lowered;
  lowered.reserve(rows->size());
  for (auto& row : *rows) {
    boost::json::object keyed;
    for (auto& [key, cell] : row) {
      // "Create Table" becomes "create table", the key create_text looks for. Names that differ
      // only in case would share one key, and the later cell would win.
      keyed[to_lower_full(key)] = std::move(cell);
    }
    lowered.push_back(std::move(keyed));
  }
  co_return lowered;
}

boost::asio::awaitable<EngineResult<std::vector<std::string>>>
mysql_list_databases(const MysqlClient& client) {
  std::string query = "SHOW DATABASES";
  // Skips mysql_catalog_database, so this listing works with no database chosen.
  auto rows = co_await mysql_catalog_rows(client, "", std::move(query));
  if (!rows) {
    co_return std::unexpected(std::move(rows.error()));
  }
  std::vector<std::string> names;
  for (const auto& row : *rows) {
    if (row.empty()) {
      continue;
    }
    // Takes the first cell by position, so the name the server gives the column does not matter.
    if (auto name = json_text(row.begin()->value())) {
      names.push_back(std::move(*name));
    }
  }
  co_return names;
}

boost::asio::awaitable<EngineResult<std::vector<ObjectInfo>>>
mysql_list_objects(const MysqlClient& client, std::string database) {
  auto chosen = mysql_catalog_database(client, std::move(database));
  if (!chosen) {
    co_return std::unexpected(std::move(chosen.error()));
  }
  std::string query = objects_query(*chosen);
  auto rows = co_await mysql_catalog_rows(client, *chosen, std::move(query));
  if (!rows) {
    co_return std::unexpected(std::move(rows.error()));
  }
  std::vector<ObjectInfo> objects;
  objects.reserve(rows->size());
  for (const auto& row : *rows) {
    objects.push_back(object_of(row));
  }
  co_return objects;
}

} // namespace lanternix::engines
