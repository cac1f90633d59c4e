/*
 * Routes a listing request to the client that the engine handle holds and brings the answers to
 * common types. Each operation tests the client variant type by type and awaits the matching
 * engine's own listing. MongoDB and Elasticsearch objects are converted to ObjectInfo on the way
 * out, while the SQL listings are returned as they come. Errors from an engine are passed on
 * unchanged, and objects_json then turns a finished listing into JSON.
 */
#include "engines/listing.hpp"

#include "engines/elastic/ops.hpp"
#include "engines/engine.hpp"
#include "engines/mongo/mongo.hpp"
#include "engines/redis/ops.hpp"
#include "engines/sql/catalog_read.hpp"
#include "engines/sql/mysql_catalog.hpp"
#include "engines/sql/pg_catalog.hpp"

namespace lanternix::engines {
namespace {

EngineError not_available(std::string_view what, EngineKind kind) {
  return unsupported_error(std::string(what) + " is not available for " +
                           std::string(engine_kind_text(kind)));
}

// Takes the listing by value so that its strings can be moved out instead of copied. The object's
// type has no field of its own in ObjectInfo and goes into extra.
std::vector<ObjectInfo> mongo_objects(std::vector<MongoObject> listed) {
  std::vector<ObjectInfo> objects;
  objects.reserve(listed.size());
  for (auto& object : listed) {
    ObjectInfo info;
    info.name = std::move(object.name);
    info.kind = std::move(object.kind);
    info.rows = object.rows;
    info.extra["type"] = std::move(object.type);
    objects.push_back(std::move(info));
  }
  return objects;
}

std::vector<ObjectInfo> es_objects(std::vector<EsObject> listed) {
  std::vector<ObjectInfo> objects;
  objects.reserve(listed.size());
  for (auto& object : listed) {
    objects.push_back(ObjectInfo{std::move(object.name), std::move(object.kind), object.rows,
                                 std::move(object.extra)});
  }
  return objects;
}

} // namespace

// The listing is only read, so names and extra are copied and the caller can go on using it.
boost::json::array objects_json(const std::vector<ObjectInfo>& objects) {
  boost::json::array json;
  json.reserve(objects.size());
  for (const auto& object : objects) {
    boost::json::object item;
    item["name"] = object.name;
    item["kind"] = object.kind;
    item["rows"] = u64_or_null(object.rows);
    item["extra"] = object.extra;
    json.push_back(std::move(item));
  }
  return json;
}

// The handle is taken by value: the coroutine's own shared_ptr keeps the engine alive across each
// suspension, and with it the client that the pointers below refer to. Taking it by reference
// could leave them dangling.
boost::asio::awaitable<EngineResult<std::vector<std::string>>>
list_databases(std::shared_ptr<const Engine> engine) {
  if (const auto* client = std::get_if<PgClient>(&engine->client)) {
    co_return co_await pg_list_databases(*client);
  }
  if (const auto* client = std::get_if<MysqlClient>(&engine->client)) {
    co_return co_await mysql_list_databases(*client);
  }
  if (const auto* client = std::get_if<RedisClient>(&engine->client)) {
    co_return co_await redis_list_databases(*client);
  }
  if (const auto* client = std::get_if<MongoClient>(&engine->client)) {
    co_return co_await mongo_list_databases(*client);
  }
  if (std::holds_alternative<EsClient>(engine->client)) {
    // An Elasticsearch cluster has no databases; its indices are the objects.
    std::vector<std::string> none;
    co_return none;
  }
  // Reached when the handle's client is none of the types tested above; a new client type needs
  // its own branch in both operations.
  co_return std::unexpected(not_available("database listing", engine->kind));
}

// Only the MySQL and MongoDB branches pass the database on. For the other clients the argument has
// no effect on the result.
boost::asio::awaitable<EngineResult<std::vector<ObjectInfo>>>
list_objects(std::shared_ptr<const Engine> engine, std::string database) {
  if (const auto* client = std::get_if<PgClient>(&engine->client)) {
    co_return co_await pg_list_objects(*client);
  }
  if (const auto* client = std::get_if<MysqlClient>(&engine->client)) {
    co_return co_await mysql_list_objects(*client, std::move(database));
  }
  if (std::holds_alternative<RedisClient>(engine->client)) {
    // Keys are browsed page by page with SCAN, not listed.
    std::vector<ObjectInfo> none;
    co_return none;
  }
  if (const auto* client = std::get_if<MongoClient>(&engine->client)) {
    auto listed = co_await mongo_list_objects(*client, std::move(database));
    // The error has to be moved into a new result because the success types differ: the listing
    // holds MongoObject, this operation returns ObjectInfo.
    if (!listed) {
      co_return std::unexpected(std::move(listed.error()));
    }
    co_return mongo_objects(std::move(*listed));
  }
  if (const auto* client = std::get_if<EsClient>(&engine->client)) {
    auto listed = co_await es_list_objects(*client);
    if (!listed) {
      co_return std::unexpected(std::move(listed.error()));
    }
    co_return es_objects(std::move(*listed));
  }
  co_return std::unexpected(not_available("object listing", engine->kind));
}

} // namespace lanternix::engines
