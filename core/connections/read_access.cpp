#include "core/connections/read_access.hpp"

#include "core/workspaces/saved_objects.hpp"
#include "core/workspaces/spaces.hpp"

namespace lanternix::core {

Rpc<void> check_read_access(Core& core, const RequestScope& scope, std::string_view conn_id) {
  auto workspace = current_workspace(core, scope);
  const WsObject* object = find_object(*workspace, conn_id);
  if (object && object->type == "connection" &&
      object_access(*workspace, *object) == Access::none) {
    return std::unexpected(bilingual_error("forbidden", "你没有这个连接的访问权限",
                                           "You have no access to this connection"));
  }
  if (auto resolved = open_connection(core, scope, conn_id); !resolved) {
    return std::unexpected(resolved.error());
  }
  // The record may have been reloaded in between; what counts is the one looked at above.
  if (!object || env_access(*workspace, object->env_id) == Access::none) {
    return std::unexpected(bilingual_error("forbidden", "你没有这个环境的访问权限",
                                           "You have no access to this environment"));
  }
  return {};
}

} // namespace lanternix::core
