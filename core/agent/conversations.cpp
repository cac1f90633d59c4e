#include "core/agent/conversations.hpp"

#include "base/async/blocking.hpp"
#include "core/agent/chat_folder.hpp"
#include "core/core.hpp"
#include "core/mcp/tokens.hpp"
#include "core/store/records.hpp"

#include <vector>

namespace lanternix::core {

namespace json = boost::json;

namespace {

bool has_ended(bool ended) {
  return ended;
}

// Notes work on the tab for its next turn to wait for; the caller holds the turns' lock. Work
// that has ended is forgotten on the way.
void note_settling(AgentState& agent, const std::string& tab_id, WorkEnded ended) {
  auto [first, last] = agent.settling.equal_range(tab_id);
  while (first != last) {
    first = first->second.get().value ? agent.settling.erase(first) : std::next(first);
  }
  agent.settling.emplace(tab_id, std::move(ended));
}

// The erase's first steps; the caller holds the erase counts' lock.
void abandon_locked(Core& core, const std::string& tab_id) {
  ++core.agent.clear_counts[tab_id];
  stop_agent_turn(core, tab_id);
  std::lock_guard lock(core.agent.live_mutex);
  core.agent.live.erase(tab_id);
}

} // namespace

json::array chat_history(Core& core, const std::string& tab_id) {
  auto loaded = load_chat(core.store, tab_id);
  return loaded ? std::move(loaded->messages) : json::array();
}

void stop_agent_turn(Core& core, const std::string& tab_id) {
  std::lock_guard lock(core.agent.mutex);
  auto found = core.agent.running.find(tab_id);
  if (found == core.agent.running.end()) {
    return;
  }
  found->second->cancel.cancel();
  note_settling(core.agent, tab_id, found->second->end.ended());
  core.agent.running.erase(found);
}

void abandon_agent_turn(Core& core, const std::string& tab_id) {
  std::lock_guard counts(core.agent.clear_mutex);
  abandon_locked(core, tab_id);
}

void stop_all_agent_turns(Core& core) {
  std::lock_guard lock(core.agent.mutex);
  for (const auto& [tab_id, turn] : core.agent.running) {
    turn->cancel.cancel();
  }
  core.agent.running.clear();
}

void close_tab_session(Core& core, const std::string& tab_id) {
  agent::close_cli_session(core.sessions, tab_id);
  if (auto folder = chat_folder(core.data_dir, tab_id)) {
    std::error_code ignored;
    std::filesystem::remove_all(*folder, ignored);
  }
}

Rpc<void> clear_chat(const std::shared_ptr<Core>& core, const std::string& tab_id) {
  std::lock_guard counts(core->agent.clear_mutex);
  abandon_locked(*core, tab_id);
  withdraw_tab_tokens(*core, tab_id);
  // Killing and reaping the child and removing files may take a while: nobody waits for it but
  // the tab's next turn.
  EndMark closed;
  {
    std::lock_guard lock(core->agent.mutex);
    note_settling(core->agent, tab_id, closed.ended());
  }
  base::post_blocking(
      [core, tab_id, closed = std::move(closed)] { close_tab_session(*core, tab_id); });
  auto deleted = core->store.execute("DELETE FROM chats WHERE tab_id = ?", tab_id);
  if (!deleted) {
    return std::unexpected(deleted.error());
  }
  return {};
}

boost::asio::awaitable<void> settle_tab(Core& core, const std::string& tab_id) {
  std::vector<WorkEnded> pending;
  {
    std::lock_guard lock(core.agent.mutex);
    auto [first, last] = core.agent.settling.equal_range(tab_id);
    for (; first != last; ++first) {
      pending.push_back(first->second);
    }
  }
  for (const WorkEnded& ended : pending) {
    (void)co_await ended.wait_until(has_ended);
  }
}

} // namespace lanternix::core
