/*
 * Fills the engine's connect parameters in a fixed order and later words a failure by how they
 * were chosen. Endpoint and options come first because the tunnel step works on them; key,
 * certificate, database, TLS mode and account follow. `tls_remembered` carries the reason for
 * required TLS from `prepare_connect` to `connect_failure`.
 */
#include "core/connections/config.hpp"

#include "core/connections/pool.hpp"
#include "core/connections/tls_memory.hpp"
#include "core/core.hpp"
#include "core/workspaces/saved_objects.hpp"
#include "core/workspaces/workspace_store.hpp"

#include <boost/json/object.hpp>

namespace lanternix::core {

namespace json = boost::json;

namespace {

constexpr std::uint64_t pooled_connect_timeout_ms = 15000;

bool present(const std::optional<std::string>& text) {
  return text && !text->empty();
}

} // namespace

boost::asio::awaitable<Rpc<PreparedConnect>>
prepare_connect(std::shared_ptr<Core> core, RequestScope scope, ConnectRequest request) {
  // `request` lives in the coroutine frame, so this reference stays valid across the `co_await`.
  const ConnBody& body = request.body;
  auto kind = parse_engine_kind(body.kind);
  if (!kind) {
    co_return std::unexpected(kind.error());
  }
  PreparedConnect prepared;
  engines::ConnParams& params = prepared.params;
  params.kind = *kind;
  params.host = body.host;
  params.port = body.port;
  // `as_object` below throws on any other kind of value.
  params.options = body.options.is_object() ? body.options : json::value(json::object{});
  params.timeout_ms = pooled_connect_timeout_ms;
  if (present(body.tunnel_id)) {
    auto routed = co_await route_through_tunnel(core, scope, *body.tunnel_id, params);
    if (!routed) {
      co_return std::unexpected(routed.error());
    }
    prepared.tunnel_name = std::move(*routed);
  }
  if (body.es_api_key) {
    params.options.as_object()["apiKey"] = *body.es_api_key;
  }
  params.pinned_cert = body.pinned_cert;
  // The saved certificate wins; this computer's pin only fills the gap.
  if (!params.pinned_cert && request.conn_id && request.stored_pin) {
    params.pinned_cert = pin_get(core->store, "cert", *request.conn_id);
  }
  params.database = present(request.database) ? request.database : body.database;
  const auto saved_mode = engines::tls_mode_from_text(body.tls);
  if (!saved_mode) {
    co_return std::unexpected(
        bilingual_error("bad_request", "未知的 TLS 模式", "Unknown TLS mode"));
  }
  // The condition is "pin or environment", so either one overrides even a weaker saved mode.
  params.tls_mode =
      params.pinned_cert || request.env.require_tls ? engines::TlsMode::Require : *saved_mode;
  // The memory is looked up by the saved endpoint, not by `params`, which the tunnel step may have
  // changed.
  if (params.tls_mode == engines::TlsMode::Prefer && request.conn_id) {
    auto seen = tls_seen(core->store, *request.conn_id, tls_memory_endpoint(body.host, body.port));
    if (!seen) {
      co_return std::unexpected(seen.error());
    }
    if (*seen) {
      params.tls_mode = engines::TlsMode::Require;
      prepared.tls_remembered = true;
    }
  }
  params.user = std::move(request.user);
  params.password = std::move(request.password);
  co_return prepared;
}

RpcError connect_failure(const PreparedConnect& prepared, const engines::EngineError& error) {
  if (prepared.tls_remembered && error.kind == engines::EngineErrorKind::TlsRequired) {
    return tls_downgrade_error();
  }
  return engine_error_to_rpc(error);
}

} // namespace lanternix::core
