// Which workspaces the user sees and which one is current: "ws.list" reconciles the local team
// workspace rows with the cloud's list of the account's workspaces (a placeholder row, version
// -1, for each one this computer has not pulled yet) and lists the Personal workspaces and the
// team workspaces; "ws.rename" renames the current workspace (at the cloud first for a team);
// "sync.now" pulls the current team workspace at once; "account.refresh" forgets the cached
// cloud session and lists again.
//
// The cloud never makes "ws.list" fail: without an answer the local rows are listed as they are.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

namespace lanternix::core {

struct Core;

boost::asio::awaitable<RpcResult> ws_list(std::shared_ptr<Core> core, RequestScope scope);
boost::asio::awaitable<RpcResult> ws_rename(std::shared_ptr<Core> core, RequestScope scope,
                                            std::string name);
// {at, changed}
boost::asio::awaitable<RpcResult> sync_now(std::shared_ptr<Core> core, RequestScope scope);
boost::asio::awaitable<RpcResult> account_refresh(std::shared_ptr<Core> core, RequestScope scope);

} // namespace lanternix::core
