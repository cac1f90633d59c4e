/*
 * Looks at which client the handle holds and passes the text to that engine's classifier, so
 * statements are judged by the rules of the server they would run on. Only the Redis branch
 * awaits; the others compute their answer directly.
 */
#include "engines/classify.hpp"

#include "engines/elastic/ops.hpp"
#include "engines/mongo/classify.hpp"
#include "engines/redis/classify.hpp"
#include "engines/sql/classify.hpp"

namespace lanternix::engines {

boost::asio::awaitable<EngineResult<StatementBatch>>
classify_statements(std::shared_ptr<const Engine> engine, std::string text) {
  if (const auto* client = std::get_if<RedisClient>(&engine->client)) {
    co_return co_await classify_redis(*client, text);
  }
  if (std::holds_alternative<MongoClient>(engine->client)) {
    co_return classify_mongo_text(text);
  }
  if (const auto* client = std::get_if<EsClient>(&engine->client)) {
    co_return es_classify(text, client->opened.get());
  }
  if (std::holds_alternative<PgClient>(engine->client)) {
    co_return classify_sql_batch(text, postgres_dialect);
  }
  // MySQL is what remains after the four checks above. A new client type needs its own branch
  // before this line, because std::get throws when the variant holds something else.
  co_return classify_sql_batch(text, std::get<MysqlClient>(engine->client).dialect);
}

} // namespace lanternix::engines
