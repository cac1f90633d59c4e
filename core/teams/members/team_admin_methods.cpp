// The request methods an Admin's computer answers for a team workspace: the role-policy review,
// member roles, role edits, device pairings and invitations; the new computer's word that its
// pairing was accepted, which shares their two-text shape; and a member's computer asking to be
// confirmed again.
#include "core/params.hpp"
#include "core/teams/account_methods.hpp"
#include "core/teams/members/approver.hpp"
#include "core/teams/members/invitations.hpp"
#include "core/teams/members/team_members.hpp"
#include "core/teams/policy/policy.hpp"

namespace lanternix::core {

namespace {

using Awaited = boost::asio::awaitable<RpcResult>;

// Reads two required texts, then runs the handler with them.
template <typename Handler>
Awaited with_two_texts(Call& call, std::string_view first, std::string_view second,
                       Handler handler) {
  auto one = param_text(call.params, first);
  if (!one) {
    co_return std::unexpected(one.error());
  }
  auto two = param_text(call.params, second);
  if (!two) {
    co_return std::unexpected(two.error());
  }
  co_return co_await handler(call.core, call.scope, std::move(*one), std::move(*two));
}

} // namespace

void add_team_admin_methods(MethodTable& table) {
  table.add("team.policy", [](Call& call) -> boost::asio::awaitable<RpcResult> {
    co_return co_await team_policy(call.core, call.scope);
  });
  table.add("team.policyConfirm", [](Call& call) -> boost::asio::awaitable<RpcResult> {
    // Confirming signs the roles with the master key, which never leaves the computer.
    if (call.scope.screen) {
      co_return std::unexpected(bilingual_error("local_only",
                                                "恢复码和团队密钥只能在电脑上查看和使用",
                                                "Recovery codes and team keys are only shown and "
                                                "used on the computer"));
    }
    auto digest = param_text(call.params, "digest");
    if (!digest) {
      co_return std::unexpected(digest.error());
    }
    co_return co_await team_policy_confirm(call.core, call.scope, std::move(*digest));
  });
  table.add("team.setRole", [](Call& call) -> Awaited {
    co_return co_await with_two_texts(call, "memberId", "roleId", team_set_role);
  });
  table.add("team.roles.save", [](Call& call) -> Awaited {
    co_return co_await team_role_save(call.core, call.scope, param(call.params, "role"));
  });
  table.add("team.devicePairings", [](Call& call) -> Awaited {
    co_return co_await team_device_pairings(call.core, call.scope);
  });
  table.add("team.confirmDevice", [](Call& call) -> Awaited {
    co_return co_await with_two_texts(call, "pairingId", "code", team_confirm_device);
  });
  table.add("team.askConfirmation", [](Call& call) -> Awaited {
    co_return co_await team_ask_confirmation(call.core, call.scope);
  });
  table.add("team.confirmJoin", [](Call& call) -> Awaited {
    co_return co_await with_two_texts(call, "workspaceId", "pairingId", team_confirm_join);
  });
  table.add("team.confirmPairing", [](Call& call) -> Awaited {
    co_return co_await with_two_texts(call, "memberId", "code", team_confirm_pairing);
  });
  table.add("team.invite", [](Call& call) -> Awaited {
    co_return co_await with_two_texts(call, "email", "roleId", team_invite);
  });
}

} // namespace lanternix::core
