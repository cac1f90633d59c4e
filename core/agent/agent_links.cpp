#include "core/agent/agent_links.hpp"

#include "core/agent/chat_folder.hpp"
#include "core/agent/conversations.hpp"
#include "core/core.hpp"
#include "core/mcp/tokens.hpp"

namespace lanternix::core {

void attach_agent_links(WorkspaceLinks& links) {
  // The removed workspace's conversations go with it: a turn that is still running writes
  // nothing back, and its child goes when the turn sees the stop.
  links.stop_agent_turn.set(
      [](Core& core, std::string_view tab) { abandon_agent_turn(core, std::string(tab)); });
  links.delete_tab_folder.set([](Core& core, std::string_view tab) {
    if (auto folder = chat_folder(core.data_dir, tab)) {
      std::error_code ignored;
      std::filesystem::remove_all(*folder, ignored);
    }
  });
  links.drop_agent_tokens.set([](Core& core, const RemovedWorkspace& removed) {
    for (const auto& tab : removed.tab_ids) {
      agent::close_cli_session(core.sessions, tab);
      withdraw_tab_tokens(core, tab);
    }
  });
}

} // namespace lanternix::core
