// Whether a shared connection still goes where someone who may change it sent it. Anyone who
// reads a connection holds the key its read body (host, port, TLS mode, pinned certificate,
// tunnel) is sealed under, so that body alone never decides where a stored write password goes:
// the write account carries its own copy of the target, sealed under the write key. An account
// sealed before it carried one is held to the target this computer first opened it at (kv
// "conntargets:{ws}": connection id to target).
#pragma once

#include "core/rpc_error.hpp"
#include "core/workspaces/bodies.hpp"

#include <string_view>

namespace lanternix::core {

struct Core;

// "target_changed", naming the connection and where it now points, when the read body's target
// is not the one the account was sealed for (or, for an older account, first opened at).
Rpc<void> check_sealed_target(Core& core, std::string_view workspace_id, std::string_view conn_id,
                              const ConnBody& body, const ConnWrite& write);

} // namespace lanternix::core
