// Making a team workspace and getting its keys back: "ws.createTeam" makes every key the new
// workspace starts with on this computer, grants them to this device, writes the recovery blob
// under a fresh recovery code and registers the workspace with the cloud; "team.recovery.rotate"
// replaces the code; "team.recovery.use" restores the keys onto this computer from a code.
//
// The recovery code exists only in the answers; the cloud sees the sealed blob alone.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "core/workspaces/links.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// {"workspace": summary, "recoveryCode": code}
boost::asio::awaitable<RpcResult> ws_create_team(std::shared_ptr<Core> core, RequestScope scope,
                                                 boost::json::value params);
// {"recoveryCode": code} for the scope's workspace.
boost::asio::awaitable<RpcResult> recovery_rotate(std::shared_ptr<Core> core, RequestScope scope);
// The summary of the restored workspace, with "newRecoveryCode" when this member could rotate.
boost::asio::awaitable<RpcResult> recovery_use(std::shared_ptr<Core> core, RequestScope scope,
                                               std::string workspace_id, std::string code);

// Re-seals the keys held here into the workspace's recovery blob, keeping its wrapped master
// key; reports nothing.
boost::asio::awaitable<void> push_recovery_blob(std::shared_ptr<Core> core, std::string workspace_id);

// Adds the public key and this computer's own to the workspace's verified devices, the key bound
// to the member it was confirmed for.
void mark_device_verified(Core& core, std::string_view workspace_id, std::string_view public_key,
                          std::string_view member_id);

// Attaches `push_recovery_blob` to the workspace layer.
void attach_recovery_link(WorkspaceLinks& links);

} // namespace lanternix::core
