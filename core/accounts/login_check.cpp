/*
 * Asks Claude Code about the sign-in of a login folder and keeps the answer as a timestamped JSON
 * object in the key-value store. folder_login_state does the probing both for the sweep over the
 * scopes and for the check of one account, while a sign-out first needs a program path, taken from
 * the held status or found by a search. The coroutines copy what a job needs before handing it to
 * the blocking pool, so the jobs here touch neither `Core` nor its locks.
 */
#include "core/accounts/login_check.hpp"

#include "agent/probe.hpp"
#include "base/async/blocking.hpp"
#include "base/time.hpp"
#include "core/accounts/claude_refresh.hpp"
#include "core/core.hpp"
#include "core/store/kv.hpp"

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Returns a copy, so the lock is released before a probe or search starts.
std::optional<std::string> configured_path(Core& core) {
  std::shared_lock lock(core.prefs_mutex);
  return core.prefs.claude_path;
}

// A path that can't be examined counts as no directory instead of throwing.
bool is_directory(const std::string& folder) {
  std::error_code error;
  return fs::is_directory(folder, error);
}

RpcError claude_not_found() {
  return bilingual_error(
      "bad_request", "这台电脑上没有找到 Claude Code。请安装它，或者在 设置 → 模型 里指定它的路径。",
      "Claude Code wasn't found on this computer. Install it, or set its path in Settings → "
      "Models.");
}

// The status is free-form JSON, so each level is checked: one that is no object, or has no string
// "path", gives none.
std::optional<std::string> held_path(Core& core) {
  std::shared_lock lock(core.claude_status.mutex);
  const auto* status = core.claude_status.status.if_object();
  const auto* path = status ? status->if_contains("path") : nullptr;
  return path && path->is_string() ? std::optional<std::string>(path->as_string()) : std::nullopt;
}

} // namespace

json::object folder_login_state(const std::optional<std::string>& configured,
                                const std::string& folder) {
  json::object state;
  if (is_directory(folder)) {
    state = agent::claude_probe_json(agent::probe_claude_cli(configured, fs::path(folder)));
  } else {
    state["loggedIn"] = false;
  }
  // Stamped after the probe has returned, so the time marks its end.
  state["checkedAt"] = base::rfc3339_now();
  return state;
}

void reprobe_login_folders(Core& core, const std::optional<std::string>& configured) {
  for (const auto& scope : user_scopes(core)) {
    for (const auto& entry : scope_accounts(core, scope)) {
      // Folders gone from disk keep their earlier state.
      if (!entry.config_dir || !is_directory(*entry.config_dir)) {
        continue;
      }
      (void)kv_set_value(core.store, claude_login_key(*entry.config_dir),
                         folder_login_state(configured, *entry.config_dir));
    }
  }
}

asio::awaitable<Rpc<void>> refresh_account_login(std::shared_ptr<Core> core, AccountEntry entry) {
  // The refresh's answer is dropped, so this branch reports success whatever the probe found.
  if (entry.kind == AccountEntry::Kind::usual) {
    (void)co_await refresh_claude_status(core);
    co_return Rpc<void>{};
  }
  if (!entry.config_dir) {
    co_return Rpc<void>{};
  }
  auto job = [configured = configured_path(*core), folder = *entry.config_dir] {
    return folder_login_state(configured, folder);
  };
  auto state = co_await base::run_blocking(std::move(job));
  // An error here means the job itself failed, not that the folder is signed out; nothing is
  // stored and the earlier state stays.
  if (!state) {
    co_return std::unexpected(rpc_error("internal", state.error()));
  }
  co_return kv_set_value(core->store, claude_login_key(*entry.config_dir), *state);
}

asio::awaitable<Rpc<std::string>> claude_program_path(std::shared_ptr<Core> core) {
  if (auto held = held_path(*core)) {
    co_return std::move(*held);
  }
  auto job = [configured = configured_path(*core)] { return agent::find_claude_program(configured); };
  auto found = co_await base::run_blocking(std::move(job));
  // A failed job and a search without a result give the same answer; past this test both layers
  // hold a value.
  if (!found || !*found) {
    co_return std::unexpected(claude_not_found());
  }
  co_return found->value().string();
}

asio::awaitable<Rpc<void>> claude_logout(std::shared_ptr<Core> core, std::string folder) {
  // Tested before the program is looked up, so a folder that is gone succeeds even where Claude
  // Code isn't installed.
  if (!is_directory(folder)) {
    co_return Rpc<void>{};
  }
  auto program = co_await claude_program_path(core);
  if (!program) {
    co_return std::unexpected(program.error());
  }
  auto job = [path = *program, folder] {
    // The outcome is Claude Code's; the status check that follows shows what it did.
    (void)agent::run_claude_command(path, fs::path(folder), {"auth", "logout"}, logout_limit);
    return true;
  };
  (void)co_await base::run_blocking(std::move(job));
  co_return Rpc<void>{};
}

} // namespace lanternix::core
