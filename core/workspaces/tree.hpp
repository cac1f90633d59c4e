// The two documents the user interface draws its header and sidebar from: the workspace summary
// and the workspace tree (environments with their tunnels and connections), both built on demand
// from the current record and filtered by the member's access.
//
// No node carries a secret: passwords, private keys, passphrases, API keys and secret-looking
// connection options are replaced by presence flags or left out.
#pragma once

#include "core/scope.hpp"
#include "core/workspaces/workspace.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string_view>

namespace lanternix::core {

struct Core;

// {id, name, kind, scope, role, isAdmin, memberCount, auditOn, canExport, teamId, teamName}.
boost::json::object workspace_summary_json(const Workspace& workspace);

// {workspace, envs} of the scope's workspace; never fails. A team workspace's summary here also
// carries "unfinishedRemovals" (core/workspaces/key_turn.hpp).
boost::json::object tree_get(Core& core, const RequestScope& scope);
// The same for another workspace than the scope's.
boost::json::object tree_get_scoped(Core& core, const RequestScope& scope,
                                    std::string_view workspace_id);

// The node of one object in the tree's list "connections" or "tunnels", or null.
boost::json::value tree_node_of(Core& core, const RequestScope& scope, std::string_view list,
                                std::string_view object_id);

// {id, name, protected, requireTls, aiPolicy, access}; null when the member has no access.
boost::json::value copy_target_env_json(const Workspace& workspace, const EnvRec& env);

// The connection options as the user interface may see them: an object loses every member whose
// name says it holds a secret ("apiKey", "password" and the like); null becomes {}.
boost::json::value visible_options(const boost::json::value& options);

} // namespace lanternix::core
