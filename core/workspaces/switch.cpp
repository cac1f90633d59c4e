/*
 * Carries out a workspace switch as one coroutine: refusals first, then storing the choice,
 * pulling a team's data, sending the events and answering with the tree. The order matters,
 * because everything up to the last ownership check must be able to refuse before the choice is
 * stored.
 */
#include "core/workspaces/switch.hpp"

#include "core/core.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/tree.hpp"
#include "core/workspaces/workspace_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace lanternix::core {

namespace {

RpcError switch_forbidden() {
  return bilingual_error("forbidden", "这个工作区属于另一个 Solvance 账号",
                         "This workspace belongs to another Solvance account");
}

} // namespace

// The parameters are taken by value so that the coroutine frame keeps them alive while the pull is
// awaited.
boost::asio::awaitable<RpcResult> ws_switch(std::shared_ptr<Core> core, RequestScope scope,
                                            std::string id) {
  // Loading an unknown Personal id makes its row; another account's is refused before that.
  if (is_personal_id(id) && !workspace_is_local(*core, id)) {
    co_return std::unexpected(switch_forbidden());
  }
  auto loaded = load_workspace(*core, id);
  if (!loaded) {
    co_return std::unexpected(loaded.error());
  }
  const bool team = loaded->team;
  if (team && !signed_in_user_id(*core)) {
    co_return std::unexpected(bilingual_error("signed_out", "请先登录 Solvance 账号",
                                              "Sign in to your Solvance account first"));
  }
  // The first check covered Personal ids only; this one covers teams as well. Coming after the
  // sign-in check, it leaves a signed-out user with "signed_out" rather than "forbidden".
  if (!workspace_is_local(*core, id)) {
    co_return std::unexpected(switch_forbidden());
  }
  std::optional<std::string> screen_key;
  if (scope.screen) {
    screen_key = scope.screen->workspace_key;
  }
  // A failure here is held until the end, so the pull and both events still run before the caller
  // gets the error.
  auto remembered = set_active_workspace(*core, screen_key, id);
  RequestScope switched = scope.in_workspace(id);
  if (team) {
    if (const auto* sync = core->workspaces.links.team_sync.get()) {
      // The switch stands whatever the pull answers.
      (void)co_await (*sync)(core, switched);
    }
  }
  // The record is fetched again instead of using `loaded`, which was read before the pull.
  core->events->emit(switched, "workspace",
                     workspace_summary_json(*current_workspace(*core, switched)));
  core->events->emit(switched, "tree", tree_get(*core, switched));
  if (team) {
    if (const auto* recheck = core->account_hooks.recheck_accounts.get()) {
      // Runs detached, so the answer does not wait for the recheck.
      auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(executor, (*recheck)(core, id), boost::asio::detached);
    }
  }
  if (!remembered) {
    co_return std::unexpected(remembered.error());
  }
  co_return tree_get_scoped(*core, scope, id);
}

} // namespace lanternix::core
