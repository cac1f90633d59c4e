// The workspace of a request and who may see and change what in it.
//
// Every module that works on "the workspace" takes it here: `current_workspace` gives the record
// of the request scope's workspace (the desktop's current one outside any scope) as a snapshot
// that stays valid for as long as the caller keeps it, so sealing, store work and cloud calls run
// on it without holding any registry lock. The access rules are functions of one record.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "core/workspaces/registry.hpp"
#include "core/workspaces/workspace.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// ---- the workspace of a request ----

// The scope's workspace id, else the desktop's current one.
std::string current_workspace_id(Core& core, const RequestScope& scope);
std::shared_ptr<const Workspace> current_workspace(Core& core, const RequestScope& scope);
// The one writer of the current workspace's record until the guard is dropped.
WorkspaceWriteGuard lock_workspace_write(Core& core, const RequestScope& scope);

// ---- lookups ----

const EnvRec* find_env(const Workspace& workspace, std::string_view id);
const WsObject* find_object(const Workspace& workspace, std::string_view id);
const MemberRec* find_member(const Workspace& workspace, std::string_view id);
const RoleRec* my_role(const Workspace& workspace);

// The member's name when it has more than white space (as stored), else the e-mail; none for an
// unknown member.
std::optional<std::string> member_label(const Workspace& workspace, std::string_view member_id);

// The name to show: a team's own name; a Personal workspace's stored name unless it is empty or
// the default, then "这台电脑"/"This computer" for "personal" and "个人"/"Personal" otherwise.
std::string workspace_display_name(const Workspace& workspace);

// A connection whose opened read body goes through the tunnel.
bool conn_uses_tunnel(const WsObject& object, std::string_view tunnel_id);

// ---- access ----

Access env_access(const Workspace& workspace, std::string_view env_id);
Access object_access(const Workspace& workspace, const WsObject& object);
bool owns_object(const Workspace& workspace, const WsObject& object);

// In a team workspace only Admins change environments, roles and team settings: "forbidden".
Rpc<void> require_config_admin(Core& core, const RequestScope& scope);

} // namespace lanternix::core
