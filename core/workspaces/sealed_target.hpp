// Whether a shared connection still goes where, and how, someone who may change it sent it.
// Anyone who reads a connection holds the key its read body (kind, host, port, TLS mode, pinned
// certificate, tunnel, database, options) is sealed under, so that body alone never decides
// where a stored write password goes: the write account carries its own copy of the target,
// sealed under the write key. An account sealed before it carried one, or before it carried
// every part, is held in the parts it lacks to the target this computer first opened it at (kv
// "conntargets:{ws}": connection id to target). The target covers the connection's SSH tunnel too.
//
// A changed target is the owner's to judge, as a changed certificate is: "conn.acceptTarget"
// seals the target they were shown into the write account, which only a holder of the write key
// can do; until then the connection is not opened at all. Anyone opening it without a write
// account is held to where this computer first opened it, and accepts a change for this computer.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "core/workspaces/bodies.hpp"
#include "core/workspaces/workspace.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// The connection's `conn_target_json` with, under "tunnel", its tunnel's `tunnel_target_json`
// (null when direct, or when this computer cannot read the tunnel): the SSH host that carries
// the connection's passwords is as much where they go as the database's own host.
boost::json::object sealed_target_of(const Workspace& workspace, const ConnBody& body);

// "target_changed", naming the connection and where it now points, with data {connId, before,
// now} (each `sealed_target_of`), when the read body's target is not the one the account was
// sealed for (or, for an older account, first opened at).
Rpc<void> check_sealed_target(Core& core, const Workspace& workspace, std::string_view conn_id,
                              const ConnBody& body, const ConnWrite& write);

// The tunnel whoever may change the connection sent it through: the one its write account's
// sealed target names, or for an account sealed without one, the one this computer first opened
// it through; none for a direct connection, or when neither is known. Who may receive a tunnel's
// key follows this, never the read body, which every reader can seal again.
std::optional<std::string> sealed_tunnel_id(Core& core, const Workspace& workspace,
                                            const WsObject& connection);

// For a connection opened without a write account to check against: "target_changed" (data
// {connId, before, now, reader: true}) when its target is not the one this computer first opened
// it at, before any session goes there.
Rpc<void> check_seen_target(Core& core, const Workspace& workspace, std::string_view conn_id,
                            const ConnBody& body);

// params {connId, target}: `target` is the `now` the person was shown. Answers {} once the write
// account is sealed again for it (for anyone but the owner holding the write account, once this
// computer records it as the target it holds the connection to); "target_changed" again when the
// body has moved on since.
boost::asio::awaitable<RpcResult> conn_accept_target(std::shared_ptr<Core> core, RequestScope scope,
                                                     boost::json::value params);

// After the owner saved the tunnel: their connections through it are sealed again with its new
// target, which only the owner, who alone may change a tunnel, can do.
boost::asio::awaitable<Rpc<void>> reseal_tunnel_targets(std::shared_ptr<Core> core,
                                                        RequestScope scope, std::string tunnel_id);

} // namespace lanternix::core
