// The Claude Code logins each account scope offers, and finding one by its id.
//
// The Personal scope offers the usual login (Claude Code's own ~/.claude) and the personal logins
// of the registry; a cloud team its first login and the team's logins of the registry; a team
// workspace without a cloud team its first login and the logins kept in its kv link
// "claude_ws_accounts:{id}". Lists are built afresh on every call and never fail: an unusable
// registry or store only shortens them. Also here: preparing a login's folder on disk.
#pragma once

#include "core/rpc_error.hpp"
#include "core/workspaces/removal.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanternix::core {

struct Core;
struct UsedNames;

struct AccountEntry {
  enum class Kind { usual, first, added };
  std::string id; // "claude", "team:{id}", "ws:{id}" or "acct:{id}"
  std::string label;
  std::optional<std::string> config_dir; // none for the usual login
  Kind kind = Kind::added;
};

inline constexpr std::string_view usual_account_id = "claude";
inline constexpr std::string_view added_id_prefix = "acct:";

// ---- kv keys ----

// "claude_login:{folder}": the cached sign-in state of a login folder.
std::string claude_login_key(std::string_view folder);
// "claude_ws_accounts:{workspace id}": the added logins of a Workspace scope.
std::string workspace_accounts_key(std::string_view workspace_id);
// "agent_choice:{scope key}": the model choice of a scope.
std::string agent_choice_key(const AgentScope& scope);

// ---- scopes and their logins ----

// "Personal"/"个人", the team's name or the workspace's name.
std::string scope_display_name(const AgentScope& scope);

// The ids and folders of every "claude_ws_dir:" and "claude_ws_accounts:" link on this computer.
UsedNames linked_accounts_scan(Core& core);

// The first folder of a Workspace scope, assigned and recorded on first use; none without HOME.
std::optional<std::string> workspace_first_folder(Core& core, std::string_view workspace_id,
                                                  std::string_view workspace_name);

std::vector<AccountEntry> scope_accounts(Core& core, const AgentScope& scope);

// Personal first, then the scope of every team workspace of the signed-in account.
std::vector<AgentScope> user_scopes(Core& core);

// The workspace when it is stored here and belongs to the signed-in account; else not_found.
Rpc<Workspace> own_workspace(Core& core, std::string_view workspace_id);

Rpc<std::pair<AgentScope, AccountEntry>> find_claude_account(Core& core, std::string_view id);

// ---- login folders ----

// Creates a missing folder and links the usual login's shared items into it; never fails.
void prepare_account_folder(const std::string& folder);

// Links each of CLAUDE.md, skills, agents, commands and plugins that exists in the source and
// is missing in the folder; answers the names linked. Failures are skipped.
std::vector<std::string> link_shared_claude_items(const std::filesystem::path& folder,
                                                  const std::filesystem::path& source);

} // namespace lanternix::core
