/*
 * Works out which workspace a request acts on and what the member at this computer may see or
 * change in it. The request functions turn a scope into an id and hand that id to the registry,
 * which gives back a record or a write guard. The lookups scan that record's lists, and the access
 * rules use them: an environment's access comes from the member's role, an object's from its owner
 * and then its share setting. A Personal workspace skips most of these rules, since nobody else is
 * in it.
 */
#include "core/workspaces/spaces.hpp"

#include "core/core.hpp"
#include "core/language.hpp"
#include "engines/sql/chars.hpp"

namespace lanternix::core {

std::string current_workspace_id(Core& core, const RequestScope& scope) {
  return scope.workspace ? *scope.workspace : core.workspaces.current_id();
}

std::shared_ptr<const Workspace> current_workspace(Core& core, const RequestScope& scope) {
  return core.workspaces.record(current_workspace_id(core, scope));
}

WorkspaceWriteGuard lock_workspace_write(Core& core, const RequestScope& scope) {
  return WorkspaceWriteGuard(core.workspaces.handle(current_workspace_id(core, scope)));
}

// Returns a pointer into the record's own list, so it is good only while the caller holds the
// snapshot. The other lookups here work the same way.
const EnvRec* find_env(const Workspace& workspace, std::string_view id) {
  for (const EnvRec& env : workspace.envs) {
    if (env.id == id) {
      return &env;
    }
  }
  return nullptr;
}

const WsObject* find_object(const Workspace& workspace, std::string_view id) {
  for (const WsObject& object : workspace.objects) {
    if (object.id == id) {
      return &object;
    }
  }
  return nullptr;
}

const MemberRec* find_member(const Workspace& workspace, std::string_view id) {
  for (const MemberRec& member : workspace.members) {
    if (member.id == id) {
      return &member;
    }
  }
  return nullptr;
}

const RoleRec* my_role(const Workspace& workspace) {
  for (const RoleRec& role : workspace.roles) {
    if (role.id == workspace.me.role_id) {
      return &role;
    }
  }
  return nullptr;
}

std::optional<std::string> member_label(const Workspace& workspace, std::string_view member_id) {
  const MemberRec* member = find_member(workspace, member_id);
  if (!member) {
    return std::nullopt;
  }
  if (member->name && !engines::trim_white_space(*member->name).empty()) {
    return member->name;
  }
  return member->email;
}

std::string workspace_display_name(const Workspace& workspace) {
  if (workspace.team) {
    return workspace.name;
  }
  // The default name is compared in both languages, so a workspace stored as "个人" still shows
  // "Personal" once the language is English.
  if (!workspace.name.empty() && workspace.name != "个人" && workspace.name != "Personal") {
    return workspace.name;
  }
  if (workspace.id == "personal") {
    return std::string(pick_text("这台电脑", "This computer"));
  }
  return std::string(pick_text("个人", "Personal"));
}

bool conn_uses_tunnel(const WsObject& object, std::string_view tunnel_id) {
  // An object whose read body is not opened also gives false, so false does not prove that the
  // tunnel is unused.
  if (object.type != "connection" || !object.read) {
    return false;
  }
  auto named = json_text_member(*object.read, "tunnelId");
  return named && *named == tunnel_id;
}

Access env_access(const Workspace& workspace, std::string_view env_id) {
  // Comes before the Admin shortcut, so an id that is not in the record gives none even to an
  // Admin.
  if (!find_env(workspace, env_id)) {
    return Access::none;
  }
  if (!workspace.team || workspace.me.is_admin) {
    return Access::write;
  }
  const RoleRec* role = my_role(workspace);
  if (!role) {
    return Access::none;
  }
  auto entry = role->access.find(std::string(env_id));
  return entry == role->access.end() ? Access::none : entry->second;
}

bool owns_object(const Workspace& workspace, const WsObject& object) {
  if (!workspace.team) {
    return true;
  }
  // A pipeline belongs to whoever owns its parent; an owner in its own meta is not looked at.
  const WsObject* owned = &object;
  if (object.type == "pipeline") {
    owned = object.meta.parent ? find_object(workspace, *object.meta.parent) : nullptr;
    if (!owned) {
      return false;
    }
  }
  // Until this computer knows which member it is, nothing is its own.
  return !workspace.me.member_id.empty() && owned->meta.owner &&
         *owned->meta.owner == workspace.me.member_id;
}

// Being an Admin plays no part here: an object of another member opens only as far as its share
// setting allows.
Access object_access(const Workspace& workspace, const WsObject& object) {
  if (!workspace.team || owns_object(workspace, object)) {
    return Access::write;
  }
  if (object.type == "tunnel") {
    // Another member's tunnel gives read at most, even with a share of "write".
    return !object.meta.share || *object.meta.share == "none" ? Access::none : Access::read;
  }
  if (object.type == "pipeline") {
    const WsObject* parent =
        object.meta.parent ? find_object(workspace, *object.meta.parent) : nullptr;
    // A pipeline's parent is a connection; anything else (a cycle of pipelines included) hides it.
    if (!parent || parent->type == "pipeline") {
      return Access::none;
    }
    // The parent only decides whether the pipeline is visible. A parent shared as "write" still
    // gives read here.
    return object_access(workspace, *parent) == Access::none ? Access::none : Access::read;
  }
  return object.meta.share ? parse_access(*object.meta.share) : Access::none;
}

Rpc<void> require_config_admin(Core& core, const RequestScope& scope) {
  auto workspace = current_workspace(core, scope);
  if (workspace->team && !workspace->me.is_admin) {
    return std::unexpected(bilingual_error("forbidden", "只有 Admin 可以修改环境、角色和团队设置",
                                           "Only Admins can change environments, roles and "
                                           "team settings"));
  }
  return {};
}

} // namespace lanternix::core
