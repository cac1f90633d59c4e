// The SSH step of a pooled connection: the engine reaches its server through the connection's
// tunnel, by a local forward to the saved host and port, or, for MongoDB servers found by an SRV
// name, through the tunnel's SOCKS5 front end, since the driver picks the servers itself.
#include "core/connections/config.hpp"
#include "core/connections/tunnel_pool.hpp"
#include "core/core.hpp"
#include "tunnel/forward.hpp"
#include "tunnel/socks.hpp"
#include "tunnel/tunnel.hpp"

#include <boost/json/object.hpp>

namespace lanternix::core {

namespace {

// Only the JSON boolean true asks for SRV lookup; the text "true" does not.
bool wants_srv(const engines::ConnParams& params) {
  if (params.kind != engines::EngineKind::Mongo || !params.options.is_object()) {
    return false;
  }
  const auto* srv = params.options.get_object().if_contains("srv");
  return srv && srv->is_bool() && srv->get_bool();
}

boost::asio::awaitable<tunnel::Tunnel::Result<void>> through_socks(TunnelHandle tunnel,
                                                                   engines::ConnParams& params) {
  auto access = co_await tunnel::start_socks(std::move(tunnel));
  if (!access) {
    co_return std::unexpected(access.error());
  }
  engines::SocksProxy proxy;
  proxy.user = std::move(access->user);
  proxy.password = std::move(access->password);
  proxy.port = access->port;
  params.socks = std::move(proxy);
  co_return tunnel::Tunnel::Result<void>{};
}

boost::asio::awaitable<tunnel::Tunnel::Result<void>> through_forward(TunnelHandle tunnel,
                                                                     engines::ConnParams& params) {
  std::string target_host = params.host;
  auto local_port =
      co_await tunnel::start_forward(std::move(tunnel), std::move(target_host), params.port);
  if (!local_port) {
    co_return std::unexpected(local_port.error());
  }
  // The certificate still has to name the server, not the tunnel's end.
  params.tls_name = params.host;
  params.host = "127.0.0.1";
  params.port = *local_port;
  if (params.kind == engines::EngineKind::Mongo) {
    // Through one forward the driver must not go looking for the replica set's other members.
    params.options.as_object()["directConnection"] = true;
  }
  co_return tunnel::Tunnel::Result<void>{};
}

} // namespace

boost::asio::awaitable<Rpc<std::optional<std::string>>>
route_through_tunnel(std::shared_ptr<Core> core, RequestScope scope, std::string tunnel_id,
                     engines::ConnParams& params) {
  auto opened = co_await tunnel_connect(core, scope, tunnel_id);
  if (!opened) {
    co_return std::unexpected(opened.error());
  }
  TunnelHandle tunnel = std::move(*opened);
  tunnel::Tunnel::Result<void> routed;
  if (wants_srv(params)) {
    routed = co_await through_socks(std::move(tunnel), params);
  } else {
    routed = co_await through_forward(std::move(tunnel), params);
  }
  if (!routed) {
    RpcError error = tunnel_error_to_rpc(routed.error(), tunnel_id);
    core->pool.set_live_state("tunnel", tunnel_id, "error", error);
    co_return std::unexpected(std::move(error));
  }
  core->pool.set_live_state("tunnel", tunnel_id, "open", std::nullopt);
  co_return saved_tunnel_name(*core, scope, tunnel_id);
}

} // namespace lanternix::core
