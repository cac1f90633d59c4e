// The cloud session: the account token exchanged for a short-lived cloud token at the site (the
// ticket), cached until a minute before it expires, and the teams its payload names.
//
// `refresh_session` is single-flight under the session's refresh lock. A refresh whose teams
// claim differs from the last one (the first after start always does) tells the interface
// ("account", then "workspaces" {"teams": true}) and starts one re-check of the team workspaces
// whose team left the claim. A ticket answered 401 means the account is no longer accepted: the
// stored account is deleted and the user is signed out here too. Every other failure leaves the
// cached token and the teams as they were.
//
// Also here: the one authorised call of the workspace API, attached to the workspace layer's
// cloud link, and "account.freshen", which refreshes at most once per 15 s window and serves
// the calls inside a window with one refresh at its end.
#pragma once

#include "cloud/errors.hpp"
#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "core/teams/cloud_session.hpp"
#include "core/workspaces/links.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>

namespace lanternix::core {

struct Core;

// The cloud library's error as the core's.
RpcError to_rpc(cloud::CloudError error);

// ---- the cached token ----

// The cached token while it is valid for more than 60 s more; the cache itself is not changed.
std::optional<std::string> cached_cloud_token(Core& core);
void drop_cached_token(Core& core);

// ---- refreshing ----

// A usable cloud token. Without a stamp a valid cached token is reused; with one, only when a
// successful refresh began at or after the stamp.
boost::asio::awaitable<Rpc<std::string>> refresh_session(std::shared_ptr<Core> core,
                                                         std::optional<SessionInstant> stamp);
// A fresh ticket unless one began after now.
boost::asio::awaitable<Rpc<std::string>> refresh_session_timed(std::shared_ptr<Core> core);
// The cached token, else a refresh.
boost::asio::awaitable<Rpc<std::string>> cloud_token(std::shared_ptr<Core> core);

// The claim's entries with a non-empty text id, as {id, name, role} (null for a missing value),
// sorted by id; the empty list for anything but an array.
boost::json::array parse_teams_claim(const boost::json::value& claim);
// The "id" text of an object.
std::optional<std::string> json_get_id(const boost::json::value& value);

// One pass over the account's team workspaces: each whose team is not in the claim is pulled,
// one after another; outcomes are dropped.
boost::asio::awaitable<void> team_claim_recheck(std::shared_ptr<Core> core);

// ---- the workspace API ----

// The reply body of a 2xx answer (null when not JSON), else the mapped error; a 401 drops the
// cached token so the next call fetches a new ticket. The workspace layer reaches it through its
// `cloud_call_json` once `attach_cloud_links` has run.
boost::asio::awaitable<RpcResult> workspace_api_call(std::shared_ptr<Core> core, RequestScope scope,
                                                  CloudRequest request);

// Attaches `workspace_api_call` and the team pull to the workspace layer.
void attach_cloud_links(WorkspaceLinks& links);

// ---- "account.freshen" ----

// {"fetched": false, "signedIn": false}, {"fetched": false, "inMs": N} inside the window (one
// scheduler then serves it at the window's end), or {"fetched": true} after a refresh now.
boost::asio::awaitable<RpcResult> account_freshen(std::shared_ptr<Core> core);

} // namespace lanternix::core
