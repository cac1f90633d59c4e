// The team pull: brings this computer's copy of a team workspace in line with the cloud's sync
// document. An unforced pull first asks whether the version moved; a full pull stores the whole
// document (header row, environments, objects) in one transaction, so a failure leaves the copy
// as it was, then fetches the data keys granted to this device, asks the cloud to pair this
// device while it holds no team key, reloads the record and tells the interface.
//
// The cloud's "forbidden" or "not_found" for the sync means this account left the workspace: it
// is removed here and the screens that showed it move to the Personal workspace. "not_a_member"
// (the team on the site) never removes anything.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "core/workspaces/links.hpp"
#include "core/workspaces/workspace.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// Pulls the scope's workspace. True when a full document was applied; false when nothing was
// (not a team workspace, unchanged version, stale document).
boost::asio::awaitable<Rpc<bool>> team_sync(std::shared_ptr<Core> core, RequestScope scope,
                                            bool force);

// The pull a focus of the program's window starts: unforced, of the desktop's current workspace
// (a personal one asks the cloud nothing). Its outcome, a failure included, is dropped.
boost::asio::awaitable<void> pull_current_workspace(std::shared_ptr<Core> core);

// Stores a full sync document for the workspace, all or nothing.
Rpc<void> apply_sync_doc(Core& core, std::string_view workspace_id, const boost::json::value& doc);

// Brings teamId and teamName of the workspace in line with the cloud (the name from the cached
// token's teams claim); emits "workspace" when a loaded record changed.
void set_team_link(Core& core, std::string_view workspace_id, std::optional<std::string> team_id);

// Removes the workspace here, moves the screens that showed it to the Personal workspace and,
// when there were any, emits "workspace", "tree" and the warning toast.
void workspace_gone(Core& core, std::string_view workspace_id);

// The version of the stored workspaces row; none without a row.
Rpc<std::optional<std::int64_t>> stored_workspace_version(Core& core,
                                                          std::string_view workspace_id);

// Member id to "read" or "write"; every other value is dropped.
AccessMap shares_from_json(const boost::json::value& value);

// The keys granted to this device at the cloud, opened and stored: how many were new.
boost::asio::awaitable<Rpc<int>> fetch_key_grants(std::shared_ptr<Core> core, RequestScope scope,
                                                  std::string workspace_id);

// Asks the cloud for a pairing of this device, which an approver confirms by the code it shows,
// unless one it asked for still waits for its person's word; the pairing's id, none when none
// was asked or the cloud's answer names none.
boost::asio::awaitable<Rpc<std::optional<std::string>>>
ask_device_pairing(std::shared_ptr<Core> core, RequestScope scope, std::string workspace_id);

// Attaches the pull to the workspace layer's team-sync link (forced pulls).
void attach_team_sync(WorkspaceLinks& links);

} // namespace lanternix::core
