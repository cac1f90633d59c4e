// What the agent drops when a workspace leaves this computer: the running turns of the
// workspace's tabs (stopped, writing nothing back), the tabs' folders, their kept Claude Code
// children and the session tokens issued to them.
#pragma once

namespace lanternix::core {

struct WorkspaceLinks;

void attach_agent_links(WorkspaceLinks& links);

} // namespace lanternix::core
