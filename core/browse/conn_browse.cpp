#include "core/browse/conn_browse.hpp"

#include "core/connections/info.hpp"
#include "core/connections/pool.hpp"
#include "core/connections/read_access.hpp"
#include "core/core.hpp"
#include "engines/listing.hpp"
#include "engines/run.hpp"
#include "engines/structure.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string_view>

namespace lanternix::core {

namespace json = boost::json;

namespace {

using boost::asio::awaitable;

constexpr std::string_view mysql_completions_sql =
    "SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
    "DATABASE() ORDER BY TABLE_NAME, ORDINAL_POSITION";
// Tables of the schema public unqualified, all others as "schema.table".
constexpr std::string_view postgres_completions_sql =
    "SELECT CASE WHEN table_schema = 'public' THEN table_name ELSE table_schema || '.' || "
    "table_name END, column_name FROM information_schema.columns WHERE table_schema NOT IN "
    "('pg_catalog', 'information_schema') ORDER BY 1, ordinal_position";
constexpr std::uint64_t completions_row_cap = 20000;
constexpr std::uint64_t completions_timeout_ms = 20000;

// The pooled read handle, once the member's access is checked.
awaitable<Rpc<PooledEngine>> read_handle(std::shared_ptr<Core> core, RequestScope scope,
                                         std::string conn_id, std::optional<std::string> database) {
  if (auto access = check_read_access(*core, scope, conn_id); !access) {
    co_return std::unexpected(access.error());
  }
  co_return co_await get_pooled(core, scope, std::move(conn_id), std::move(database), false);
}

std::optional<std::string_view> completions_sql(engines::EngineKind kind) {
  switch (kind) {
  case engines::EngineKind::Mysql:
    return mysql_completions_sql;
  case engines::EngineKind::Postgres:
    return postgres_completions_sql;
  default:
    return std::nullopt;
  }
}

// Each row of two text cells adds its column to its table; other rows are skipped.
json::object completion_tables(const std::vector<engines::StatementResult>& results) {
  json::object tables;
  for (const engines::StatementResult& result : results) {
    for (const engines::Row& row : result.rows) {
      if (row.size() < 2 || !row[0].is_string() || !row[1].is_string()) {
        continue;
      }
      json::value& columns = tables[row[0].get_string()];
      if (!columns.is_array()) {
        columns = json::array{};
      }
      columns.as_array().push_back(row[1]);
    }
  }
  return tables;
}

} // namespace

awaitable<RpcResult> conn_open(std::shared_ptr<Core> core, RequestScope scope,
                               std::string conn_id) {
  std::optional<std::string> no_database;
  auto pooled = co_await read_handle(core, scope, conn_id, std::move(no_database));
  if (!pooled) {
    co_return std::unexpected(pooled.error());
  }
  auto databases = co_await engines::list_databases(pooled->engine);
  if (!databases) {
    // The handle answered its connect but not its first question: the next use reconnects.
    RpcError error = engine_error_to_rpc(databases.error());
    tool_conn_error(core->pool, conn_id, error);
    co_return std::unexpected(std::move(error));
  }
  json::array names;
  for (std::string& name : *databases) {
    names.emplace_back(std::move(name));
  }
  co_return json::object{{"info", server_info_json(*pooled->engine, pooled->tunnel_name, false)},
                         {"databases", std::move(names)}};
}

awaitable<RpcResult> conn_objects(std::shared_ptr<Core> core, RequestScope scope,
                                  std::string conn_id, std::optional<std::string> database) {
  std::string name = database.value_or(std::string());
  auto pooled = co_await read_handle(core, scope, std::move(conn_id), std::move(database));
  if (!pooled) {
    co_return std::unexpected(pooled.error());
  }
  auto objects = co_await engines::list_objects(pooled->engine, std::move(name));
  if (!objects) {
    co_return std::unexpected(engine_error_to_rpc(objects.error()));
  }
  co_return engines::objects_json(*objects);
}

awaitable<RpcResult> conn_structure(std::shared_ptr<Core> core, RequestScope scope,
                                    std::string conn_id, std::optional<std::string> database,
                                    std::string object) {
  std::string name = database.value_or(std::string());
  auto pooled = co_await read_handle(core, scope, std::move(conn_id), std::move(database));
  if (!pooled) {
    co_return std::unexpected(pooled.error());
  }
  auto structure =
      co_await engines::describe_object(pooled->engine, std::move(name), std::move(object));
  if (!structure) {
    co_return std::unexpected(engine_error_to_rpc(structure.error()));
  }
  co_return std::move(*structure);
}

awaitable<RpcResult> conn_completions(std::shared_ptr<Core> core, RequestScope scope,
                                      std::string conn_id, std::optional<std::string> database) {
  std::string name = database.value_or(std::string());
  auto pooled = co_await read_handle(core, scope, std::move(conn_id), std::move(database));
  if (!pooled) {
    co_return std::unexpected(pooled.error());
  }
  auto sql = completions_sql(pooled->engine->kind);
  if (!sql) {
    co_return json::object{{"tables", json::object{}}};
  }
  engines::RunOptions options;
  options.max_rows = completions_row_cap;
  options.timeout_ms = completions_timeout_ms;
  options.read_only = true;
  engines::AutoLimit no_limit;
  std::string text(*sql);
  auto results = co_await engines::run_statements(pooled->engine, std::move(name), std::move(text),
                                                  options, no_limit);
  if (!results) {
    co_return std::unexpected(engine_error_to_rpc(results.error()));
  }
  co_return json::object{{"tables", completion_tables(*results)}};
}

} // namespace lanternix::core
