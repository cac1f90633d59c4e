// Whether a shared connection still goes where someone who may change it sent it. Anyone who
// reads a connection holds the key its read body (host, port, TLS mode, pinned certificate,
// tunnel) is sealed under, so that body alone never decides where a stored write password goes:
// the write account carries its own copy of the target, sealed under the write key. An account
// sealed before it carried one is held to the target this computer first opened it at (kv
// "conntargets:{ws}": connection id to target).
//
// A changed target is the person's to judge, as a changed certificate is: "conn.acceptTarget"
// seals the target they were shown into the write account, which only a holder of the write key
// can do; until then the connection is not opened at all.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "core/workspaces/bodies.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string_view>

namespace lanternix::core {

struct Core;

// "target_changed", naming the connection and where it now points, with data {connId, before,
// now} (each `conn_target_json`), when the read body's target is not the one the account was
// sealed for (or, for an older account, first opened at).
Rpc<void> check_sealed_target(Core& core, std::string_view workspace_id, std::string_view conn_id,
                              const ConnBody& body, const ConnWrite& write);

// params {connId, target}: `target` is the `now` the person was shown. Answers {} once the write
// account is sealed again for it; "target_changed" again when the body has moved on since,
// "forbidden" without the write account.
boost::asio::awaitable<RpcResult> conn_accept_target(std::shared_ptr<Core> core, RequestScope scope,
                                                     boost::json::value params);

} // namespace lanternix::core
