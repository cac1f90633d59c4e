// Removing a member from a team workspace (or withdrawing an invitation, which is a member that
// has not joined yet). The cloud drops the member first; then this computer pulls, replaces the
// team key the member's devices held (and, for an Admin, the master key with a new recovery
// code, also when the member could ever have held it), and runs the sharing housekeeping for the
// connections the member could use. A removal the cloud refuses changes nothing here. A removal
// whose new team key the cloud refuses is not done (core/workspaces/key_turn.hpp): it answers
// "removal_unfinished", and removing the member again picks up after the cloud's part.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

namespace lanternix::core {

struct Core;

// {"rotatedEnvs", "changePasswordsIn", "newRecoveryCode", "transferred", "deleted"}. With
// `cancel` the rotation notices go out as one "rekey" event instead.
boost::asio::awaitable<RpcResult> team_remove_member(std::shared_ptr<Core> core,
                                                     RequestScope scope, std::string member_id,
                                                     bool cancel);

} // namespace lanternix::core
