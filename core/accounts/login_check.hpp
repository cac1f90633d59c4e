// Checking and ending the sign-in of one login folder: the probe of a folder stored as its
// cached state "claude_login:{folder}", the re-probe of every login folder after a status refresh,
// the program path that sign-in and sign-out run, and the sign-out of a folder.
//
// Probes and sign-outs run the Claude Code program on the blocking pool; the settings lock is
// held only to copy "claudePath".
#pragma once

#include "core/accounts/scopes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace lanternix::core {

// The probe of the folder with "checkedAt"; {"loggedIn": false, "checkedAt"} when the folder is
// not a directory (nothing runs then). Blocking.
boost::json::object folder_login_state(const std::optional<std::string>& configured,
                                       const std::string& folder);

// Probes every existing login folder of every scope, one after another, and stores each state;
// store failures are skipped. Blocking.
void reprobe_login_folders(Core& core, const std::optional<std::string>& configured);

// Stores the folder's fresh state; the usual login runs a whole status refresh instead.
boost::asio::awaitable<Rpc<void>> refresh_account_login(std::shared_ptr<Core> core,
                                                        AccountEntry entry);

// The held status's path, else a search from "claudePath"; "bad_request" when nothing is found.
boost::asio::awaitable<Rpc<std::string>> claude_program_path(std::shared_ptr<Core> core);

// How long a sign-out may take before its child is killed.
inline constexpr std::chrono::seconds logout_limit{20};

// Runs `claude auth logout` for an existing folder, its outcome ignored; fails only when no
// program is found.
boost::asio::awaitable<Rpc<void>> claude_logout(std::shared_ptr<Core> core, std::string folder);

} // namespace lanternix::core
