// core/cli/: the set-up of the command-line companion and of the helper tools the agent may use,
// as the core keeps them.
//
// The helper tools' record in `Core`: the set-up log shown in the tools pane, kept to its newest
// 400 lines, and whether an installation is running. Each part has its own mutex.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace lanternix::core {

inline constexpr std::size_t tools_log_limit = 400;

struct ToolsState {
  std::mutex log_mutex;
  std::deque<std::string> log;

  std::mutex setup_mutex;
  bool installing = false;
};

} // namespace lanternix::core
