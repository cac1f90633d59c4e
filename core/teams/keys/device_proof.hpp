// Which listed devices this computer takes to be a member's own, on proofs a member cannot make
// for someone else. The cloud's member list only says where a device is listed; it is the
// member's device here when:
// - it is this computer, under my own member;
// - its key is one this computer confirmed by a pairing code (kv "verified:{}", "pinned:{}") and
//   that key is bound to this member (kv "keymember:{ws}": the member it was confirmed for; for
//   keys confirmed before the binding existed, the member this computer's own record of grants
//   puts that key under, or for an approver's key the one member the list first showed it under);
// - it carries an attestation at the newest team epoch held here, signed with the device key of
//   a device proved for an Admin (by the role policy checked here) or for the same member. An
//   attestation at or below the team epoch of a removal whose keys have not turned counts for
//   nothing. A tag under the team key alone proves nothing: every member holds that key.
// A member removed here, and every key of its devices, is never proved.
#pragma once

#include "core/workspaces/workspace.hpp"
#include "seal/keys.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// The 32 bytes of a device key published as standard Base64; none for any other text.
std::optional<seal::PublicKey> device_public_key(std::string_view text);

// The attestation signature this computer makes for a member's device at a team epoch; none
// when the public key text is not 32 bytes of Base64.
std::optional<std::string> device_attestation_signature(Core& core, std::string_view workspace_id,
                                                        std::string_view member_id,
                                                        std::string_view device_id,
                                                        std::string_view public_key,
                                                        std::int64_t epoch);

// The device's attestation under the member is signed by the device key `signer`, at whatever
// epoch it names: who vouched for the device, not whether that still counts at this epoch.
bool attestation_signed_by(std::string_view workspace_id, std::string_view member_id,
                           const DeviceRec& device, std::string_view signer);

// Binds a device key confirmed by a pairing code to the member it was confirmed for.
void bind_key_member(Core& core, std::string_view workspace_id, std::string_view public_key,
                     std::string_view member_id);

// Whether the removal's attestation floor holds. Only the team-key rotation that ends a removal
// lifts it: its Admin attests anew, at the new epoch, each device still proved without it.
enum class RemovalFloor { applies, lifted };

// Proofs over one workspace record; the store is read once, when it is made.
class DeviceProofs {
public:
  DeviceProofs(Core& core, const Workspace& workspace, RemovalFloor floor = RemovalFloor::applies);

  // The device listed under the member is the member's own.
  bool proved(std::string_view member_id, const DeviceRec& device);
  // The device key is one of the active member's proved devices (this computer's own key is my
  // member's).
  bool key_proved_for(std::string_view member_id, std::string_view public_key);
  // The device's signed attestation checks (whoever else proves it).
  bool attestation_checks(std::string_view member_id, const DeviceRec& device);
  // The member is of the built-in Admin role by the policy checked here.
  bool admin(std::string_view member_id) const;
  // A role policy was ever checked here.
  bool policy_checked() const { return policy_checked_; }
  // The key is one this computer confirmed in a pairing or pinned as an approver's.
  bool confirmed(std::string_view public_key) const {
    return confirmed_.contains(std::string(public_key));
  }
  // The key is an approver's whose code this person compared.
  bool pinned(std::string_view public_key) const {
    return pinned_.contains(std::string(public_key));
  }
  // The device's key was confirmed here before keys were bound to members and nothing here says
  // whose it is: it counts for no one until an Admin confirms the device again.
  bool awaits_confirmation(const DeviceRec& device) const;

private:
  bool confirmed_for(std::string_view member_id, const DeviceRec& device);
  std::optional<std::string> unbound_key_member(const DeviceRec& device) const;
  bool signer_proved(std::string_view member_id, const std::string& signer_key);

  Core& core_;
  const Workspace& workspace_;
  std::string own_key_;
  std::set<std::string> removed_members_;
  std::set<std::string> removed_keys_;
  std::set<std::string> confirmed_;
  std::set<std::string> pinned_;
  std::map<std::pair<std::string, std::string>, std::set<std::string>> recorded_device_members_;
  std::map<std::string, std::string> key_members_;
  std::set<std::string> admins_;
  bool policy_checked_ = false;
  std::optional<std::int64_t> newest_team_;
  std::optional<std::int64_t> floor_;
  // (member id, key) being proved, so that a ring of attestations proves nothing.
  std::set<std::pair<std::string, std::string>> in_progress_;
};

} // namespace lanternix::core
