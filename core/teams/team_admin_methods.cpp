// The request methods an Admin's computer answers for a team workspace: the role-policy review,
// member roles, role edits, device pairings and invitations.
#include "core/params.hpp"
#include "core/teams/account_methods.hpp"
#include "core/teams/policy.hpp"

namespace lanternix::core {

void add_team_admin_methods(MethodTable& table) {
  table.add("team.policy", [](Call& call) -> boost::asio::awaitable<RpcResult> {
    co_return co_await team_policy(call.core, call.scope);
  });
  table.add("team.policyConfirm", [](Call& call) -> boost::asio::awaitable<RpcResult> {
    auto digest = param_text(call.params, "digest");
    if (!digest) {
      co_return std::unexpected(digest.error());
    }
    co_return co_await team_policy_confirm(call.core, call.scope, std::move(*digest));
  });
}

} // namespace lanternix::core
