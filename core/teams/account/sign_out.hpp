// "account.signOutPlan" and "account.signOut": ending the vendor account's presence here.
//
// The plan lists the account's team workspaces held on this computer (pulled at least once),
// each with whether this computer holds the team's only Admin device. Signing out with
// removeDevice asks the cloud to forget this device and deletes those workspaces and the
// account's device identity here, whether or not the cloud answered; without it they stay for
// the account's next sign-in. Then the site is told, the account is deleted, the session's
// connections, tunnels and agent programs stop, and every screen returns to "personal".
#pragma once

#include "core/rpc_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>

namespace lanternix::core {

struct Core;

// {"teams": [{id, name, soleAdmin}]}, or the store's error.
RpcResult account_sign_out_plan(Core& core);

// The account summary after the sign-out, with "deviceRevoked" when the removal was tried.
boost::asio::awaitable<RpcResult> account_sign_out(std::shared_ptr<Core> core, bool remove_device);

} // namespace lanternix::core
