#include "core/core_stop.hpp"

#include "agent/session.hpp"
#include "base/async/blocking.hpp"
#include "core/agent/conversations.hpp"
#include "core/connections/tunnel_pool.hpp"
#include "core/core.hpp"
#include "core/gate/history.hpp"
#include "core/kept_runs.hpp"
#include "core/mcp/lifecycle.hpp"
#include "core/remote/tablets.hpp"
#include "core/runs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <mutex>
#include <spdlog/spdlog.h>
#include <string>

namespace lanternix::core {

namespace asio = boost::asio;

namespace {

// Generous: a test's or benchmark's peers answer at once, and a stop that takes longer is a fault
// the warning shows.
constexpr auto pool_stop_limit = std::chrono::seconds(30);

// Every kept Claude Code child, killed and reaped as its session is dropped outside the lock.
void end_kept_children(AgentSessions& sessions) {
  std::map<std::string, std::unique_ptr<agent::CliSession>> taken;
  {
    std::lock_guard lock(sessions.mutex);
    taken.swap(sessions.by_tab);
  }
}

} // namespace

asio::awaitable<void> stop_core(std::shared_ptr<Core> core) {
  // Top-down: what makes requests of the families below goes first. The tablets' relay socket
  // and its tasks go before everything; the turns' Claude Code children are the MCP servers'
  // clients, and the servers' calls run on the pool's clients.
  co_await stop_remote_access(core);
  running_runs_cancel_all(core->running_runs);
  kept_runs_forget_all(core->running_runs);
  stop_all_agent_turns(*core);
  end_kept_children(core->sessions);
  co_await stop_mcp_servers(core);
  core->pool.remove_all();
  co_await shut_down_all_tunnels(core->pool);
  // Nothing runs statements or looks tokens up any more: what waits goes to the store.
  write_store_backlog(*core);
}

bool stop_core_before_exit(std::shared_ptr<Core> core, const asio::any_io_executor& executor,
                           std::chrono::milliseconds limit) {
  // A strand: the stop waits for servers and links with a limit, races whose branches must take
  // turns.
  auto stopped =
      asio::co_spawn(asio::make_strand(executor), stop_core(std::move(core)), asio::use_future);
  return stopped.wait_for(limit) == std::future_status::ready;
}

void end_core_on(asio::thread_pool& pool, std::shared_ptr<Core>& core) {
  if (core && !stop_core_before_exit(core, pool.get_executor(), pool_stop_limit)) {
    spdlog::warn("the core did not stop within {} s", pool_stop_limit.count());
  }
  // A blocking job still running would complete into `pool` once it is gone.
  if (!base::wait_blocking_jobs(pool_stop_limit)) {
    spdlog::warn("a blocking job was still running after {} s", pool_stop_limit.count());
  }
  pool.stop();
  pool.join();
  core.reset();
}

} // namespace lanternix::core
