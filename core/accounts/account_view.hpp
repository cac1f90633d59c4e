// What the user interface and the agent see of a Claude Code login: its `ClaudeAccount` record
// with the sign-in state last checked, the team's e-mail domain rule and the warnings; the
// account screen's list ("accounts.list"); and which login of a workspace runs the agent.
//
// Nothing is cached here: every call reads the kv rows, the registry, the held Claude Code status
// and the session's team list afresh, and a missing or malformed piece reads as null, false or an
// empty list. The only error raised is "claude_domain".
#pragma once

#include "core/accounts/scopes.hpp"
#include "core/dispatch.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>

namespace lanternix::core {

struct ClaudeLaunch {
  std::string program;
  std::optional<std::string> config_dir; // none: the usual login
};

// The last checked state: the held status for the usual login, the folder's "claude_login:{}"
// for the others, {"loggedIn": false} when nothing was stored.
boost::json::object cached_account_status(Core& core, const AccountEntry& entry);
bool claude_logged_in(Core& core, const AccountEntry& entry);

boost::json::object claude_account_json(Core& core, const AgentScope& scope,
                                        const AccountEntry& entry);

// The entry in force: the choice's account, else the stored choice's, else the first signed-in
// entry, else the first entry. `choice` may be an empty object.
std::pair<AgentScope, AccountEntry> resolve_claude_account(Core& core, const Workspace& workspace,
                                                           const boost::json::value& choice);

// None while Claude Code is not known to be installed. Prepares the login's folder.
std::optional<ClaudeLaunch> claude_launch_config(Core& core, const AccountEntry& entry);

// "claude_domain" when the login's e-mail is outside the team's expected domains.
Rpc<void> claude_account_for_chat(Core& core, const AgentScope& scope, const AccountEntry& entry);

// "accounts.list".
boost::json::object list_claude_accounts(Core& core, const RequestScope& request);

// The managed-settings warnings of Claude Code's file for the whole computer (a path for tests).
std::vector<std::string> managed_settings_warnings(const std::string& path);

} // namespace lanternix::core
