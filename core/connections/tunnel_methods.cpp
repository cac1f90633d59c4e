/*
 * Binds the tunnel requests to the dispatcher's method table. Connect and close check the caller's
 * reach before they touch the pool and answer an empty object on success, while testing and
 * host-key trust hand the whole call to functions of their own.
 */
#include "core/connections/tunnel_methods.hpp"

#include "core/connections/read_access.hpp"
#include "core/connections/tunnel_pool.hpp"
#include "core/connections/tunnel_test.hpp"
#include "core/core.hpp"
#include "core/dispatch.hpp"
#include "core/params.hpp"

#include <boost/json/object.hpp>

namespace lanternix::core {

namespace json = boost::json;

namespace {

using boost::asio::awaitable;

// The user's connect starts from scratch, so it also recovers a stuck tunnel: the connections
// through it reopen through the new one on their next use.
awaitable<RpcResult> connect_arm(Call& call) {
  auto tunnel_id = param_text(call.params, "tunnelId");
  if (!tunnel_id) {
    co_return std::unexpected(tunnel_id.error());
  }
  // Must precede the close below, or a refused caller would already have shut the tunnel down.
  if (auto access = check_tunnel_access(*call.core, call.scope, *tunnel_id); !access) {
    co_return std::unexpected(access.error());
  }
  // Without this, tunnel_connect would hand back the pooled tunnel it finds. It also has to run
  // before tunnel_connect takes its mark, since a later removal would keep the new tunnel out of
  // the pool.
  tunnel_close_all(*call.core, call.scope, *tunnel_id);
  auto opened = co_await tunnel_connect(call.core, call.scope, std::move(*tunnel_id));
  if (!opened) {
    co_return std::unexpected(opened.error());
  }
  co_return json::object{};
}

RpcResult close_arm(Call& call) {
  auto tunnel_id = param_text(call.params, "tunnelId");
  if (!tunnel_id) {
    return std::unexpected(tunnel_id.error());
  }
  if (auto reach = check_object_reach(*call.core, call.scope, *tunnel_id); !reach) {
    return std::unexpected(reach.error());
  }
  tunnel_close_all(*call.core, call.scope, *tunnel_id);
  return json::object{};
}

} // namespace

void add_tunnel_methods(MethodTable& table) {
  table.add("tunnel.connect", connect_arm);
  table.add_plain("tunnel.close", close_arm);
  table.add("tunnel.test", [](Call& call) -> awaitable<RpcResult> {
    co_return co_await tunnel_test(call.core, call.scope, call.params);
  });
  table.add("tunnel.trustHostKey", [](Call& call) -> awaitable<RpcResult> {
    co_return co_await tunnel_trust_host_key(call.core, call.scope, call.params);
  });
}

} // namespace lanternix::core
