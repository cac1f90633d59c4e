/*
 * Connects the accounts to the rest of the core in two ways. Request names are bound to their
 * handlers in the method table, and the hook slots are filled so that code which doesn't know the
 * accounts can still start their work. The workspace re-check is reached through such a slot and
 * not through a request.
 */
#include "core/accounts/account_methods.hpp"

#include "core/accounts/account_hooks.hpp"
#include "core/accounts/account_view.hpp"
#include "core/accounts/claude_refresh.hpp"
#include "core/accounts/login_check.hpp"
#include "core/accounts/model_choice.hpp"
#include "core/accounts/models.hpp"
#include "core/core.hpp"

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Re-checks every login folder of a team workspace that is the account's own, then announces the
// scope.
asio::awaitable<void> refresh_workspace_logins(std::shared_ptr<Core> core, std::string id) {
  auto workspace = own_workspace(*core, id);
  // An id that own_workspace doesn't resolve ends the work quietly, with no event.
  if (!workspace) {
    co_return;
  }
  const AgentScope scope = agent_scope_of(*core, *workspace);
  const std::vector<AccountEntry> entries = scope_accounts(*core, scope);
  for (const auto& entry : entries) {
    // Entries without a folder of their own are skipped. The checks run one after another, each
    // awaited before the next starts.
    if (entry.config_dir) {
      (void)co_await refresh_account_login(core, entry);
    }
  }
  // Sent once, after the last check, so listeners that read the list again find the new states.
  core->events->emit_unscoped("accounts", json::object{{"space", scope_key(scope)}});
}

} // namespace

void add_claude_account_methods(MethodTable& table) {
  table.add_plain("accounts.list", [](Call& call) -> RpcResult {
    return list_claude_accounts(*call.core, call.scope);
  });
  table.add("accounts.signIn", sign_in_account);
  table.add("accounts.signOut", sign_out_account);
  table.add("accounts.status", account_status);
  table.add_plain("accounts.add", add_claude_account);
  table.add_plain("accounts.rename", rename_claude_account);
  table.add("accounts.remove", remove_claude_account);
  table.add_plain("agent.models", [](Call& call) -> RpcResult {
    return list_agent_models(*call.core, call.scope);
  });
  table.add_plain("models.save", [](Call& call) -> RpcResult {
    auto saved = save_custom_model(*call.core, call.params);
    if (!saved) {
      return std::unexpected(saved.error());
    }
    return std::move(*saved);
  });
  table.add_plain("models.delete", [](Call& call) -> RpcResult {
    auto deleted = delete_custom_model(*call.core, call.params);
    if (!deleted) {
      return std::unexpected(deleted.error());
    }
    return std::move(*deleted);
  });
  table.add("models.test", [](Call& call) -> asio::awaitable<RpcResult> {
    // Lives in the coroutine's frame, so it stays valid until the awaited test has finished.
    const EndpointHosts hosts;
    auto answer = co_await models_test(call.core, call.params, hosts, std::chrono::seconds(30));
    co_return answer;
  });
}

// The slots are set-once, so this belongs in start-up and must run before the first use that needs
// the accounts' answer.
void attach_account_hooks(AccountHooks& hooks) {
  hooks.refresh_claude.set(refresh_claude_status_quietly);
  hooks.effective_model.set(choice_in_force);
  hooks.recheck_accounts.set(refresh_workspace_logins);
}

} // namespace lanternix::core
