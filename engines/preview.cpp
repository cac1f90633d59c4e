/*
 * Hands a text to the preview of whichever client the engine handle holds, and answers with an
 * error when it holds none of the five tried here.
 */
#include "engines/preview.hpp"

#include "engines/elastic/ops.hpp"
#include "engines/mongo/mongo.hpp"
#include "engines/redis/ops.hpp"
#include "engines/sql/sql_preview.hpp"

namespace lanternix::engines {

boost::asio::awaitable<EngineResult<std::optional<std::uint64_t>>>
preview_write(std::shared_ptr<const Engine> engine, std::string database, std::string text) {
  // `client` points into the engine. The coroutine's own `shared_ptr` keeps it alive while the
  // awaited preview runs, so `engine` must stay a by-value parameter.
  if (const auto* client = std::get_if<PgClient>(&engine->client)) {
    co_return co_await pg_preview_write(*client, std::move(database), std::move(text));
  }
  if (const auto* client = std::get_if<MysqlClient>(&engine->client)) {
    co_return co_await mysql_preview_write(*client, std::move(database), std::move(text));
  }
  if (const auto* client = std::get_if<RedisClient>(&engine->client)) {
    co_return co_await redis_preview_write(*client, std::move(database), std::move(text));
  }
  if (const auto* client = std::get_if<MongoClient>(&engine->client)) {
    co_return co_await mongo_preview_write(*client, std::move(database), std::move(text));
  }
  // The Elasticsearch preview takes no database, so the caller's choice has no effect here.
  if (const auto* client = std::get_if<EsClient>(&engine->client)) {
    co_return co_await es_preview_write(*client, std::move(text));
  }
  co_return std::unexpected(unsupported_error("write preview is not available for " +
                                              std::string(engine_kind_text(engine->kind))));
}

} // namespace lanternix::engines
