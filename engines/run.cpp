/*
 * Runs one editor text by testing which client the handle's variant holds and handing the text to
 * that engine's own coroutine, whose result or error goes back unchanged.
 */
#include "engines/run.hpp"

#include "engines/elastic/run.hpp"
#include "engines/mongo/mongo.hpp"
#include "engines/redis/run.hpp"
#include "engines/sql/mysql_run.hpp"
#include "engines/sql/postgres_run.hpp"

namespace lanternix::engines {

boost::asio::awaitable<EngineResult<std::vector<StatementResult>>>
run_statements(std::shared_ptr<const Engine> engine, std::string database, std::string text,
               RunOptions options, AutoLimit auto_limit) {
  // The client pointer reaches into `*engine`; the `shared_ptr` parameter lives in this
  // coroutine's frame, which keeps the client alive while the engine's run is suspended.
  if (const auto* client = std::get_if<PgClient>(&engine->client)) {
    co_return co_await pg_run(*client, std::move(database), std::move(text), options, auto_limit);
  }
  if (const auto* client = std::get_if<MysqlClient>(&engine->client)) {
    // An empty name becomes no value, so `mysql_run` gets either a real name or none at all.
    std::optional<std::string> chosen;
    if (!database.empty()) {
      chosen = std::move(database);
    }
    co_return co_await mysql_run(*client, std::move(chosen), std::move(text), options, auto_limit);
  }
  if (const auto* client = std::get_if<RedisClient>(&engine->client)) {
    co_return co_await redis_run(*client, std::move(database), std::move(text), options);
  }
  if (const auto* client = std::get_if<MongoClient>(&engine->client)) {
    co_return co_await mongo_run(*client, std::move(database), std::move(text), options,
                                 auto_limit);
  }
  if (const auto* client = std::get_if<EsClient>(&engine->client)) {
    co_return co_await es_run(*client, std::move(text), options);
  }
  co_return std::unexpected(unsupported_error(std::string("statement runs are not available for ") +
                                              std::string(engine_kind_text(engine->kind))));
}

} // namespace lanternix::engines
