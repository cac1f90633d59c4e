/*
 * Moves connections and SSH tunnels between the environments of a workspace, and copies a Personal
 * connection with its tunnel into a team. A move keeps the object ids and saves each object under
 * another environment; a copy saves the bodies under new ids in the target workspace. Both check
 * the request first, then save object by object through save_object, and reload the workspace
 * afterwards. move_set decides what has to travel together, for the preview and for the real move
 * alike.
 */
#include "core/workspaces/move.hpp"

#include "core/core.hpp"
#include "core/params.hpp"
#include "core/workspaces/owner_ids.hpp"
#include "core/workspaces/reload.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/text.hpp"
#include "core/workspaces/tree.hpp"
#include "core/workspaces/workspace_store.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace lanternix::core {

namespace json = boost::json;

namespace {

RpcError no_key_yet() {
  return bilingual_error("forbidden", "这台电脑还没有这个连接的密钥",
                         "This computer doesn't hold this connection's key yet");
}

// Empty when the body can't be read here or has no name, so callers that show the result may show
// an empty name.
std::string body_name(const WsObject& object) {
  return object.read ? json_text_member(*object.read, "name").value_or("") : std::string();
}

// None means a direct connection as far as this computer can tell: the object is of another type,
// its body is unreadable, or its tunnelId is absent or empty.
std::optional<std::string> tunnel_of(const WsObject& object) {
  if (object.type != "connection" || !object.read) {
    return std::nullopt;
  }
  auto tunnel_id = json_text_member(*object.read, "tunnelId");
  if (!tunnel_id || tunnel_id->empty()) {
    return std::nullopt;
  }
  return tunnel_id;
}

// The pointers lead into the workspace's own object list, so they are good only while that
// workspace is alive and unchanged.
std::vector<const WsObject*> tunnel_users(const Workspace& workspace, std::string_view tunnel_id) {
  std::vector<const WsObject*> users;
  for (const WsObject& object : workspace.objects) {
    if (conn_uses_tunnel(object, tunnel_id)) {
      users.push_back(&object);
    }
  }
  return users;
}

// Ids without an object are skipped, so the list can be shorter than the one passed in.
json::array move_items(const Workspace& workspace, const std::vector<std::string>& ids) {
  json::array items;
  for (const std::string& id : ids) {
    if (const WsObject* object = find_object(workspace, id)) {
      items.push_back(
          json::object{{"id", object->id}, {"type", object->type}, {"name", body_name(*object)}});
    }
  }
  return items;
}

boost::asio::awaitable<void> housekeeping(std::shared_ptr<Core> core, RequestScope scope) {
  // An unset link yields null, and the move then finishes without this step.
  if (const auto* run = core->workspaces.links.share_housekeeping.get()) {
    co_await (*run)(core, std::move(scope));
  }
}

// The team workspaces of the store that are usable here, in store order.
std::vector<std::string> local_team_workspaces(Core& core) {
  // A failed query counts as an empty list, so the caller offers no teams instead of reporting an
  // error.
  auto ids = core.store.query("SELECT id FROM workspaces WHERE team = 1 ORDER BY rowid",
                              [](const sqlite::Statement& row) { return row.column_text(0); });
  std::vector<std::string> out;
  for (const std::string& id : ids.value_or(std::vector<std::string>{})) {
    if (workspace_is_local(core, id)) {
      out.push_back(id);
    }
  }
  return out;
}

// Arguments are taken by value because the coroutine suspends during saves, when references into
// the caller's workspace could go stale. The tunnel is saved before the connection, whose body has
// to name the tunnel's new id. The caller must have checked that the connection's body is
// readable, as it is dereferenced without a test.
boost::asio::awaitable<RpcResult> copy_into(std::shared_ptr<Core> core, RequestScope target,
                                            std::string env_id, WsObject connection,
                                            std::optional<WsObject> tunnel) {
  const auto destination = current_workspace(*core, target);
  std::string conn_id = new_object_id(*destination);
  // Checked before the tunnel is saved, so that a refused connection doesn't leave a lone tunnel
  // copy in the team.
  if (auto checked = check_conn_target(*core, target, conn_id, env_id, std::nullopt); !checked) {
    co_return std::unexpected(checked.error());
  }
  json::value body = *connection.read;
  // Stays null when no tunnel is copied. The old tunnelId names an object of the source workspace
  // and must not be carried into the team.
  json::value tunnel_ref = nullptr;
  if (tunnel) {
    if (!tunnel->read) {
      co_return std::unexpected(
          bilingual_error("forbidden", "这台电脑还没有这条隧道的密钥",
                          "This computer doesn't hold this tunnel's key yet"));
    }
    std::string tunnel_id = new_object_id(*destination);
    ObjectSave save{tunnel_id, env_id, "tunnel", *tunnel->read, {}};
    auto saved = co_await save_object(core, target, std::move(save));
    if (!saved) {
      co_return std::unexpected(saved.error());
    }
    // The tunnel copy has an id of its own, so the SSH pin recorded for the old id is copied to
    // the new one; the connection's certificate pin gets the same treatment below.
    if (auto pinned = copy_pin(core->store, "ssh", tunnel->id, tunnel_id); !pinned) {
      co_return std::unexpected(pinned.error());
    }
    tunnel_ref = tunnel_id;
  }
  if (body.is_object()) {
    body.get_object()["tunnelId"] = tunnel_ref;
  }
  ObjectSave save{conn_id, env_id, "connection", std::move(body), connection.write};
  auto saved = co_await save_object(core, target, std::move(save));
  if (!saved) {
    co_return std::unexpected(saved.error());
  }
  if (auto pinned = copy_pin(core->store, "cert", connection.id, conn_id); !pinned) {
    co_return std::unexpected(pinned.error());
  }
  // The answer is built from the current workspace, so the reload has to come first for the new
  // connection to be found in it.
  if (auto reloaded = reload_current_workspace(*core, target); !reloaded) {
    co_return std::unexpected(reloaded.error());
  }
  auto workspace = current_workspace(*core, target);
  co_return json::object{{"workspace", workspace_summary_json(*workspace)},
                         {"env", env_summary_json(find_env(*workspace, env_id))},
                         {"connection", tree_node_of(*core, target, "connections", conn_id)}};
}

} // namespace

