// The approving computer's half of pairing a new device with a team workspace: commit to a
// secret nonce, bind the joining device's public key and nonce the first time they show, reveal
// the nonce once, compare the 4-digit code the person types with our own, and only on a match
// seal the workspace keys to the bound key.
//
// Only the computer that committed holds the nonce (table `pairing_nonces`), so only it can
// produce the code. A pairing whose key or nonce changes after binding never yields a code here.
// The same steps serve an invited member's first device ("team.invite" commits,
// "team.confirmPairing" confirms) and a member's new computer ("team.devicePairings",
// "team.confirmDevice").
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace lanternix::core {

struct Core;

struct ApproverCode {
  std::string code;      // four digits
  std::string bound_key; // the joining device's public key as bound
};

// The code of a pairing record this computer committed to, revealing our nonce first when the
// record does not say it was; none whenever anything is missing, changed or fails.
boost::asio::awaitable<std::optional<ApproverCode>>
approver_pairing_code(std::shared_ptr<Core> core, RequestScope scope, std::string workspace_id,
                      boost::json::value record);

// Keeps the nonce of a pairing this computer committed to (INSERT OR REPLACE).
Rpc<void> keep_pairing_nonce(Core& core, std::string_view pairing_id, std::string_view workspace_id,
                             std::span<const unsigned char, 32> nonce);
// Drops the nonce row and the binding of a pairing; failures are ignored.
void forget_pairing_nonce(Core& core, std::string_view pairing_id);

// The grants of the connection and tunnel keys this computer holds, for another device of my own.
Rpc<boost::json::array> own_device_object_grants(Core& core, std::string_view workspace_id,
                                                 std::string_view device_id,
                                                 std::string_view device_public_key);

// "team.devicePairings": {id, memberEmail, deviceLabel, expiresAt, codeReady, memberRole,
// memberAdmin, isMe} of the device pairings this computer may approve, committing to the ones
// nobody has taken yet. Whose keys the device would get (e-mail, role, Admin, me) is the member
// the record's id names as this computer holds them; a record whose own e-mail is someone
// else's is never code-ready.
boost::asio::awaitable<RpcResult> team_device_pairings(std::shared_ptr<Core> core,
                                                       RequestScope scope);
// "team.confirmDevice": the typed code against ours; on a match the keys go to the device.
// A record naming someone other than its member is refused first ("pairing_member_mismatch").
boost::asio::awaitable<RpcResult> team_confirm_device(std::shared_ptr<Core> core,
                                                      RequestScope scope, std::string pairing_id,
                                                      std::string code);
// "team.confirmPairing": the same for an invited member's first device.
boost::asio::awaitable<RpcResult> team_confirm_pairing(std::shared_ptr<Core> core,
                                                       RequestScope scope, std::string member_id,
                                                       std::string code);

// "team.invite": the invitation with our commitment; the nonce is kept for the reveal.
boost::asio::awaitable<RpcResult> team_invite(std::shared_ptr<Core> core, RequestScope scope,
                                              std::string email, std::string role_id);

} // namespace lanternix::core
