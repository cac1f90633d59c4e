/*
 * Keeps the local team workspaces up to date in the background: the boot task wires up the links a
 * round depends on, then starts a loop that alternates one round with one timer wait.
 */
#include "core/teams/team/team_refresh.hpp"

#include "base/async/task.hpp"
#include "core/core.hpp"
#include "core/mcp/oauth/ended_grants.hpp"
#include "core/mcp/oauth/site.hpp"
#include "core/mcp/routes.hpp"
#include "core/teams/account/session.hpp"
#include "core/teams/account/session_site.hpp"
#include "core/teams/team/team_pull.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lanternix::core {

namespace asio = boost::asio;

asio::awaitable<void> team_refresh_round(std::shared_ptr<Core> core) {
  for (const auto& id : local_team_workspaces(*core)) {
    // Built anew for each id because the pull takes the scope by move.
    RequestScope scope;
    scope.workspace = id;
    (void)co_await team_sync(core, std::move(scope), false);
  }
  co_await check_ended_grants(*core);
}

asio::awaitable<void> team_refresh_loop(std::weak_ptr<Core> weak) {
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    // Declared outside the block so the wait can use it after the strong reference is gone.
    std::chrono::milliseconds period{0};
    {
      auto core = weak.lock();
      if (!core) {
        co_return;
      }
      co_await team_refresh_round(core);
      // Read again after each round, and counted from its end: a 5 s round with a 60 s period
      // starts every 65 s.
      period = std::chrono::milliseconds(core->cloud.timings.team_refresh_ms.load());
    }
    asio::steady_timer timer(executor, period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

BootTask team_refresh_boot_task() {
  return {"team refresh loop",
          [](std::shared_ptr<Core> core, const asio::any_io_executor& executor) {
            attach_cloud_links(core->workspaces.links);
            set_oauth_site(*core, session_oauth_site(core));
            // The shared pointer converts to a weak one here, so the running loop doesn't own the
            // core.
            base::spawn_detached(executor, team_refresh_loop(core));
          }};
}

} // namespace lanternix::core
