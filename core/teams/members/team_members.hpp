// Who belongs to a team workspace and what the team allows: the member list the cloud keeps, the
// roles of the workspace record, deleting a role, the team settings and leaving. Every change is one
// request to the cloud followed by a full pull; a refused change stores nothing here.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "core/store/signed.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>

namespace lanternix::core {

struct Core;

// The cloud's members as entries {id, userId, email, name, roleId, status, pairingCode, devices,
// devicesToConfirm, lastSeenAt, isMe}; empty in a Personal workspace. `devicesToConfirm` counts
// the member's listed devices that get no keys here until they are confirmed again.
boost::asio::awaitable<RpcResult> team_members(std::shared_ptr<Core> core, RequestScope scope);
// {id, name, builtin, export, access per environment}: built-in roles first, then by name.
RpcResult team_roles(Core& core, const RequestScope& scope);
// Moves the member to the role in this computer's trusted role policy, when there is one, and
// answers the policy as it was so a caller whose cloud write fails can store it back.
std::optional<Trusted> confirm_member_role(Core& core, std::string_view workspace_id,
                                           std::string_view member_id, std::string_view role_id);
// PATCH of the member's role: the cloud's reply.
boost::asio::awaitable<RpcResult> team_set_role(std::shared_ptr<Core> core, RequestScope scope,
                                                std::string member_id, std::string role_id);
// Creates or changes a role ({name, id?, access?, export?}): its entry as "team.roles" lists it
// after the pull, or null.
boost::asio::awaitable<RpcResult> team_role_save(std::shared_ptr<Core> core, RequestScope scope,
                                                 boost::json::value role);
boost::asio::awaitable<RpcResult> team_role_delete(std::shared_ptr<Core> core, RequestScope scope,
                                                   std::string role_id);
boost::asio::awaitable<RpcResult> team_settings_save(std::shared_ptr<Core> core,
                                                     RequestScope scope,
                                                     boost::json::value settings);

// Leaves the workspace (the current one when none is named): the cloud drops the membership,
// then this computer removes its copy. {} or the cloud's error, with nothing changed here.
boost::asio::awaitable<RpcResult> team_leave(std::shared_ptr<Core> core, RequestScope scope,
                                             std::optional<std::string> workspace_id);

} // namespace lanternix::core
