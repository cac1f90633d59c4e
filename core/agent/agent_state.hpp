// core/agent/: the agent beside each query editor as the core sees it: its sessions and turns in
// `Core` and the tab folders of uploads and outputs. The agent library below the core runs the
// children; this folder holds the request handlers and state that hand it what it needs.
//
// The agent's records in `Core`: the kept Claude Code children of the tabs with their last use
// (swept when idle) and the running agent turn of each tab with its cancel token. Both are empty
// at boot.
#pragma once

#include "agent/driver.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace lanternix::core {

struct AgentTurn; // a running turn with its cancel token

// The Claude Code child kept for each tab between its turns.
using AgentSessions = agent::CliSessions;

struct AgentState {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<AgentTurn>> running; // keyed by tab id
};

} // namespace lanternix::core
