/*
 * Routes a describe request to the reader for the client alternative the handle holds, trying them
 * in turn and returning at the first match. The engine is held by shared ownership, so the client
 * pointer stays valid across the awaits. Readers with a structure type of their own go through
 * as_value, which passes an error on and turns a success into JSON; the MongoDB reader's result is
 * returned directly.
 */
#include "engines/structure.hpp"

#include "engines/elastic/ops.hpp"
#include "engines/engine.hpp"
#include "engines/mongo/mongo.hpp"
#include "engines/redis/keyspace.hpp"
#include "engines/sql/mysql_catalog.hpp"
#include "engines/sql/pg_catalog.hpp"

namespace lanternix::engines {
namespace {

template <typename T> EngineResult<boost::json::value> as_value(EngineResult<T> structure) {
  if (!structure) {
    return std::unexpected(std::move(structure.error()));
  }
  return boost::json::value(std::move(*structure));
}

} // namespace

boost::asio::awaitable<EngineResult<boost::json::value>>
describe_object(std::shared_ptr<const Engine> engine, std::string database, std::string object) {
  if (const auto* client = std::get_if<PgClient>(&engine->client)) {
    co_return as_value(co_await pg_describe(*client, std::move(database), std::move(object)));
  }
  if (const auto* client = std::get_if<MysqlClient>(&engine->client)) {
    co_return as_value(co_await mysql_describe(*client, std::move(database), std::move(object)));
  }
  if (const auto* client = std::get_if<MongoClient>(&engine->client)) {
    co_return co_await mongo_describe(*client, std::move(database), std::move(object));
  }
  if (const auto* client = std::get_if<RedisClient>(&engine->client)) {
    co_return as_value(co_await redis_keyspace_sample(*client, std::move(database)));
  }
  if (const auto* client = std::get_if<EsClient>(&engine->client)) {
    // The database name is not passed on; the object alone says what to describe.
    co_return as_value(co_await es_describe(*client, std::move(object)));
  }
  co_return std::unexpected(unsupported_error(std::string("describe is not available for ") +
                                              std::string(engine_kind_text(engine->kind))));
}

} // namespace lanternix::engines
