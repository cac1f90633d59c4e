// The sweeper of idle Claude Code children: every period (the first one period after the start)
// it ends the children of tabs nobody used for longer than the idle limit and withdraws the
// session tokens issued to those tabs.
#pragma once

#include "core/background.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

namespace lanternix::core {

struct Core;

struct SweepTimes {
  std::chrono::steady_clock::duration period = std::chrono::seconds(60);
  std::chrono::steady_clock::duration idle_limit = std::chrono::seconds(900);
};

// Ends once the core is gone; holds it only during a sweep.
boost::asio::awaitable<void> sweep_idle_sessions(std::weak_ptr<Core> core, SweepTimes times);

// The boot's last task.
BootTask session_sweep_boot_task();

} // namespace lanternix::core
