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
#include "base/async/watch.hpp"

#include <boost/json/array.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace lanternix::core {

// Becomes true once the work it stands for has ended.
using WorkEnded = base::WatchCell<bool>;

// Marks the end of a piece of work when it goes, so that work which ends early (a refused send,
// a task dropped unrun) still says so. Moves, never copies.
class EndMark {
public:
  EndMark() = default;
  EndMark(EndMark&& other) noexcept : ended_(std::exchange(other.ended_, std::nullopt)) {}
  EndMark& operator=(EndMark&&) = delete;
  ~EndMark() {
    if (ended_) {
      ended_->set(true);
    }
  }
  WorkEnded ended() const { return *ended_; }

private:
  std::optional<WorkEnded> ended_{WorkEnded{false}};
};

// A running turn: its stop signal and the assistant message it fills, which tells a stopped
// turn still finishing apart from the next turn of the same tab. Its end is marked when the
// last reference goes: the send that registered it and the turn task are both done.
struct AgentTurn {
  agent::CancelToken cancel;
  std::string message_id;
  EndMark end;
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
  std::mutex mutex;                                          // guards `running` and `settling`
  std::map<std::string, std::shared_ptr<AgentTurn>> running; // keyed by tab id
  // Work on a tab's conversation that outlives the request that started it (a stopped turn still
  // finishing, the removal of an erased conversation's child and folder), keyed by tab id: the
  // tab's next turn waits for it before it reads the conversation.
  std::multimap<std::string, WorkEnded> settling;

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
