// One agent turn of one tab through Claude Code.
//
// `run_cli_turn` takes the tab's kept child when its launch fingerprint matches and it still
// runs, or launches a new one (resuming the stored Claude session); writes the user line; turns
// each output line into events for the sink while watching the cancel token; and ends the turn
// with exactly one `Done` or `Error`. A resumed session that no longer exists is started over
// once in a fresh session, its first failure unseen. A child is kept for the next turn only when
// its turn ended with a result line, uncancelled, with its output still open; every other ending
// kills and reaps it. `sweep_idle` ends the children nobody used for longer than the limit.
#pragma once

#include "agent/cancel.hpp"
#include "agent/event.hpp"
#include "agent/session.hpp"
#include "agent/turn_input.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::agent {

// The kept children by tab id. The lock is held only to move sessions in or out and, in the
// sweep, to end the ones it took; never while a turn talks to a child.
struct CliSessions {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<CliSession>> by_tab;
};

struct CliTurnOutcome {
  Usage usage;
  std::string text;
  std::optional<std::string> session_id;
  std::optional<std::string> stop_reason;
  std::optional<std::string> error; // the error emitted after the child ran (unclassified)
  bool cancelled = false;
};

using EventSink = std::function<void(const AgentEvent&)>;

// The user line written to the child: compact JSON and "\n".
std::string cli_user_line(const CliTurnInput& input, const std::optional<std::string>& session_id);

boost::asio::awaitable<CliTurnOutcome> run_cli_turn(CliSessions& sessions, std::string tab_id,
                                                    CliTurnInput input, CancelToken cancel,
                                                    EventSink sink);

// Ends every session idle for longer than `limit` at `now` (exactly the limit is kept) and
// answers their tab ids, in order.
std::vector<std::string> sweep_idle(CliSessions& sessions,
                                    std::chrono::steady_clock::time_point now,
                                    std::chrono::steady_clock::duration limit);

// Takes the tab's session out and ends it; nothing when it has none.
void close_cli_session(CliSessions& sessions, const std::string& tab_id);

} // namespace lanternix::agent
