#include "core/agent/conversations.hpp"

#include "core/agent/chat_folder.hpp"
#include "core/core.hpp"
#include "core/mcp/tokens.hpp"
#include "core/store/records.hpp"

#include "base/async/blocking.hpp"

#include <boost/asio/post.hpp>

namespace lanternix::core {

namespace json = boost::json;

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
  core.agent.running.erase(found);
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
  ++core->agent.clear_counts[tab_id];
  stop_agent_turn(*core, tab_id);
  {
    std::lock_guard lock(core->agent.live_mutex);
    core->agent.live.erase(tab_id);
  }
  withdraw_tab_tokens(*core, tab_id);
  // Killing and reaping the child and removing files may take a while: nobody waits for it.
  boost::asio::post(base::blocking_pool(), [core, tab_id] { close_tab_session(*core, tab_id); });
  auto deleted = core->store.execute("DELETE FROM chats WHERE tab_id = ?", tab_id);
  if (!deleted) {
    return std::unexpected(deleted.error());
  }
  return {};
}

} // namespace lanternix::core
