/*
 * Lists a PostgreSQL server's databases and relations, and splits a typed relation name into the
 * schema and relation pairs it may mean. Both listings send one fixed query through
 * pg_fetch_objects, hand a failure back to the caller, and otherwise build their result from the
 * rows in the order the server sorted them. The relation listing writes a name in "public" bare
 * and others as schema.name, and the name split looks for both forms.
 */
#include "engines/sql/pg_catalog.hpp"

#include "engines/json_read.hpp"
#include "engines/literal.hpp"
#include "engines/sql/catalog_read.hpp"
#include "engines/sql/postgres_run.hpp"

namespace lanternix::engines {
namespace {

constexpr std::string_view databases_query =
    "SELECT datname FROM pg_database WHERE datallowconn AND NOT datistemplate ORDER BY datname";

// False sorts before true, so ordering by nspname <> 'public' puts "public" first. The LIKE
// patterns escape the underscore, which would otherwise match any one character.
constexpr std::string_view objects_query =
    "SELECT n.nspname AS schema, c.relname AS name, c.relkind::text AS kind, "
    "c.reltuples::float8 AS est, pg_total_relation_size(c.oid)::int8 AS size, "
    "obj_description(c.oid, 'pg_class') AS cmt FROM pg_class c JOIN pg_namespace n ON n.oid = "
    "c.relnamespace WHERE c.relkind IN ('r','p','v','m','f') AND NOT c.relispartition AND "
    "n.nspname NOT IN ('pg_catalog','information_schema') AND n.nspname NOT LIKE 'pg\\_toast%' "
    "AND n.nspname NOT LIKE 'pg\\_temp%' ORDER BY n.nspname <> 'public', n.nspname, c.relname";

ObjectInfo object_of(const boost::json::object& row) {
  const std::string schema = cell_text_or_empty(row, "schema");
  std::string name = cell_text_or_empty(row, "name");
  const std::string kind = cell_text_or_empty(row, "kind");
  const bool view = kind == "v" || kind == "m";
  const double estimate = pg_estimate(catalog_cell(row, "est"));
  ObjectInfo info;
  info.name = schema == "public" ? std::move(name) : schema + "." + name;
  info.kind = view ? "view" : "table";
  // PostgreSQL can hold -1 in reltuples for a table never analysed; rows then stays unset instead
  // of claiming an empty table.
  if (!view && estimate >= 0) {
    info.rows = estimate_rows(estimate);
  }
  info.extra["schema"] = schema;
  info.extra["relkind"] = kind;
  info.extra["size"] = u64_or_null(json_u64(catalog_cell(row, "size")));
  info.extra["comment"] = catalog_cell(row, "cmt");
  return info;
}

} // namespace

boost::asio::awaitable<EngineResult<std::vector<std::string>>>
pg_list_databases(const PgClient& client) {
  std::string query(databases_query);
  auto rows = co_await pg_fetch_objects(client, "", std::move(query));
  if (!rows) {
    co_return std::unexpected(std::move(rows.error()));
  }
  std::vector<std::string> names;
  for (const auto& row : *rows) {
    if (auto name = cell_text(row, "datname")) {
      names.push_back(std::move(*name));
    }
  }
  co_return names;
}

boost::asio::awaitable<EngineResult<std::vector<ObjectInfo>>>
pg_list_objects(const PgClient& client) {
  std::string query(objects_query);
  auto rows = co_await pg_fetch_objects(client, "", std::move(query));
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

std::vector<std::pair<std::string, std::string>> pg_lookup_candidates(std::string_view name) {
  std::vector<std::pair<std::string, std::string>> candidates;
  // "sales.orders" gives (sales, orders), then (public, sales.orders); "a.b.c" gives (a, b.c),
  // then (public, a.b.c). Without a full stop only the "public" pair comes out, so the list is
  // never empty.
  if (const auto dot = name.find('.'); dot != std::string_view::npos) {
    candidates.emplace_back(std::string(name.substr(0, dot)), std::string(name.substr(dot + 1)));
  }
  candidates.emplace_back("public", std::string(name));
  return candidates;
}

} // namespace lanternix::engines
