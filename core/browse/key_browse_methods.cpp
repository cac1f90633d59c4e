#include "core/browse/key_browse_methods.hpp"

#include "core/browse/es_browse.hpp"
#include "core/browse/key_browse.hpp"
#include "core/dispatch.hpp"

namespace lanternix::core {

namespace {

using Handler = boost::asio::awaitable<RpcResult> (*)(std::shared_ptr<Core>, RequestScope,
                                                      boost::json::value);

// The handlers read their own parameters; the arm hands them copies, so nothing they keep
// refers into the request.
MethodArm arm_of(Handler handler) {
  return [handler](Call& call) { return handler(call.core, call.scope, call.params); };
}

} // namespace

void add_key_browse_methods(MethodTable& table) {
  table.add_text("redis.scan",
                 [](Call& call) { return redis_scan_rpc(call.core, call.scope, call.params); });
  table.add("redis.key", arm_of(redis_key_rpc));
  table.add("es.indices", arm_of(es_indices_rpc));
  table.add("es.search", arm_of(es_search_rpc));
}

} // namespace lanternix::core
