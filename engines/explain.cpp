/*
 * Routes one EXPLAIN to the engine whose client the handle holds. The client variant is tested one
 * alternative after another, and the first match ends the coroutine with that engine's result or
 * error unchanged.
 */
#include "engines/explain.hpp"

#include "engines/elastic/ops.hpp"
#include "engines/mongo/mongo.hpp"
#include "engines/sql/sql_explain.hpp"

namespace lanternix::engines {

boost::asio::awaitable<EngineResult<StatementResult>>
explain_statement(std::shared_ptr<const Engine> engine, std::string database, std::string text) {
  // `client` points into the handle; the coroutine's own `shared_ptr` keeps it alive while the
  // call is suspended.
  if (const auto* client = std::get_if<PgClient>(&engine->client)) {
    co_return co_await pg_explain(*client, std::move(database), std::move(text));
  }
  if (const auto* client = std::get_if<MysqlClient>(&engine->client)) {
    std::optional<std::string> chosen;
    // An empty name becomes an absent optional, so MySQL isn't handed a database named "".
    if (!database.empty()) {
      chosen = std::move(database);
    }
    co_return co_await mysql_explain(*client, std::move(chosen), std::move(text));
  }
  if (const auto* client = std::get_if<MongoClient>(&engine->client)) {
    co_return co_await mongo_explain_statement(*client, std::move(database), std::move(text));
  }
  if (const auto* client = std::get_if<EsClient>(&engine->client)) {
    co_return co_await es_explain_statement(*client, std::move(text));
  }
  co_return std::unexpected(unsupported_error("explain is not available for " +
                                              std::string(engine_kind_text(engine->kind))));
}

} // namespace lanternix::engines
