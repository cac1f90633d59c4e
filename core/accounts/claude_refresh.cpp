/*
 * Runs the probe of the Claude Code program and keeps its result as the status shared through the
 * core. refresh_claude_status counts a probe as started, probe_claude does the slow work on
 * blocking jobs, and ProbeCount stores the result and counts the end. claude_probes_settled
 * compares the two counts to wait for running probes, and claude_program_info reads the program's
 * path from the held status. The boot task fills the account hooks and starts the first refresh.
 */
#include "core/accounts/claude_refresh.hpp"

#include "agent/probe.hpp"
#include "base/async/blocking.hpp"
#include "core/accounts/account_methods.hpp"
#include "core/accounts/login_check.hpp"
#include "core/background.hpp"
#include "core/core.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/array.hpp>
#include <optional>
#include <utility>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

json::value status_of(const agent::ClaudeProbe& probe, const std::vector<std::string>& warnings) {
  auto status = agent::claude_probe_json(probe);
  json::array list;
  for (const auto& key : warnings) {
    list.emplace_back(key);
  }
  status["warnings"] = std::move(list);
  return status;
}

// Counts one probe from its start until the status it found is held (or until it goes unrun).
class ProbeCount {
public:
  explicit ProbeCount(ClaudeStatus& status) : status_(&status) {
    std::unique_lock lock(status.mutex);
    ++status.probes_started;
  }
  // The source is left with null, so its destructor doesn't count the same probe as ended a second
  // time.
  ProbeCount(ProbeCount&& other) noexcept : status_(std::exchange(other.status_, nullptr)) {}
  ProbeCount& operator=(ProbeCount&&) = delete;
  // Covers a coroutine that is destroyed before it ran or that leaves by an exception: the end is
  // counted and the held status stays as it was, so waiters aren't left hanging.
  ~ProbeCount() { end(std::nullopt); }

  // Holds the status found and counts the probe as ended, in one step for the waiters.
  void end(std::optional<json::value> found) {
    if (!status_) {
      return;
    }
    std::uint64_t ended = 0;
    {
      std::unique_lock lock(status_->mutex);
      if (found) {
        status_->status = std::move(*found);
      }
      ended = ++status_->probes_ended;
    }
    status_->ended_cell.set(ended);
    status_ = nullptr;
  }

private:
  ClaudeStatus* status_;
};

asio::awaitable<json::value> probe_claude(std::shared_ptr<Core> core, ProbeCount count) {
  std::optional<std::string> configured;
  {
    // The path is copied out so that the lock is released before the coroutine suspends.
    std::shared_lock lock(core->prefs_mutex);
    configured = core->prefs.claude_path;
  }
  auto job = [configured] {
    auto probe = agent::probe_claude_cli(configured, std::nullopt);
    return status_of(probe, agent::claude_settings_warnings());
  };
  auto probed = co_await base::run_blocking(std::move(job));
  json::value status;
  if (probed) {
    status = std::move(*probed);
  } else {
    // A probe that couldn't run still replaces the held status, now with the error in it.
    agent::ClaudeProbe failed;
    failed.error = probed.error();
    status = status_of(failed, {});
  }
  // Ends the count before the login folders are probed, so waiting turns can go on as soon as the
  // program's status is held. The "claude" event follows after the folders.
  count.end(status);
  auto reprobe = [core, configured] {
    reprobe_login_folders(*core, configured);
    return true;
  };
  (void)co_await base::run_blocking(std::move(reprobe));
  core->events->emit_unscoped("claude", status);
  co_return status;
}

asio::awaitable<void> answer_dropped(asio::awaitable<json::value> refresh) {
  (void)co_await std::move(refresh);
}

} // namespace

asio::awaitable<json::value> refresh_claude_status(std::shared_ptr<Core> core) {
  // Counted from the call on, not from the coroutine's first step: a caller that starts it in
  // the background has already made later turns wait for it.
  ProbeCount count(core->claude_status);
  return probe_claude(std::move(core), std::move(count));
}

asio::awaitable<void> claude_probes_settled(std::shared_ptr<Core> core) {
  std::uint64_t started = 0;
  {
    std::shared_lock lock(core->claude_status.mutex);
    started = core->claude_status.probes_started;
  }
  // The target is fixed when the wait begins: with 3 probes started and 1 ended, it waits until
  // the ended count reaches 3, and probes started later don't raise it.
  auto reached = [started](std::uint64_t ended) { return ended >= started; };
  (void)co_await core->claude_status.ended_cell.wait_until(reached);
}

// Not a coroutine itself, so the probe is counted as started during this call and not at the first
// await.
asio::awaitable<void> refresh_claude_status_quietly(std::shared_ptr<Core> core) {
  return answer_dropped(refresh_claude_status(std::move(core)));
}

std::optional<std::string> claude_program_info(const Core& core) {
  std::shared_lock lock(core.claude_status.mutex);
  const auto* status = core.claude_status.status.if_object();
  if (!status) {
    return std::nullopt;
  }
  const auto* installed = status->if_contains("installed");
  const auto* path = status->if_contains("path");
  // Needs both a true installed flag and a path that is text; anything else reads as not
  // installed.
  if (installed && installed->is_bool() && installed->get_bool() && path && path->is_string()) {
    return std::string(path->get_string());
  }
  return std::nullopt;
}

void add_claude_methods(MethodTable& table) {
  table.add("claude.refresh", [](Call& call) -> asio::awaitable<RpcResult> {
    auto status = co_await refresh_claude_status(call.core);
    co_return status;
  });
}

BootTask claude_status_boot_task() {
  return {"claude status refresh",
          [](std::shared_ptr<Core> core, const asio::any_io_executor& executor) {
            // Comes before the spawn because core is moved away there, and so that the slots are
            // filled before the first probe runs.
            attach_account_hooks(core->account_hooks);
            asio::co_spawn(executor, refresh_claude_status(std::move(core)), asio::detached);
          }};
}

} // namespace lanternix::core
