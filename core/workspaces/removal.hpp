// Removing a workspace from this computer: its store rows, its per-workspace settings, the
// conversations and folders of its tabs, and (through the links other subsystems attach) its
// agent turns and tokens, pooled connections, SSH tunnels and waiting MCP consents, then its
// in-memory record. The callers choose what the affected screens show next and emit the events.
//
// Also here: the account scope of a workspace under which agent accounts and the agent choice
// are stored.
#pragma once

#include "core/rpc_error.hpp"
#include "core/workspaces/workspace.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// Runs every step to its end, whatever fails on the way; the first store failure is the result,
// so a caller never takes a half-removed workspace for a removed one.
Rpc<void> remove_workspace(Core& core, std::string_view id);

struct AgentScope {
  enum class Kind { personal, team, workspace };
  Kind kind = Kind::personal;
  std::string id;   // team id, or workspace id for `workspace`
  std::string name; // display name (team and workspace scopes)
  std::string workspace_id;
  std::optional<std::string> slug;
};

// Personal for a Personal workspace; Team for a team workspace linked to a team; Workspace
// otherwise. The team's name and slug come from the cloud session's teams when it knows them.
AgentScope agent_scope_of(Core& core, const Workspace& workspace);

// "personal", "team:{team id}" or "ws:{workspace id}".
std::string scope_key(const AgentScope& scope);

} // namespace lanternix::core
