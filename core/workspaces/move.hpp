// Moving saved objects between the environments of a workspace ("obj.move"), copying a Personal
// connection with its tunnel into a team workspace ("conn.copyTo") and listing where a copy may
// go ("conn.copyTargets").
//
// Objects are never rewritten in place: each moved or copied object goes through `save_object`,
// which seals it again under the target's keys. A move or copy is a sequence of saves, each
// complete in itself; a failure in the middle leaves the earlier ones saved.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "core/workspaces/workspace.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <vector>

namespace lanternix::core {

struct Core;

// params {id, envId, dryRun?}. A connection takes along a tunnel only it uses; a tunnel takes
// along its connections. A dry run (or nothing to move) answers {moves, from, fromProtected, to,
// toProtected}; a move answers {moves}.
boost::asio::awaitable<RpcResult> obj_move(std::shared_ptr<Core> core, RequestScope scope,
                                           boost::json::value params);

// The ids a move of `object` to `target` writes, the object first: none when it is there
// already; refused for an object that is neither a connection nor a tunnel, and for a connection
// whose tunnel others use too.
Rpc<std::vector<std::string>> move_set(const Workspace& workspace, const WsObject& object,
                                       const EnvRec& target);

// params {id, workspaceId, envId}; answers {workspace, env, connection} of the target.
boost::asio::awaitable<RpcResult> conn_copy_to(std::shared_ptr<Core> core, RequestScope scope,
                                               boost::json::value params);

// [{id, name, envs}] for every team workspace usable here.
boost::json::value conn_copy_targets(Core& core);

} // namespace lanternix::core
