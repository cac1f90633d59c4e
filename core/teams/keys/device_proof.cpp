/*
 * Decides whether a device listed under a member counts as that member's own, and makes and checks
 * the signatures this rests on. A DeviceProofs copies the workspace's records from the store when
 * it is made, and proved() then asks in a fixed order: this computer itself, the removal record,
 * the binding of a confirmed key, and last a signed attestation. An attestation's signer must
 * itself be proved, so the question recurses through attestation_checks and signer_proved back
 * into proved(). What the class writes back is a binding that confirmed_for works out from older
 * evidence.
 */
#include "core/teams/keys/device_proof.hpp"

#include "core/core.hpp"
#include "core/store/kv.hpp"
#include "core/store/secrets.hpp"
#include "core/teams/account/device_identity.hpp"
#include "core/teams/cloud_fields.hpp"
#include "core/teams/keys/key_trust.hpp"
#include "core/teams/policy/policy.hpp"
#include "core/workspaces/key_turn.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/spaces.hpp"
#include "seal/device_sign.hpp"
#include "seal/macs.hpp"

#include <algorithm>
#include <boost/json/object.hpp>

namespace lanternix::core {

namespace json = boost::json;

namespace {

std::string binding_key(std::string_view workspace_id) {
  return "keymember:" + std::string(workspace_id);
}

// Signing and checking both build their message here, so the two sides cover the same fields in
// the same form. None when the key text is not a device key or the epoch is negative.
std::optional<std::vector<unsigned char>> attested_message(std::string_view workspace_id,
                                                           std::string_view member_id,
                                                           std::string_view device_id,
                                                           std::string_view public_key,
                                                           std::int64_t epoch) {
  auto key = device_public_key(public_key);
  // The sign is tested before the cast below: an epoch of -1 would otherwise become
  // 18446744073709551615 and be signed as a real one.
  if (!key || epoch < 0) {
    return std::nullopt;
  }
  return seal::attest_message(workspace_id, member_id, device_id, *key,
                              static_cast<std::uint64_t>(epoch));
}

// Writes the map as the workspace's whole record, so callers pass the complete set of bindings and
// not just the new one.
void save_bindings(Core& core, std::string_view workspace_id,
                   const std::map<std::string, std::string>& bindings) {
  json::object doc;
  for (const auto& [key, member] : bindings) {
    doc[key] = member;
  }
  (void)kv_set_value(core.store, binding_key(workspace_id), doc);
}

// (device id, public key) to the members this computer's own record of whom it sealed keys to
// puts that key under (kv "sharedto:{ws}"). Entries of older versions name devices by id alone,
// which the cloud may list with another key, so they are no evidence; nor is the team-key
// baseline ("devices:{ws}"), which follows the cloud's lists at every bookkeeping.
std::map<std::pair<std::string, std::string>, std::set<std::string>>
recorded_device_members(Core& core, const std::string& workspace_id) {
  std::map<std::pair<std::string, std::string>, std::set<std::string>> recorded;
  if (auto memory = kv_value(core.store, "sharedto:" + workspace_id);
      memory && memory->is_object()) {
    for (const auto& [object_id, entry] : memory->get_object()) {
      const auto* devices = cloud_member(entry, "devices");
      const auto* keys = cloud_member(entry, "keys");
      if (devices == nullptr || !devices->is_object() || keys == nullptr || !keys->is_object()) {
        continue;
      }
      for (const auto& [device, member] : devices->get_object()) {
        const auto* key = keys->get_object().if_contains(device);
        if (member.is_string() && key != nullptr && key->is_string()) {
          // Members collect in a set: one device and key recorded under the same member for five
          // objects gives one entry, under two members gives two, and unbound_key_member takes two
          // as no answer.
          recorded[{std::string(device), std::string(key->get_string())}].emplace(
              member.get_string());
        }
      }
    }
  }
  return recorded;
}

} // namespace

std::optional<seal::PublicKey> device_public_key(std::string_view text) {
  auto bytes = base64_bytes(text);
  // The length must match exactly before the copy, which writes as many bytes as were decoded into
  // an array of fixed size.
  if (!bytes || bytes->size() != seal::key_size) {
    return std::nullopt;
  }
  seal::PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::optional<std::string> device_attestation_signature(Core& core, std::string_view workspace_id,
                                                        std::string_view member_id,
                                                        std::string_view device_id,
                                                        std::string_view public_key,
                                                        std::int64_t epoch) {
  auto message = attested_message(workspace_id, member_id, device_id, public_key, epoch);
  if (!message) {
    return std::nullopt;
  }
  return seal::device_signature(device_key_pair(core), *message);
}

bool attestation_signed_by(std::string_view workspace_id, std::string_view member_id,
                           const DeviceRec& device, std::string_view signer) {
  // All three attestation fields must be present, since they are read without a further check
  // below. The signer is compared as text, in the form in which the key is published.
  if (!device.attest_by || *device.attest_by != signer || !device.attest_sig ||
      !device.attest_epoch) {
    return false;
  }
  // The message is rebuilt from the member asked about and the device's present id and key, so a
  // signature made for another member, device id or key does not verify here.
  auto message =
      attested_message(workspace_id, member_id, device.id, device.public_key, *device.attest_epoch);
  auto key = device_public_key(signer);
  return message && key && seal::device_signature_valid(*key, *message, *device.attest_sig);
}

void bind_key_member(Core& core, std::string_view workspace_id, std::string_view public_key,
                     std::string_view member_id) {
  // The record is read, changed and written back whole; a key bound before gets the new member in
  // place of the old one. A DeviceProofs made earlier keeps the bindings it read then.
  auto bindings = kv_string_map(core.store, binding_key(workspace_id))
                      .value_or(std::map<std::string, std::string>{});
  bindings[std::string(public_key)] = std::string(member_id);
  save_bindings(core, workspace_id, bindings);
}

// The workspace is kept by reference and must outlive this object. Records missing from the store
// become empty sets and maps, which prove nothing.
DeviceProofs::DeviceProofs(Core& core, const Workspace& workspace, RemovalFloor floor)
    : core_(core), workspace_(workspace), own_key_(device_key_helper(core)) {
  RemovedMembers removed = load_removed_members(core, workspace.id);
  removed_members_ = std::move(removed.members);
  removed_keys_ = std::move(removed.keys);
  pinned_ = kv_string_set(core.store, "pinned:" + workspace.id).value_or(std::set<std::string>{});
  confirmed_ =
      kv_string_set(core.store, "verified:" + workspace.id).value_or(std::set<std::string>{});
  // Pinned keys join the confirmed ones, so confirmed_for handles both alike; pinned_ stays
  // separate because unbound_key_member looks for other evidence for those keys.
  confirmed_.insert(pinned_.begin(), pinned_.end());
  recorded_device_members_ = recorded_device_members(core, workspace.id);
  key_members_ = kv_string_map(core.store, binding_key(workspace.id))
                     .value_or(std::map<std::string, std::string>{});
  // Without a policy admins_ stays empty: admin() is then false for every member, and no device
  // can be vouched for by way of the Admin role.
  if (auto policy = load_policy(core, workspace.id)) {
    policy_checked_ = true;
    for (const auto& [member_id, role_id] : policy->doc.members) {
      const PolicyRole* role = find_role(policy->doc, member_id);
      if (role && role->builtin) {
        admins_.insert(member_id);
      }
    }
  }
  // A result without a value and a workspace without a team epoch both leave newest_team_ empty,
  // and attestation_checks then refuses every attestation.
  auto newest = key_max_epoch(core, workspace.id, "", "team");
  newest_team_ = newest ? *newest : std::nullopt;
  if (floor == RemovalFloor::applies) {
    floor_ = unturned_team_epoch(core, workspace.id);
  }
}

bool DeviceProofs::admin(std::string_view member_id) const {
  return admins_.contains(std::string(member_id));
}

// Reads the same evidence as confirmed_for but binds nothing, so asking leaves the store as it
// was.
bool DeviceProofs::awaits_confirmation(const DeviceRec& device) const {
  const std::string& key = device.public_key;
  return confirmed_.contains(key) && key != own_key_ && !key_members_.contains(key) &&
         !unbound_key_member(device);
}

bool DeviceProofs::confirmed_for(std::string_view member_id, const DeviceRec& device) {
  const std::string& public_key = device.public_key;
  if (!confirmed_.contains(public_key)) {
    return false;
  }
  // This computer's key is settled before the bindings are looked at: it counts for my member
  // alone, whatever a stored binding says.
  if (public_key == own_key_) {
    return member_id == workspace_.me.member_id;
  }
  // A binding is final here: if the key is bound to another member the answer is no, and the older
  // evidence is not consulted.
  if (auto bound = key_members_.find(public_key); bound != key_members_.end()) {
    return bound->second == member_id;
  }
  // Bound as soon as the evidence is read, whichever member was asked about: the records it
  // comes from change with later shares.
  auto member = unbound_key_member(device);
  if (!member) {
    return false;
  }
  key_members_[public_key] = *member;
  save_bindings(core_, workspace_.id, key_members_);
  return *member == member_id;
}

// A key confirmed before keys were bound to their member. An approver whose code this person
// compared counts for the one member the list shows it under; a key confirmed in a pairing this
// computer approved counts only for the member whom this computer's own record of grants puts
// that very key under, never the one the cloud lists it under now. Even so it never makes a key
// this member's or an Admin's: those devices are confirmed again.
std::optional<std::string> DeviceProofs::unbound_key_member(const DeviceRec& device) const {
  if (pinned_.contains(device.public_key)) {
    // Each listing of the key counts, whatever the member's status or the device id. A key listed
    // under m1 on two devices still gives m1; listed under m1 and m2 it gives none.
    std::set<std::string> listed_under;
    for (const MemberRec& member : workspace_.members) {
      for (const DeviceRec& listed : member.devices) {
        if (listed.public_key == device.public_key) {
          listed_under.insert(member.id);
        }
      }
    }
    return listed_under.size() == 1 ? std::optional<std::string>(*listed_under.begin())
                                    : std::nullopt;
  }
  // The lookup needs both the device id and the key, so a recorded device id that is now listed
  // with a different key finds nothing.
  auto recorded = recorded_device_members_.find({device.id, device.public_key});
  if (recorded == recorded_device_members_.end() || recorded->second.size() != 1) {
    return std::nullopt;
  }
  const std::string& member = *recorded->second.begin();
  if (member == workspace_.me.member_id || admins_.contains(member)) {
    return std::nullopt;
  }
  return member;
}

// The epoch must equal the newest one held here and lie above the floor. With newest 7 and floor 7
// an attestation at 7 fails; once the newest is 8, one at 8 passes and one at 7 fails as outdated.
// A device that signed for itself is refused outright.
bool DeviceProofs::attestation_checks(std::string_view member_id, const DeviceRec& device) {
  if (!device.attest_by || !device.attest_sig || !device.attest_epoch || !newest_team_ ||
      *device.attest_epoch != *newest_team_ || (floor_ && *device.attest_epoch <= *floor_) ||
      *device.attest_by == device.public_key) {
    return false;
  }
  // The signature is checked before the signer, so the recursive search runs only for an
  // attestation that verifies.
  return attestation_signed_by(workspace_.id, member_id, device, *device.attest_by) &&
         signer_proved(member_id, *device.attest_by);
}

bool DeviceProofs::signer_proved(std::string_view member_id, const std::string& signer_key) {
  // A further device of my own member holds the keys of everything I own: only my own devices
  // vouch for it, never an Admin's, whose word would hand an Admin all of it.
  const bool admins_vouch = member_id != workspace_.me.member_id;
  // This computer's key needs no listing to vouch: it does so for my own devices, and for other
  // members' devices when my member is an Admin.
  if (signer_key == own_key_) {
    return member_id == workspace_.me.member_id || admin(workspace_.me.member_id);
  }
  for (const MemberRec& member : workspace_.members) {
    // The search goes on past a listing that fails, because the same key may appear under several
    // members and one proved listing is enough.
    const bool may_vouch = member.id == member_id || (admins_vouch && admin(member.id));
    if (member.status != "active" || !may_vouch) {
      continue;
    }
    for (const DeviceRec& device : member.devices) {
      // The signer goes through the full test, so chains work: if A's key is confirmed, A attests
      // B and B attests C, then C is proved through B and A. Each attested link must itself be at
      // the newest epoch.
      if (device.public_key == signer_key && proved(member.id, device)) {
        return true;
      }
    }
  }
  return false;
}

bool DeviceProofs::key_proved_for(std::string_view member_id, std::string_view public_key) {
  // An empty id is refused first; otherwise it would equal my own member id while that is still
  // empty, and this computer's key would be proved for nobody.
  if (member_id.empty()) {
    return false;
  }
  if (public_key == own_key_) {
    return member_id == workspace_.me.member_id;
  }
  const MemberRec* member = find_member(workspace_, member_id);
  return member != nullptr && member->status == "active" &&
         std::any_of(member->devices.begin(), member->devices.end(), [&](const DeviceRec& device) {
           return device.public_key == public_key && proved(member_id, device);
         });
}

bool DeviceProofs::proved(std::string_view member_id, const DeviceRec& device) {
  if (member_id == workspace_.me.member_id && device.public_key == own_key_) {
    return true;
  }
  // Removal is tested before confirmation and attestation, so neither can bring back a removed
  // member or a barred key. This computer under my own member has already been answered above.
  if (removed_members_.contains(std::string(member_id)) ||
      removed_keys_.contains(device.public_key)) {
    return false;
  }
  if (confirmed_for(member_id, device)) {
    return true;
  }
  const auto step = std::make_pair(std::string(member_id), device.public_key);
  // If A is attested by B and B by A, asking for A leads to B and back to A, where the insert
  // fails and the ring ends in false.
  if (!in_progress_.insert(step).second) {
    return false;
  }
  const bool attested = attestation_checks(member_id, device);
  // The step is taken out again so that a later question is worked out afresh; left in, it would
  // make every later attestation check of this pair fail.
  in_progress_.erase(step);
  return attested;
}

} // namespace lanternix::core