// The object itself comes first in the result, and an empty result means it is already in the
// target. Take a tunnel T and a connection C1 in one environment. Moving C1 elsewhere gives C1 and
// T if nothing else uses T; if C2 uses it too, the move is refused with C2 named. Moving T gives
// T, C1 and C2, less those already in the target.
Rpc<std::vector<std::string>> move_set(const Workspace& workspace, const WsObject& object,
                                       const EnvRec& target) {
  std::vector<std::string> ids;
  if (object.env_id == target.id) {
    return ids;
  }
  ids.push_back(object.id);
  if (object.type == "connection") {
    auto tunnel_id = tunnel_of(object);
    const WsObject* tunnel = tunnel_id ? find_object(workspace, *tunnel_id) : nullptr;
    // The connection travels alone when it has no tunnel, when its tunnel isn't in this workspace,
    // or when the tunnel is already in the target.
    if (!tunnel || tunnel->env_id == target.id) {
      return ids;
    }
    std::vector<std::string> others;
    // Users in all environments count here, including those already in the target, because moving
    // the tunnel would affect each of them.
    for (const WsObject* user : tunnel_users(workspace, tunnel->id)) {
      if (user->id != object.id) {
        others.push_back(body_name(*user));
      }
    }
    if (!others.empty()) {
      return std::unexpected(bilingual_error(
          "bad_request",
          "这个连接经由 SSH 隧道「{}」，{} 也在用它。把隧道拖到 {}，它会带着这些连接一起过去",
          "This connection goes through the SSH tunnel \"{}\", which {} also use. Drag the "
          "tunnel to {} to move them all together",
          {body_name(*tunnel), fmt::format("{}", fmt::join(others, ", ")), target.name}));
    }
    ids.push_back(tunnel->id);
  } else if (object.type == "tunnel") {
    for (const WsObject* user : tunnel_users(workspace, object.id)) {
      if (user->env_id != target.id) {
        ids.push_back(user->id);
      }
    }
  } else {
    return std::unexpected(bilingual_error("bad_request", "只有连接和 SSH 隧道可以移动",
                                           "Only connections and SSH tunnels can move"));
  }
  return ids;
}

