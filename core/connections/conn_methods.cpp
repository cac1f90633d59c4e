/*
 * Connects request names to the code that serves them. Closing and listing answer directly, while
 * testing and trusting are coroutines, since they wait for connects or saves.
 */
#include "core/connections/conn_methods.hpp"

#include "core/connections/conn_test.hpp"
#include "core/connections/pool.hpp"
#include "core/connections/read_access.hpp"
#include "core/core.hpp"
#include "core/dispatch.hpp"
#include "core/params.hpp"

#include <boost/json/object.hpp>

namespace lanternix::core {

namespace json = boost::json;

namespace {

using boost::asio::awaitable;

// Closes the pooled handles of one connection. The reach check comes before the close, so a caller
// who cannot reach the object gets an error and the handles stay open.
RpcResult close_arm(Call& call) {
  auto conn_id = param_text(call.params, "connId");
  if (!conn_id) {
    return std::unexpected(conn_id.error());
  }
  if (auto reach = check_object_reach(*call.core, call.scope, *conn_id); !reach) {
    return std::unexpected(reach.error());
  }
  close_conn(call.core->pool, *conn_id);
  return json::object{};
}

} // namespace

void add_conn_methods(MethodTable& table) {
  table.add_plain("conn.close", close_arm);
  table.add_plain("conn.live", [](Call& call) -> RpcResult { return call.core->pool.live_json(); });
  table.add("conn.test", [](Call& call) -> awaitable<RpcResult> {
    co_return co_await conn_test(call.core, call.scope, call.params);
  });
  table.add("conn.trustCert", [](Call& call) -> awaitable<RpcResult> {
    co_return co_await conn_trust_cert(call.core, call.scope, call.params);
  });
}

} // namespace lanternix::core
