// The core's side of SSH tunnels: resolving a saved tunnel, turning it into the target the
// tunnel library signs in to, opening it once per tunnel and workspace in the pool, closing it,
// and the bilingual errors of every tunnel failure.
//
// `tunnel_connect` serialises opens of one tunnel key with the pool's open lock "tunnel|{key}";
// a connection's open lock may be held while it waits, never the reverse. Closing takes the
// tunnels out of the map at once and shuts them down in background tasks, so a caller never
// waits for an SSH host; a task still holding a removed tunnel gets "the tunnel is closed" from
// its next start. Live states "connecting", "open", "error" and "closed" are reported under the
// kind "tunnel".
#pragma once

#include "core/connections/tunnel_map.hpp"
#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "core/workspaces/bodies.hpp"
#include "tunnel/ssh_target.hpp"
#include "tunnel/tunnel_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;
class ConnPool;

// ---- saved tunnels ----

// The tunnel of the scope's workspace: "not_found" "Tunnel not found" for a missing object or one
// of another type, "forbidden" while this computer lacks its key, `invalid_data` for a body that
// does not read.
Rpc<TunnelBody> lookup_tunnel(Core& core, const RequestScope& scope, std::string_view tunnel_id);
// The name of the saved tunnel a connection names; none without one or when it does not resolve.
std::optional<std::string> saved_tunnel_name(Core& core, const RequestScope& scope,
                                             const std::optional<std::string>& tunnel_id);

// The sign-in of the body (a key auth needs its private key: "bad_request" "No private key is
// saved for this tunnel") and the host key to demand: the body's, else this computer's "ssh" pin
// of the id, else none.
Rpc<tunnel::SshTarget> ssh_target_of(Core& core, const std::optional<std::string>& tunnel_id,
                                     const TunnelBody& body);

// ---- the pool's tunnels ----

// "{tunnelId}|{workspaceId}".
std::string tunnel_key(std::string_view tunnel_id, std::string_view workspace_id);

// The open tunnel of the scope's workspace, opened on first use. Errors of the lookup and the
// target come back without a live-state change; a failed sign-in sets the state "error".
boost::asio::awaitable<Rpc<TunnelHandle>> tunnel_connect(std::shared_ptr<Core> core,
                                                         RequestScope scope, std::string tunnel_id);

// The tunnel in every workspace, then its live state "closed".
void close_tunnel(ConnPool& pool, std::string_view tunnel_id);
// The scope's pooled connections that go through the tunnel, then the tunnel itself.
void tunnel_close_all(Core& core, const RequestScope& scope, std::string_view tunnel_id);
// The tunnels kept for a workspace that left this computer; each becomes "closed".
void drop_workspace_tunnels(ConnPool& pool, std::string_view workspace_id);
// Account sign-out: every tunnel goes (its live state is left to the caller).
void drop_all_tunnels(ConnPool& pool);
// The core's end: every tunnel goes, each shut down before this completes.
boost::asio::awaitable<void> shut_down_all_tunnels(ConnPool& pool);

// Shuts the tunnel down in a task of its own runtime; nothing waits for it.
void shutdown_in_background(TunnelHandle tunnel);

// ---- errors ----

// "connect", "auth", "hostkey_unknown" with {fingerprint, tunnelId}, "hostkey_changed" with
// {expected, got, tunnelId}; forward failures are "connect" too.
RpcError tunnel_error_to_rpc(const tunnel::TunnelError& error, std::string_view tunnel_id);

} // namespace lanternix::core
