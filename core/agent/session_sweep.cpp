#include "core/agent/session_sweep.hpp"

#include "core/core.hpp"
#include "core/mcp/tokens.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lanternix::core {

namespace asio = boost::asio;

// Holds the core only for a round: a wait left behind when the runtime's workers stop must not
// keep it.
asio::awaitable<void> sweep_idle_sessions(std::weak_ptr<Core> weak, SweepTimes times) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_after(times.period);
    co_await timer.async_wait(asio::use_awaitable);
    auto core = weak.lock();
    if (!core) {
      co_return;
    }
    const auto swept =
        agent::sweep_idle(core->sessions, std::chrono::steady_clock::now(), times.idle_limit);
    // Only after the sessions' lock is released: the two are never held together.
    for (const auto& tab : swept) {
      withdraw_tab_tokens(*core, tab);
    }
  }
}

BootTask session_sweep_boot_task() {
  return {"agent session sweeper",
          [](std::shared_ptr<Core> core, const asio::any_io_executor& executor) {
            // A named value: g++ 12 destroys a temporary aggregate handed to a coroutine twice.
            const SweepTimes times;
            asio::co_spawn(executor, sweep_idle_sessions(core, times), asio::detached);
          }};
}

} // namespace lanternix::core
