/*
 * Runs the sign-in, sign-out and status requests for Claude Code logins. Each request first
 * resolves its parameters to a scope and a login through named_account, and a failed lookup ends
 * it there. Signing in only opens a terminal with the login command and answers that command,
 * without waiting for the user to finish. Signing out and asking for the status both end in
 * status_of, which checks the login again, emits it as an "accounts" event and answers the same
 * object.
 */
#include "core/accounts/account_methods.hpp"
#include "core/accounts/account_view.hpp"
#include "core/accounts/login_check.hpp"
#include "core/accounts/terminal.hpp"
#include "core/core.hpp"
#include "core/params.hpp"
#include "core/store/kv.hpp"

#include <fmt/format.h>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The account a request names: "account", else the first login of "workspaceId"'s scope.
Rpc<std::string> account_param(Core& core, const json::value& params) {
  // "account" wins when both parameters are given; "workspaceId" is then not looked at.
  if (auto account = param_non_empty(params, "account")) {
    return std::move(*account);
  }
  if (auto workspace_id = param_text_opt(params, "workspaceId")) {
    auto workspace = own_workspace(core, *workspace_id);
    if (!workspace) {
      return std::unexpected(workspace.error());
    }
    return scope_accounts(core, agent_scope_of(core, *workspace)).front().id;
  }
  return std::unexpected(rpc_error("bad_request", "missing account"));
}

Rpc<std::pair<AgentScope, AccountEntry>> named_account(Core& core, const json::value& params) {
  auto id = account_param(core, params);
  if (!id) {
    return std::unexpected(id.error());
  }
  return find_claude_account(core, *id);
}

// Takes the scope and entry by value, so the coroutine owns them while it is suspended. A failed
// refresh returns before the event, so listeners hear only of states that were checked.
asio::awaitable<RpcResult> status_of(std::shared_ptr<Core> core, AgentScope scope,
                                     AccountEntry entry) {
  if (auto refreshed = co_await refresh_account_login(core, entry); !refreshed) {
    co_return std::unexpected(refreshed.error());
  }
  json::object account = claude_account_json(*core, scope, entry);
  core->events->emit_unscoped("accounts", account);
  co_return account;
}

} // namespace

asio::awaitable<RpcResult> sign_in_account(Call& call) {
  auto found = named_account(*call.core, call.params);
  if (!found) {
    co_return std::unexpected(found.error());
  }
  const AccountEntry& entry = found->second;
  const bool usual = entry.kind == AccountEntry::Kind::usual;
  // Only the usual login may lack a folder. Without this check the command would run with no
  // CLAUDE_CONFIG_DIR and sign in the usual login instead of the one asked for.
  if (!usual && !entry.config_dir) {
    co_return std::unexpected(
        bilingual_error("bad_request", "找不到你的主文件夹", "Couldn't find your home folder"));
  }
  if (entry.config_dir) {
    prepare_account_folder(*entry.config_dir);
  }
  auto program = co_await claude_program_path(call.core);
  if (!program) {
    co_return std::unexpected(program.error());
  }
  std::string shown = fmt::format("{} auth login", shell_quote(*program));
  // The words go to the terminal unquoted, as separate arguments; "env" is there because a bare
  // NAME=value word is shell syntax and not a program. The text in "shown" is quoted because the
  // user may paste it into a shell.
  std::vector<std::string> command{"env"};
  if (entry.config_dir) {
    shown = fmt::format("CLAUDE_CONFIG_DIR={} {}", shell_quote(*entry.config_dir), shown);
    command.push_back("CLAUDE_CONFIG_DIR=" + *entry.config_dir);
  }
  command.insert(command.end(), {*program, "auth", "login"});
  if (!open_in_terminal(command)) {
    co_return std::unexpected(bilingual_error("bad_request", "打不开终端。请自己在终端里运行：{}",
                                              "Couldn't open a terminal. Run this in one yourself: {}",
                                              {shown}));
  }
  // Signing in to an added or first login leaves this flag alone.
  if (usual) {
    (void)kv_delete(call.core->store, "claude_token_removed");
  }
  co_return json::object{{"command", shown}};
}

asio::awaitable<RpcResult> sign_out_account(Call& call) {
  auto found = named_account(*call.core, call.params);
  if (!found) {
    co_return std::unexpected(found.error());
  }
  AgentScope scope = std::move(found->first);
  AccountEntry entry = std::move(found->second);
  if (entry.kind == AccountEntry::Kind::usual || !entry.config_dir) {
    co_return std::unexpected(bilingual_error(
        "bad_request", "平时的登录是你自己的 Claude Code 登录：请在 Claude Code 里退出",
        "Your usual login is Claude Code's own — sign out of it in Claude Code"));
  }
  if (auto out = co_await claude_logout(call.core, *entry.config_dir); !out) {
    co_return std::unexpected(out.error());
  }
  co_return co_await status_of(call.core, std::move(scope), std::move(entry));
}

asio::awaitable<RpcResult> account_status(Call& call) {
  auto found = named_account(*call.core, call.params);
  if (!found) {
    co_return std::unexpected(found.error());
  }
  AgentScope scope = std::move(found->first);
  AccountEntry entry = std::move(found->second);
  co_return co_await status_of(call.core, std::move(scope), std::move(entry));
}

} // namespace lanternix::core
