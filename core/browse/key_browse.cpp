/*
 * Answers the two Redis browser requests in the same steps: required parameters, the pooled read
 * handle, optional parameters with their defaults, then the check that the handle holds a Redis
 * client. A failing step ends the request before the engine is asked. The scan writes its own JSON
 * text around the engine's page, while the value request hands the engine's answer through.
 */
#include "core/browse/key_browse.hpp"

#include "base/time.hpp"
#include "core/browse/common.hpp"
#include "core/connections/pool.hpp"
#include "core/params.hpp"
#include "engines/engine.hpp"
#include "engines/redis/browse.hpp"
#include "engines/redis/ops.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <chrono>

namespace lanternix::core {

namespace json = boost::json;

namespace {

using boost::asio::awaitable;

// About the length of a page's text: the keys and their JSON around them.
std::size_t page_text_bytes(const engines::ScanPage& page) {
  // An estimate, not a limit: a 10-byte key of type "hash" adds 10 + 4 + 64 = 78, so a page with
  // that one key comes to 206 and an empty page to 128.
  std::size_t bytes = 128;
  for (const auto& key : page.keys) {
    bytes += key.key.size() + key.type.size() + 64;
  }
  return bytes;
}

// No type, an empty one and "all" scan every type.
std::optional<std::string> type_filter(const json::value& params) {
  auto type = param_text_opt(params, "type");
  // The match is exact, so "ALL" is passed on as a type of its own.
  if (type && (type->empty() || *type == "all")) {
    type.reset();
  }
  return type;
}

} // namespace

awaitable<Rpc<std::string>> redis_scan_rpc(std::shared_ptr<Core> core, RequestScope scope,
                                           json::value params) {
  auto conn_id = param_text(params, "connId");
  if (!conn_id) {
    co_return std::unexpected(conn_id.error());
  }
  auto pooled = co_await browse_read_handle(core, scope, std::move(*conn_id));
  if (!pooled) {
    co_return std::unexpected(pooled.error());
  }
  const std::string database = param_text_opt(params, "db").value_or("0");

  // Taken once the handle is there, so elapsedMs leaves out the time spent obtaining it.
  const auto started = std::chrono::steady_clock::now();
  // A Redis scan begins at cursor 0, so a request without a cursor reads the first page.
  std::string cursor = param_text_opt(params, "cursor").value_or("0");
  std::string pattern = param_non_empty(params, "pattern").value_or("*");
  std::optional<std::string> type = type_filter(params);
  // A count of 3 becomes 10 and 9000 becomes 5000.
  const std::uint64_t count =
      std::clamp(param_count(params, "count", key_page_default), scan_count_least, key_page_most);

  const engines::Engine& engine = *pooled->engine;
  // Points into the pooled engine, so `pooled` has to stay in scope until the scan has answered.
  const auto* client = std::get_if<engines::RedisClient>(&engine.client);
  if (client == nullptr) {
    co_return std::unexpected(engine_error_to_rpc(not_available_for("redis_scan", engine.kind)));
  }
  auto page = co_await engines::redis_scan(*client, database, std::move(cursor), std::move(pattern),
                                           std::move(type), count);
  if (!page) {
    co_return std::unexpected(engine_error_to_rpc(page.error()));
  }
  // The key count came in the page's own pipeline: when it fails the page still answers, with a
  // null total.
  base::JsonTextWriter answer(page_text_bytes(*page));
  answer.put('{');
  engines::write_scan_page_members(answer, *page);
  // The page's members are written without the outer braces, so this text brings the comma that
  // separates them from elapsedMs.
  answer.literal(",\"elapsedMs\":");
  answer.integer(base::elapsed_ms(started));
  answer.put('}');
  co_return std::move(answer).finish();
}

awaitable<RpcResult> redis_key_rpc(std::shared_ptr<Core> core, RequestScope scope,
                                   json::value params) {
  auto conn_id = param_text(params, "connId");
  if (!conn_id) {
    co_return std::unexpected(conn_id.error());
  }
  auto key = param_text(params, "key");
  if (!key) {
    co_return std::unexpected(key.error());
  }
  auto pooled = co_await browse_read_handle(core, scope, std::move(*conn_id));
  if (!pooled) {
    co_return std::unexpected(pooled.error());
  }
  std::string database = param_text_opt(params, "db").value_or("0");
  const std::uint64_t offset = param_count(params, "offset", 0);
  // The floor here is 1, not the scan's 10: a count of 0 becomes 1, and 3 stays 3.
  const std::uint64_t count =
      std::clamp<std::uint64_t>(param_count(params, "count", key_page_default), 1, key_page_most);

  const engines::Engine& engine = *pooled->engine;
  const auto* client = std::get_if<engines::RedisClient>(&engine.client);
  if (client == nullptr) {
    co_return std::unexpected(engine_error_to_rpc(not_available_for("redis_key", engine.kind)));
  }
  auto value = co_await engines::redis_key_value(*client, std::move(database), std::move(*key),
                                                 offset, count);
  if (!value) {
    co_return std::unexpected(engine_error_to_rpc(value.error()));
  }
  co_return std::move(*value);
}

} // namespace lanternix::core
