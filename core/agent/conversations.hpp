// Reading, stopping and erasing a tab's conversation: its stored messages, its running turn, its
// live transcript and session tokens, its kept Claude Code child and its folder.
//
// An erase raises the tab's erase count under the count lock and holds it throughout, so a turn
// that outlives the erase finds another count at its end and writes nothing back: an erased
// conversation stays erased. What a stop or an erase leaves running (the stopped turn's end, the
// removal of the child and folder) is noted for the tab, and the tab's next turn waits for it
// before it reads the conversation: its message comes after the stopped answer, and its folder
// is not removed under it.
#pragma once

#include "core/agent/agent_state.hpp"
#include "core/rpc_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <memory>
#include <string>

namespace lanternix::core {

struct Core;

// The stored messages in order; [] for a tab without a row or an unreadable one.
boost::json::array chat_history(Core& core, const std::string& tab_id);

// Removes the tab's running turn and fires its stop signal; nothing when none runs.
void stop_agent_turn(Core& core, const std::string& tab_id);
// The same for every tab: the core's end.
void stop_all_agent_turns(Core& core);

// Stops the tab's turn so that it writes nothing back, for a conversation that is going away:
// raises the erase count, stops the turn and drops its live transcript.
void abandon_agent_turn(Core& core, const std::string& tab_id);

// Stops the turn, drops the live transcript and the tab's session tokens, starts the close of its
// child and folder in the background, and deletes the row ("internal" "local store: {}").
Rpc<void> clear_chat(const std::shared_ptr<Core>& core, const std::string& tab_id);

// Ends the tab's kept child (killed and reaped) and removes the conversation folder.
void close_tab_session(Core& core, const std::string& tab_id);

// Completes once the work a stop or an erase left running on the tab has ended.
boost::asio::awaitable<void> settle_tab(Core& core, const std::string& tab_id);

} // namespace lanternix::core
