// The client of the vendor site's team service (paths under /api/ of the site base): requests
// signed with the signed-in account's own token, with the site's error table, and the cloud-team
// operations built on it — the teams page address, the Admin guard of the current workspace,
// who may manage a cloud team, creating one with a fresh team address, and checking that the
// caller manages the team a workspace goes into.
//
// The account token is read from the store at every request; the development stand-in account
// ("dev") counts as signed out, so nothing leaves the computer for it.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;
class MethodTable;

std::optional<std::string> cloud_account_token(Core& core);
bool cloud_signed_in(Core& core);

// The site's JSON answer of a 2xx reply (null when it is not JSON), else the site's error with
// {"site": true, "error": E}; "signed_out" before sending anything without an account.
boost::asio::awaitable<RpcResult> svteams_request(std::shared_ptr<Core> core, std::string method,
                                                  std::string path,
                                                  std::optional<boost::json::value> body);

// "{site}/account/teams?team={id}".
std::string cloud_account_teams_url(std::string_view team_id);

// Passes for an Admin of a team workspace; "forbidden" "Only Admins can do this" otherwise.
Rpc<void> require_team_admin(Core& core, const RequestScope& scope);

// True for the team roles "owner" and "admin" exactly.
bool cloud_team_can_manage(const boost::json::value& role);

// A fresh team address for the name: its ASCII letters and digits with single hyphens between
// the runs (22 characters at most, "team" when fewer than 2 remain), "-", 6 random hex digits.
std::string fresh_team_slug(std::string_view name);

// Creates the cloud team (a fresh address after "slug_taken"/"bad_slug", four attempts in all),
// then refreshes the cloud session; answers the new team (null when the answer has none).
boost::asio::awaitable<RpcResult> cloud_team_create(std::shared_ptr<Core> core, std::string name);

// The team's GET answer once the caller is found to be its owner or admin, after a session
// refresh.
boost::asio::awaitable<RpcResult> cloud_team_member_put(std::shared_ptr<Core> core,
                                                        std::string team_id);

// "sv.teams" and "team.link".
void add_cloud_team_methods(MethodTable& table);

} // namespace lanternix::core