// Answers in two shapes: a preview with the objects and both environments, or after a real move
// just the objects moved. Everything up to the preview only reads, so a dry run goes through the
// same access checks and the same move_set refusals as the real move.
boost::asio::awaitable<RpcResult> obj_move(std::shared_ptr<Core> core, RequestScope scope,
                                           json::value params) {
  auto id = param_text_opt(params, "id");
  if (!id) {
    co_return std::unexpected(rpc_error("bad_request", "missing id"));
  }
  auto env_id = param_text_opt(params, "envId");
  if (!env_id) {
    co_return std::unexpected(bilingual_error("bad_request", "缺少环境", "Missing environment"));
  }
  // Only the JSON value true asks for a preview; an absent key, the text "true" or the number 1
  // starts a real move.
  bool dry_run = param(params, "dryRun") == json::value(true);
  if (auto owner = require_object_owner(*core, scope, *id); !owner) {
    co_return std::unexpected(owner.error());
  }
  auto workspace = current_workspace(*core, scope);
  if (env_access(*workspace, *env_id) == Access::none) {
    co_return std::unexpected(bilingual_error("forbidden", "你没有这个环境的访问权限",
                                              "You have no access to this environment"));
  }
  const WsObject* object = find_object(*workspace, *id);
  if (!object) {
    co_return std::unexpected(bilingual_error("not_found", "没有这个对象", "Not found"));
  }
  const EnvRec* target = find_env(*workspace, *env_id);
  if (!target) {
    co_return std::unexpected(
        bilingual_error("not_found", "没有这个环境", "Environment not found"));
  }
  // May be null when the object's environment isn't in this workspace; the preview then gives null
  // for its name and false for its protection.
  const EnvRec* from = find_env(*workspace, object->env_id);
  auto ids = move_set(*workspace, *object, *target);
  if (!ids) {
    co_return std::unexpected(ids.error());
  }
  json::array moves = move_items(*workspace, *ids);
  // An object already in the target gets the preview answer even without dryRun, and nothing is
  // saved.
  if (dry_run || ids->empty()) {
    co_return json::object{{"moves", std::move(moves)},
                           {"from", from ? json::value(from->name) : nullptr},
                           {"fromProtected", from && from->is_protected},
                           {"to", target->name},
                           {"toProtected", target->is_protected}};
  }
  // The first check covered only the requested object. The ones that travel along are checked in a
  // loop of their own, so that an object of another owner stops the move before the first save.
  for (const std::string& moved : *ids) {
    if (auto owner = require_object_owner(*core, scope, moved); !owner) {
      co_return std::unexpected(owner.error());
    }
  }
  for (const std::string& moved : *ids) {
    const WsObject* item = find_object(*workspace, moved);
    if (!item) {
      co_return std::unexpected(bilingual_error("not_found", "没有这个对象", "Not found"));
    }
    if (!item->read) {
      co_return std::unexpected(no_key_yet());
    }
    // Id, type, body and write part are passed on as they are; the environment is the only thing
    // that changes. The body is needed for the save, which is why an object without a readable one
    // is refused above.
    ObjectSave save{item->id, *env_id, item->type, *item->read, item->write};
    auto saved = co_await save_object(core, scope, std::move(save));
    if (!saved) {
      co_return std::unexpected(saved.error());
    }
  }
  if (auto reloaded = reload_current_workspace(*core, scope); !reloaded) {
    co_return std::unexpected(reloaded.error());
  }
  // Runs after the saves and the reload, so it works on the objects in their new environment.
  co_await housekeeping(core, scope);
  co_return json::object{{"moves", std::move(moves)}};
}

// Goes one way only, from a Personal workspace into a team. The environment is not checked here:
// that is left to check_conn_target in copy_into, which sees it in the scope of the team.
boost::asio::awaitable<RpcResult> conn_copy_to(std::shared_ptr<Core> core, RequestScope scope,
                                               json::value params) {
  auto id = param_text_opt(params, "id");
  if (!id) {
    co_return std::unexpected(rpc_error("bad_request", "missing id"));
  }
  auto workspace_id = param_text_opt(params, "workspaceId");
  if (!workspace_id) {
    co_return std::unexpected(bilingual_error("bad_request", "选一个团队", "Pick a team"));
  }
  auto env_id = param_text_opt(params, "envId");
  if (!env_id) {
    co_return std::unexpected(bilingual_error("bad_request", "选一个环境", "Pick an environment"));
  }
  auto source = current_workspace(*core, scope);
  if (source->team) {
    co_return std::unexpected(bilingual_error(
        "bad_request", "只有个人工作区的连接可以复制到团队；团队里的连接用「共享…」",
        "Only a Personal connection is copied into a team; in a team, use Share…"));
  }
  const WsObject* connection = find_object(*source, *id);
  if (!connection || connection->type != "connection") {
    co_return std::unexpected(bilingual_error("not_found", "没有这个连接", "Connection not found"));
  }
  if (!connection->read) {
    co_return std::unexpected(no_key_yet());
  }
  // Stays empty when the connection is direct, or when its tunnelId leads to no object or to one
  // that isn't a tunnel. The copy is then saved with a null tunnelId.
  std::optional<WsObject> tunnel;
  if (auto tunnel_id = tunnel_of(*connection)) {
    const WsObject* found = find_object(*source, *tunnel_id);
    if (found && found->type == "tunnel") {
      tunnel = *found;
    }
  }
  // The order matters: the record is dereferenced only once the workspace is known to be local.
  if (!workspace_is_local(*core, *workspace_id) || !core->workspaces.record(*workspace_id)->team) {
    co_return std::unexpected(bilingual_error("not_found", "没有这个团队", "Team not found"));
  }
  co_return co_await copy_into(core, scope.in_workspace(*workspace_id), *env_id, *connection,
                               std::move(tunnel));
}

// Lists the team workspaces usable here, with the environments that copy_target_env_json accepts.
// Those it answers with null are left out, and a team for which none remains is still listed, with
// an empty envs array.
json::value conn_copy_targets(Core& core) {
  json::array out;
  for (const std::string& id : local_team_workspaces(core)) {
    auto workspace = core.workspaces.record(id);
    if (workspace->version < 0) {
      continue;
    }
    json::array envs;
    for (const EnvRec& env : workspace->envs) {
      if (json::value item = copy_target_env_json(*workspace, env); !item.is_null()) {
        envs.push_back(std::move(item));
      }
    }
    out.push_back(json::object{
        {"id", id}, {"name", workspace_display_name(*workspace)}, {"envs", std::move(envs)}});
  }
  return out;
}

} // namespace lanternix::core
