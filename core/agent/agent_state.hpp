// core/agent/: the agent beside each query editor as the core sees it: its sessions and turns in
// `Core` and the tab folders of uploads and outputs. The agent library below the core runs the
// children; this folder holds the request handlers and state that hand it what it needs.
//
// The agent's records in `Core`: the agent sessions with their last use (swept when idle) and the
// running agent turn of each tab with its cancel token. Both are empty at boot.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace lanternix::core {

class AgentSession; // a resumable conversation with the agent
struct AgentTurn;   // a running turn with its cancel token

struct AgentSessionEntry {
  std::shared_ptr<AgentSession> session;
  std::chrono::steady_clock::time_point last_used;
};

struct AgentSessions {
  std::mutex mutex;
  std::map<std::string, AgentSessionEntry> by_key;
};

struct AgentState {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<AgentTurn>> running; // keyed by tab id
};

} // namespace lanternix::core
