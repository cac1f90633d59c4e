// core/agent/: the agent beside each query editor as the core sees it: its sessions and turns in
// `Core` and the tab folders of uploads and outputs. The agent library below the core runs the
// children; this folder holds the request handlers and state that hand it what it needs.
//
// The agent's records in `Core`, each table behind its own lock, held for one lookup or change
// and never across a wait: the running turn of each tab with its cancel token, how often each
// tab's conversation was erased, the assistant message each running turn is building, and the
// database each tab last showed. Where an erase or the end of a turn takes several, the erase
// counts come first and are held throughout. The kept Claude Code children live in `sessions`.
// All empty at boot.
#pragma once

#include "agent/cancel.hpp"
#include "agent/driver.hpp"

#include <boost/json/array.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace lanternix::core {

// A running turn: its stop signal and the assistant message it fills, which tells a stopped
// turn still finishing apart from the next turn of the same tab.
struct AgentTurn {
  agent::CancelToken cancel;
  std::string message_id;
};

// The assistant message of a tab's running turn as it grows.
struct LiveTranscript {
  std::string message_id;
  boost::json::array parts;
};

struct DirectRunnerSlot; // the runner of "direct" custom endpoints, once installed

// The Claude Code child kept for each tab between its turns.
using AgentSessions = agent::CliSessions;

struct AgentState {
  std::mutex mutex; // guards `running`
  std::map<std::string, std::shared_ptr<AgentTurn>> running; // keyed by tab id

  std::mutex clear_mutex; // guards `clear_counts`; taken first where several are taken
  std::map<std::string, std::uint64_t> clear_counts;

  std::mutex live_mutex; // guards `live`
  std::map<std::string, LiveTranscript> live;

  std::mutex db_mutex; // guards `tab_databases`
  std::map<std::string, std::optional<std::string>> tab_databases;

  std::mutex runner_mutex; // guards `direct_runner`
  std::shared_ptr<DirectRunnerSlot> direct_runner;
};

} // namespace lanternix::core
