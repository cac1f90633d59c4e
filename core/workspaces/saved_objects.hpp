// The request handlers for the saved connections, SSH tunnels and pipelines of the current
// workspace ("conn.save", "tunnel.save", "conn.delete", "tunnel.delete",
// "mongo.pipelines.delete"), the readers that turn request parameters into checked bodies, and
// `open_connection`, through which the rest of the core resolves a saved connection.
//
// A save starts from the object's opened bodies and applies the parameters on top, field by
// field; secrets travel apart from the visible fields and an empty secret removes it. Every write
// goes through `save_object` (sealing.hpp); every handler ends by reloading the workspace.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "core/workspaces/bodies.hpp"
#include "core/workspaces/workspace.hpp"
#include "engines/kind.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanternix::core {

struct Core;

// ---- handlers ----

// params {conn: {envId, id?, tunnelId, name, kind, host, port, database, tls, options, readUser,
// writeUser, pinnedCert}, secrets: {readPassword, writePassword, esApiKey}}; answers the saved
// connection's tree node, or null.
boost::asio::awaitable<RpcResult> conn_save(std::shared_ptr<Core> core, RequestScope scope,
                                            boost::json::value params);
// params {tunnel: {envId, id?, name, host, port, user, auth, hostKey}, secrets: {password,
// privateKey, passphrase}}; answers the tunnel's tree node, or null.
boost::asio::awaitable<RpcResult> tunnel_save(std::shared_ptr<Core> core, RequestScope scope,
                                              boost::json::value params);

// Soft-deletes one object of any type (only its owner may, except for a pipeline); the caller
// reloads the workspace afterwards.
boost::asio::awaitable<Rpc<void>> conn_delete(std::shared_ptr<Core> core, RequestScope scope,
                                              std::string id);
// Refused while connections go through the tunnel; answers {}.
boost::asio::awaitable<RpcResult> tunnel_delete(std::shared_ptr<Core> core, RequestScope scope,
                                                std::string id);

// ---- checked bodies ----

// Applies the parameters to the base records. `team` keeps a connection without a separate read
// account from handing its read-write account to read-only members.
Rpc<std::pair<ConnBody, ConnWrite>> parse_conn(const boost::json::value& conn,
                                               const boost::json::value& secrets, ConnBody base,
                                               ConnWrite base_write, bool team);
Rpc<TunnelBody> tunnel_validate(const boost::json::value& tunnel, const boost::json::value& secrets,
                                TunnelBody base);

// The names of the connections whose opened body goes through the tunnel, in object order.
std::vector<std::string> tunnel_user_names(const Workspace& workspace, std::string_view tunnel_id);

// "Unknown database type" for any text but the five kind words.
Rpc<engines::EngineKind> parse_engine_kind(std::string_view kind);

// ---- resolving a saved connection ----

struct ResolvedConn {
  EnvRec env;
  ConnBody body;
  std::optional<ConnWrite> write; // none unless the member may write through the connection
};

// The connection of the scope's workspace with its environment and bodies. Access is checked by
// the callers; the write account is handed out only to members with write access.
Rpc<ResolvedConn> open_connection(Core& core, const RequestScope& scope, std::string_view id);

} // namespace lanternix::core
