/*
 * Connects the account and team method names of the RPC interface to the functions that do the
 * work. A handler takes what it needs from the Call, stops with the parameter's own error when a
 * required one is unusable, and otherwise returns the function's result unchanged. Handlers that
 * must wait are coroutines registered with add; those that answer at once use add_plain. No state
 * is kept here.
 */
#include "core/teams/account_methods.hpp"

#include "core/params.hpp"
#include "core/teams/account/session.hpp"
#include "core/teams/account/sign_in.hpp"
#include "core/teams/account/sign_out.hpp"
#include "core/teams/members/invitations.hpp"
#include "core/teams/members/team_members.hpp"
#include "core/teams/members/team_remove.hpp"
#include "core/teams/team/team_create.hpp"
#include "core/teams/team/team_workspaces.hpp"

namespace lanternix::core {

namespace {

boost::asio::awaitable<RpcResult> sign_in(Call& call) {
  co_return co_await account_sign_in(call.core);
}

boost::asio::awaitable<RpcResult> sign_out(Call& call) {
  // Without the flag the value is false, so a plain sign-out keeps the team workspaces and the
  // device identity on this computer.
  const bool remove_device = param_bool(call.params, "removeDevice", false);
  co_return co_await account_sign_out(call.core, remove_device);
}

boost::asio::awaitable<RpcResult> freshen(Call& call) {
  co_return co_await account_freshen(call.core);
}

} // namespace

void add_account_methods(MethodTable& table) {
  // The team admin methods go into the same table, so their names share one space with those
  // below.
  add_team_admin_methods(table);
  table.add("account.signIn", sign_in);
  table.add("account.signOut", sign_out);
  // The plan is made from local data without waiting, so it needs no coroutine.
  table.add_plain("account.signOutPlan", [](Call& call) { return account_sign_out_plan(*call.core); });
  table.add("account.freshen", freshen);
  // The coroutine lambdas here capture nothing, and should stay that way: captures live in the
  // lambda object, not in the coroutine's frame, and would be lost if that object went away during
  // a wait. Values come from the Call instead.
  table.add("account.refresh", [](Call& call) -> boost::asio::awaitable<RpcResult> {
    co_return co_await account_refresh(call.core, call.scope);
  });
  table.add("ws.list", [](Call& call) -> boost::asio::awaitable<RpcResult> {
    co_return co_await ws_list(call.core, call.scope);
  });
  table.add("sync.now", [](Call& call) -> boost::asio::awaitable<RpcResult> {
    co_return co_await sync_now(call.core, call.scope);
  });
  table.add("ws.createTeam", [](Call& call) -> boost::asio::awaitable<RpcResult> {
    co_return co_await ws_create_team(call.core, call.scope, call.params);
  });
  table.add("team.recovery.rotate", [](Call& call) -> boost::asio::awaitable<RpcResult> {
    co_return co_await recovery_rotate(call.core, call.scope);
  });
  table.add("team.recovery.use", [](Call& call) -> boost::asio::awaitable<RpcResult> {
    // Parameters are checked one after the other, so when both are unusable the caller gets the
    // error for workspaceId.
    auto workspace_id = param_text(call.params, "workspaceId");
    if (!workspace_id) {
      co_return std::unexpected(workspace_id.error());
    }
    auto code = param_text(call.params, "code");
    if (!code) {
      co_return std::unexpected(code.error());
    }
    co_return co_await recovery_use(call.core, call.scope, std::move(*workspace_id),
                                    std::move(*code));
  });
  table.add("team.members", [](Call& call) -> boost::asio::awaitable<RpcResult> {
    co_return co_await team_members(call.core, call.scope);
  });
  table.add_plain("team.roles", [](Call& call) { return team_roles(*call.core, call.scope); });
  table.add("team.roles.delete", [](Call& call) -> boost::asio::awaitable<RpcResult> {
    auto id = param_text(call.params, "id");
    if (!id) {
      co_return std::unexpected(id.error());
    }
    co_return co_await team_role_delete(call.core, call.scope, std::move(*id));
  });
  table.add("team.settings.save", [](Call& call) -> boost::asio::awaitable<RpcResult> {
    // The settings are passed on as they came, with no check here.
    co_return co_await team_settings_save(call.core, call.scope, param(call.params, "settings"));
  });
  table.add("team.leave", [](Call& call) -> boost::asio::awaitable<RpcResult> {
    // The workspace id is optional here, so its absence is no error; the scope is passed along
    // with it.
    co_return co_await team_leave(call.core, call.scope,
                                  param_text_opt(call.params, "workspaceId"));
  });
  table.add("team.remove", [](Call& call) -> boost::asio::awaitable<RpcResult> {
    auto member_id = param_text(call.params, "memberId");
    if (!member_id) {
      co_return std::unexpected(member_id.error());
    }
    // The last argument is all that separates this from "team.cancelInvite", which passes true.
    // Both name their target by memberId.
    co_return co_await team_remove_member(call.core, call.scope, std::move(*member_id), false);
  });
  table.add("team.cancelInvite", [](Call& call) -> boost::asio::awaitable<RpcResult> {
    auto member_id = param_text(call.params, "memberId");
    if (!member_id) {
      co_return std::unexpected(member_id.error());
    }
    co_return co_await team_remove_member(call.core, call.scope, std::move(*member_id), true);
  });
  table.add("team.invites", [](Call& call) -> boost::asio::awaitable<RpcResult> {
    co_return co_await team_invites(call.core, call.scope);
  });
  table.add("team.acceptInvite", [](Call& call) -> boost::asio::awaitable<RpcResult> {
    auto id = param_text(call.params, "inviteId");
    if (!id) {
      co_return std::unexpected(id.error());
    }
    co_return co_await team_accept_invite(call.core, call.scope, std::move(*id));
  });
  table.add("ws.rename", [](Call& call) -> boost::asio::awaitable<RpcResult> {
    auto name = param_text(call.params, "name");
    if (!name) {
      co_return std::unexpected(name.error());
    }
    // The name may be taken out only after the check above: reading the value of a result that
    // holds an error is undefined.
    co_return co_await ws_rename(call.core, call.scope, std::move(*name));
  });
}

} // namespace lanternix::core
