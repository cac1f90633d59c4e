/*
 * Carries out one AccountSwitch: drops cached team records, moves the affected screens, then
 * reconciles the list and sends the events. The steps run in sequence, so the later ones see the
 * new account's state.
 */
#include "core/teams/account/workspace_refresh.hpp"

#include "core/core.hpp"
#include "core/teams/account/account.hpp"
#include "core/teams/team/team_workspaces.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/tree.hpp"

#include <boost/json/object.hpp>

namespace lanternix::core {

namespace json = boost::json;

boost::asio::awaitable<void> show_account_workspaces(std::shared_ptr<Core> core,
                                                     AccountSwitch change) {
  core->workspaces.drop_team_workspaces();
  for (const auto& left : change.left) {
    for (const auto& screen : core->workspaces.screens_showing(left)) {
      (void)set_active_workspace(*core, screen, change.shown);
    }
  }
  core->events->emit_unscoped("account", account_summary(*core));
  // A scope of its own, so the list, summary and tree all concern the workspace moved to.
  RequestScope scope;
  scope.workspace = change.shown;
  // The local rows follow what the account can see before the interface asks again.
  (void)co_await ws_list(core, scope);
  core->events->emit(scope, "workspace", workspace_summary_json(*current_workspace(*core, scope)));
  // Sign-out asks for the tree, sign-in does not.
  if (change.with_tree) {
    core->events->emit(scope, "tree", tree_get(*core, scope));
  }
  core->events->send_event("workspaces", json::object{}, std::nullopt);
}

} // namespace lanternix::core
