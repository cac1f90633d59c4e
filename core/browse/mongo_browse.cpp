/*
 * Connects the four MongoDB browser requests to the find and pipeline functions. The find, listing
 * and parse arms read their parameters here and answer a parameter's error themselves, while
 * saving hands the whole parameter object on. Listing and parsing wait for nothing and are
 * registered as plain functions; the other two are coroutines.
 */
#include "core/browse/mongo_browse.hpp"

#include "core/browse/mongo_browse_find.hpp"
#include "core/browse/mongo_browse_pipelines.hpp"
#include "core/dispatch.hpp"
#include "core/params.hpp"

namespace lanternix::core {

namespace {

using boost::asio::awaitable;

// The coroutine begins when it is awaited and holds a reference to the call, so the call must
// outlive it.
awaitable<RpcResult> find_arm(Call& call) {
  auto request = read_find_request(call.params);
  if (!request) {
    co_return std::unexpected(request.error());
  }
  co_return co_await mongo_find(call.core, call.scope, std::move(*request));
}

RpcResult pipelines_arm(Call& call) {
  auto conn_id = param_text(call.params, "connId");
  if (!conn_id) {
    return std::unexpected(conn_id.error());
  }
  auto db = param_text(call.params, "db");
  if (!db) {
    return std::unexpected(db.error());
  }
  auto coll = param_text(call.params, "coll");
  if (!coll) {
    return std::unexpected(coll.error());
  }
  return mongo_pipelines(*call.core, call.scope, *conn_id, *db, *coll);
}

RpcResult parse_arm(Call& call) {
  auto text = param_text(call.params, "text");
  if (!text) {
    return std::unexpected(text.error());
  }
  return mongo_parse(*text);
}

} // namespace

void add_mongo_browse_methods(MethodTable& table) {
  table.add("mongo.find", find_arm);
  table.add_plain("mongo.pipelines", pipelines_arm);
  // The lambda captures nothing, so the coroutine does not depend on the closure staying alive.
  table.add("mongo.pipelines.save", [](Call& call) -> awaitable<RpcResult> {
    co_return co_await mongo_pipelines_save(call.core, call.scope, call.params);
  });
  table.add_plain("mongo.parse", parse_arm);
}

} // namespace lanternix::core
