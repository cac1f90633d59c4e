#include "engines/explain.hpp"

#include "engines/mongo/mongo.hpp"
#include "engines/sql/sql_explain.hpp"

// GCC 12 pairs an inlined coroutine frame's sized delete with the global new and warns falsely;
// Asio allocates and frees the frame with its own matching pair.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace lanternix::engines {

boost::asio::awaitable<EngineResult<StatementResult>>
explain_statement(std::shared_ptr<const Engine> engine, std::string database, std::string text) {
  if (const auto* client = std::get_if<PgClient>(&engine->client)) {
    co_return co_await pg_explain(*client, std::move(database), std::move(text));
  }
  if (const auto* client = std::get_if<MysqlClient>(&engine->client)) {
    std::optional<std::string> chosen;
    if (!database.empty()) {
      chosen = std::move(database);
    }
    co_return co_await mysql_explain(*client, std::move(chosen), std::move(text));
  }
  if (const auto* client = std::get_if<MongoClient>(&engine->client)) {
    co_return co_await mongo_explain_statement(*client, std::move(database), std::move(text));
  }
  co_return std::unexpected(unsupported_error("explain is not available for " +
                                              std::string(engine_kind_text(engine->kind))));
}

} // namespace lanternix::engines
