/*
 * Looks in memory first and in the store only when the screen has no record yet, recording what it
 * finds for later calls.
 */
#include "core/workspaces/screen_workspace.hpp"

#include "core/core.hpp"
#include "core/store/kv.hpp"
#include "core/workspaces/registry.hpp"

namespace lanternix::core {

std::string screen_workspace(Core& core, const std::optional<std::string>& screen_key) {
  std::string id;
  if (!screen_key) {
    id = core.workspaces.current_id();
  } else if (auto recorded = core.workspaces.screen_workspace(*screen_key)) {
    id = std::move(*recorded);
  } else {
    id = kv_string(core.store, "active_ws#screen:" + *screen_key)
             .value_or(core.workspaces.current_id());
    core.workspaces.screen_workspace_set(*screen_key, id);
  }
  // Checked on every call, because a recorded workspace may have been removed since.
  if (workspace_is_local(core, id)) {
    return id;
  }
  return personal_workspace_id(core);
}

} // namespace lanternix::core
