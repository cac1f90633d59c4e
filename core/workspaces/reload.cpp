#include "core/workspaces/reload.hpp"

#include "base/json_text.hpp"
#include "core/core.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/tree.hpp"
#include "core/workspaces/workspace_store.hpp"

namespace lanternix::core {

namespace json = boost::json;

namespace {

json::value opt_body(const std::optional<json::value>& body) {
  return body ? *body : json::value(nullptr);
}

// Everything an open engine or tunnel of the object was built from, as one comparable text.
std::string connect_state(const Workspace& workspace, const WsObject& object) {
  json::value tunnel_body;
  if (object.type == "connection" && object.read) {
    if (auto tunnel_id = json_text_member(*object.read, "tunnelId")) {
      if (const WsObject* tunnel = find_object(workspace, *tunnel_id)) {
        tunnel_body = opt_body(tunnel->read);
      }
    }
  }
  const EnvRec* env = find_env(workspace, object.env_id);
  Access access = lesser(object_access(workspace, object), env_access(workspace, object.env_id));
  return base::to_json_text(json::array{opt_body(object.read), opt_body(object.write),
                                        std::move(tunnel_body), env && env->require_tls,
                                        access_label(access)});
}

} // namespace

std::vector<std::string> objects_to_close(const Workspace& before, const Workspace& after) {
  std::vector<std::string> out;
  for (const WsObject& old_object : before.objects) {
    if (old_object.type != "connection" && old_object.type != "tunnel") {
      continue;
    }
    const WsObject* now = find_object(after, old_object.id);
    if (!now || connect_state(before, old_object) != connect_state(after, *now)) {
      out.push_back(old_object.id);
    }
  }
  return out;
}

Rpc<void> reload_current_workspace(Core& core, const RequestScope& scope) {
  std::string id = current_workspace_id(core, scope);
  std::shared_ptr<const Workspace> before;
  {
    // Read under the guard: a reload that read first could swap in a record older than the one
    // another writer saved meanwhile, and the next save would merge onto that stale record.
    WorkspaceWriteGuard guard = lock_workspace_write(core, scope);
    auto loaded = load_workspace(core, id);
    if (!loaded) {
      return std::unexpected(loaded.error());
    }
    before = guard.record();
    guard.replace(std::move(*loaded));
  }
  auto after = current_workspace(core, scope);
  if (const auto* close = core.workspaces.links.close_object.get()) {
    for (const std::string& object_id : objects_to_close(*before, *after)) {
      (*close)(core, object_id);
    }
  }
  core.events->emit(scope, "tree", tree_get(core, scope));
  return {};
}

} // namespace lanternix::core
