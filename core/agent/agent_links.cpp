#include "core/agent/agent_links.hpp"

#include "core/core.hpp"
#include "core/mcp/tokens.hpp"

namespace lanternix::core {

void attach_agent_links(WorkspaceLinks& links) {
  links.drop_agent_tokens.set([](Core& core, const RemovedWorkspace& removed) {
    for (const auto& tab : removed.tab_ids) {
      agent::close_cli_session(core.sessions, tab);
      withdraw_tab_tokens(core, tab);
    }
  });
}

} // namespace lanternix::core
