/*
 * Classifies a text, then passes the batch through the call check of PostgreSQL or MySQL; batches
 * of other engines come back as classified.
 */
#include "engines/read_check.hpp"

#include "engines/classify.hpp"
#include "engines/sql/call_check.hpp"

namespace lanternix::engines {

boost::asio::awaitable<EngineResult<StatementBatch>>
classify_read_path(std::shared_ptr<const Engine> engine, std::string database, std::string text) {
  auto batch = co_await classify_statements(engine, std::move(text));
  if (!batch) {
    co_return batch;
  }
  if (const auto* client = std::get_if<PgClient>(&engine->client)) {
    co_return co_await pg_check_batch_calls(*client, std::move(database), std::move(*batch));
  }
  if (const auto* client = std::get_if<MysqlClient>(&engine->client)) {
    // The MySQL check takes the database as an optional, so an empty name is turned into none
    // here.
    std::optional<std::string> chosen;
    if (!database.empty()) {
      chosen = std::move(database);
    }
    co_return co_await mysql_check_batch_calls(*client, std::move(chosen), std::move(*batch));
  }
  co_return batch;
}

} // namespace lanternix::engines
