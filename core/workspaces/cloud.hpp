// The workspace layer's side of the cloud: one call of the workspace API through the cloud link,
// the one team pull after a "conflict", and the version a change is stored under.
//
// While the cloud client is not attached (links.hpp), every call answers "unavailable", so a
// team change stops before anything is stored locally; Personal workspaces never call it.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "core/workspaces/links.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>

namespace lanternix::core {

struct Core;

// "unavailable" ("这个版本还不能连接团队云端" / "Team workspaces need the cloud, which this
// version cannot reach yet").
RpcError cloud_unavailable();

// Whether the cloud client is attached.
bool cloud_attached(Core& core);

// A copy of the cached cloud token's "teams" claim, entries whole (their names, slugs and
// "claudeDomains" too); empty without a token or a readable claim.
boost::json::array jwt_teams(Core& core);

// The cloud's JSON reply, or its error.
boost::asio::awaitable<RpcResult> cloud_call_json(std::shared_ptr<Core> core, RequestScope scope,
                                                  CloudRequest request);

// Gives the result back unchanged, after one team pull of the scope's workspace when it is the
// error "conflict" (the pull's own outcome is dropped).
boost::asio::awaitable<RpcResult> pull_after_conflict(std::shared_ptr<Core> core,
                                                      RequestScope scope, RpcResult result);

// `cloud_call_json`, then `pull_after_conflict` on its result: how every team change reaches
// the cloud.
boost::asio::awaitable<RpcResult> cloud_change(std::shared_ptr<Core> core, RequestScope scope,
                                               CloudRequest request);

// One team pull, waited for, its outcome dropped.
boost::asio::awaitable<void> team_sync_quietly(std::shared_ptr<Core> core, RequestScope scope);

// The reply's "version" when it is an integer that fits 64 signed bits, else `base` + 1.
std::int64_t version_after(const boost::json::value& reply, std::int64_t base);

} // namespace lanternix::core
