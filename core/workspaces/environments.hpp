// The request handlers that create, change, delete and reorder the environments of the current
// workspace ("env.save", "env.delete", "env.reorder").
//
// In a team workspace only an Admin may use them, and every change is made at the cloud first and
// stored locally afterwards. A new Personal environment gets its read and write data keys at
// once. Every handler ends by reloading the workspace, which emits "tree".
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

// params {env: {id?, name, protected?, requireTls?, aiPolicy?, order?}}; answers the saved
// environment as a tree node with empty object lists (no `pending`).
boost::asio::awaitable<RpcResult> env_save(std::shared_ptr<Core> core, RequestScope scope,
                                           boost::json::value params);

// Applies the request's protection, TLS requirement and AI policy to `env` (a new one's AI policy
// narrows to "schema" when it is protected and names none); an unknown policy is refused.
Rpc<void> apply_env_guards(EnvRec& env, const boost::json::value& request, bool is_new);

// Soft-deletes the environment and every object in it; answers {}.
boost::asio::awaitable<RpcResult> env_delete(std::shared_ptr<Core> core, RequestScope scope,
                                             std::string id);

// Gives each listed environment its position in the list (unknown ids still take a position);
// answers {}.
boost::asio::awaitable<RpcResult> env_reorder(std::shared_ptr<Core> core, RequestScope scope,
                                              std::vector<std::string> ids);

// What a role that is not built in gets on a new environment of a team workspace, so that the
// environment is not invisible to everyone but the Admins: none for a role that already has an
// entry for it; else the one access the role has to every other environment of the same
// protection, when there are such environments and they agree; else by the role's lower-cased
// name, write ("developer", "开发"; read when protected) or read ("read-only", "readonly", "只读").
// None means the role is left alone.
Access role_access_for_new_env(const Workspace& workspace, const RoleRec& role, const EnvRec& env);

} // namespace lanternix::core
