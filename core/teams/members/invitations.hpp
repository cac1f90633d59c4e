// The joining computer's half of invitations and device pairings: "team.invites" lists the
// invitations addressed to the signed-in account and the device pairings waiting for this
// computer (sending this computer's nonce for a device pairing once), "team.acceptInvite"
// accepts one with a fresh nonce and leaves a watch that reports it until the pairing ends, and
// "team.confirmJoin" takes the keys of an invitation or device pairing once its person says the
// other side accepted the code. "team.askConfirmation" starts a device pairing on a computer that
// already holds the team key, for an Admin to tie its key to this member. Until then an invitation
// accepted here is listed as "pairing" (kv "invjoin:{}" names it for its workspace) and its
// inviter's key counts for nothing here.
//
// The 4-digit code shows only once the approver's revealed nonce hashes to the commitment it
// made before seeing ours; a nonce that does not shows "----".
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// How long acceptance waits between its listings (700 ms) and the watch between its own (5 s),
// and how many rounds the watch makes (360); tests shorten them.
struct InviteTimings {
  std::atomic<std::int64_t> quick_wait_ms{700};
  std::atomic<std::int64_t> watch_every_ms{5000};
  std::atomic<int> watch_rounds{360};
};
InviteTimings& invite_timings();

// Null, "----" or four digits: the code this computer shows for a record {approverPublicKey,
// commitment, deviceNonce} once the approver revealed its nonce.
boost::json::value invitee_pairing_code(Core& core, const std::optional<boost::json::value>& record,
                                        std::string_view id, std::string_view revealed_nonce);

boost::asio::awaitable<RpcResult> team_invites(std::shared_ptr<Core> core, RequestScope scope);
boost::asio::awaitable<RpcResult> team_accept_invite(std::shared_ptr<Core> core, RequestScope scope,
                                                     std::string invite_id);
// "team.askConfirmation", on a member's computer that holds the team key: asks the cloud for a
// pairing of this device that an Admin confirms by the code it shows, which ties its key to this
// member on the Admin's computer; {"pairingId"}. Its code then shows among "team.invites", and
// the person's word on it ("team.confirmJoin") takes nothing.
boost::asio::awaitable<RpcResult> team_ask_confirmation(std::shared_ptr<Core> core,
                                                        RequestScope scope);
// "team.confirmJoin", on the joining computer once its person saw the other side accept the
// code: the approver of the invitation this person accepted or of the pairing this computer asked
// for becomes a key it takes grants from, and a pull brings the team keys; {"joined": true}, or
// "pairing_unconfirmed" (and no pin) when no team key came.
boost::asio::awaitable<RpcResult> team_confirm_join(std::shared_ptr<Core> core, RequestScope scope,
                                                    std::string workspace_id,
                                                    std::string pairing_id);

} // namespace lanternix::core
