/*
 * Keeps a workspace's records of removed members, pinned granters and possible master key holders,
 * and decides which device may hand over which kind of key. For a received grant, granter_trusted
 * has grant_kind turn the object id and slot into a kind, then may_give holds the giver against
 * that kind's rule, with DeviceProofs telling whose device the giver is. Removal and readmission
 * change the record that may_give loads on each call and that a DeviceProofs copies when it is
 * made.
 */
#include "core/teams/keys/key_trust.hpp"

#include "core/core.hpp"
#include "core/store/kv.hpp"
#include "core/teams/account/device_identity.hpp"
#include "core/teams/cloud_fields.hpp"
#include "core/teams/keys/device_proof.hpp"
#include "core/teams/keys/team_epoch.hpp"
#include "core/teams/policy/policy.hpp"
#include "core/workspaces/spaces.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace lanternix::core {

namespace json = boost::json;

namespace {

std::string removed_key(std::string_view workspace_id) {
  return "removed:" + std::string(workspace_id);
}

// A missing member or one that is not an array gives an empty set; items that are not text are
// skipped and duplicates fall together.
std::set<std::string> texts_of(const json::value& doc, std::string_view key) {
  std::set<std::string> out;
  const auto* list = cloud_member(doc, key);
  if (list && list->is_array()) {
    for (const auto& item : list->get_array()) {
      if (item.is_string()) {
        out.emplace(item.get_string());
      }
    }
  }
  return out;
}

json::array array_of(const std::set<std::string>& texts) {
  json::array out;
  for (const std::string& text : texts) {
    out.emplace_back(text);
  }
  return out;
}

void save_removed(Core& core, std::string_view workspace_id, const RemovedMembers& removed) {
  (void)kv_set_value(
      core.store, removed_key(workspace_id),
      json::object{{"members", array_of(removed.members)}, {"keys", array_of(removed.keys)}});
}

// Writes only when something was dropped, and does not create a record where there was none.
void drop_from_set(Core& core, const std::string& key, const std::set<std::string>& gone) {
  auto set = kv_string_set(core.store, key);
  if (!set) {
    return;
  }
  const auto before = set->size();
  std::erase_if(*set, [&](const std::string& item) { return gone.contains(item); });
  if (set->size() != before) {
    (void)kv_set_string_set(core.store, key, *set);
  }
}

bool in_set(Core& core, const std::string& key, std::string_view item) {
  auto set = kv_string_set(core.store, key);
  return set && set->contains(std::string(item));
}

} // namespace

RemovedMembers load_removed_members(Core& core, std::string_view workspace_id) {
  auto doc = kv_value(core.store, removed_key(workspace_id));
  if (!doc) {
    return {};
  }
  return RemovedMembers{texts_of(*doc, "members"), texts_of(*doc, "keys")};
}

// Either match is enough: a removed member with a new device is still removed, and so is a barred
// key listed under another member.
bool removed_here(const RemovedMembers& removed, std::string_view member_id,
                  std::string_view public_key) {
  return removed.members.contains(std::string(member_id)) ||
         removed.keys.contains(std::string(public_key));
}

// Adds to the earlier removals instead of replacing them. The member id is recorded even when no
// devices are listed.
void record_removed_member(Core& core, std::string_view workspace_id, const MemberRec& member) {
  RemovedMembers removed = load_removed_members(core, workspace_id);
  removed.members.insert(member.id);
  std::set<std::string> keys;
  for (const DeviceRec& device : member.devices) {
    keys.insert(device.public_key);
  }
  // This computer's own key is never barred, whatever the cloud listed under the member.
  keys.erase(device_key_helper(core));
  // The own key had to leave the set before this point, as the same set also drives the two drops
  // below, which would otherwise unconfirm this computer's key.
  removed.keys.insert(keys.begin(), keys.end());
  save_removed(core, workspace_id, removed);
  const std::string id(workspace_id);
  // The barred keys also lose their confirmation, so readmitting the member later does not restore
  // it; the device needs a new proof.
  drop_from_set(core, "verified:" + id, keys);
  drop_from_set(core, "pinned:" + id, keys);
}

// Lifts the bar from the member and this one key. If m1 was removed with keys k1 and k2,
// readmitting m1 with k1 leaves k2 barred.
void readmit_member(Core& core, std::string_view workspace_id, std::string_view member_id,
                    std::string_view public_key) {
  RemovedMembers removed = load_removed_members(core, workspace_id);
  const bool member = removed.members.erase(std::string(member_id)) != 0;
  const bool key = removed.keys.erase(std::string(public_key)) != 0;
  if (member || key) {
    save_removed(core, workspace_id, removed);
  }
}

void note_master_holders(Core& core, std::string_view workspace_id,
                         const std::set<std::string>& member_ids) {
  if (member_ids.empty()) {
    return;
  }
  const std::string key = "masterheld:" + std::string(workspace_id);
  auto held = kv_string_set(core.store, key).value_or(std::set<std::string>{});
  const auto before = held.size();
  held.insert(member_ids.begin(), member_ids.end());
  // Members are only ever added here, so an unchanged size means that nothing is new and the write
  // can be skipped.
  if (held.size() != before) {
    (void)kv_set_string_set(core.store, key, held);
  }
}

// Only the presence of this entry counts: could_hold_master tests that it exists and does not look
// at its value.
void mark_master_key_fresh(Core& core, std::string_view workspace_id) {
  (void)kv_set_value(core.store, "masterfresh:" + std::string(workspace_id), json::value(true));
}

// Without the fresh mark the answer is yes for everyone, since the noted holders are then not
// taken as the full list. With it, only members noted by note_master_holders count.
bool could_hold_master(Core& core, std::string_view workspace_id, std::string_view member_id) {
  const std::string id(workspace_id);
  return !kv_value(core.store, "masterfresh:" + id) || in_set(core, "masterheld:" + id, member_id);
}

// True only when the key was not pinned before, so a caller can tell whether this call added the
// pin.
bool pin_granter_key(Core& core, std::string_view workspace_id, std::string_view public_key) {
  const std::string key = "pinned:" + std::string(workspace_id);
  auto pinned = kv_string_set(core.store, key).value_or(std::set<std::string>{});
  if (!pinned.insert(std::string(public_key)).second) {
    return false;
  }
  (void)kv_set_string_set(core.store, key, pinned);
  return true;
}

void unpin_granter_key(Core& core, std::string_view workspace_id, std::string_view public_key) {
  drop_from_set(core, "pinned:" + std::string(workspace_id), {std::string(public_key)});
}

namespace {

// The active member, not removed here, the device key is proved to be of; none without one.
const MemberRec* proved_member(DeviceProofs& proofs, const Workspace& workspace,
                               std::string_view granter_key) {
  // The key may be listed under several members; a listing that is not proved is passed over and
  // the search goes on. The result points into the workspace's own list and is valid only as long
  // as that is.
  for (const MemberRec& member : workspace.members) {
    if (member.status != "active") {
      continue;
    }
    for (const DeviceRec& device : member.devices) {
      if (device.public_key == granter_key && proofs.proved(member.id, device)) {
        return &member;
      }
    }
  }
  return nullptr;
}

// The master key (and the policy key made from it) signs the roles, so an Admin's device is
// known only by a policy checked here: the device must be proved for a member whose role in it is
// the built-in one. Before any policy checked, only an approver whose code this person compared
// counts: the verified set also holds every member's devices this computer granted to.
bool admin_giver(const Workspace& workspace, DeviceProofs& proofs, std::string_view giver_key) {
  if (!proofs.policy_checked()) {
    return proofs.pinned(giver_key);
  }
  const MemberRec* member = proved_member(proofs, workspace, giver_key);
  return member && proofs.admin(member->id);
}

const KeyGivingRule* rule_of(KeyKind kind) {
  for (const KeyGivingRule& rule : key_giving_rules) {
    if (rule.kind == kind) {
      return &rule;
    }
  }
  return nullptr;
}

} // namespace

std::optional<KeyKind> grant_kind(const Workspace& workspace, std::string_view object_id,
                                  std::string_view slot) {
  // An empty object id means a key of the whole workspace, told apart by slot alone. An unknown
  // slot gives none, which granter_trusted turns into a refusal.
  if (object_id.empty()) {
    if (slot == "team") {
      return KeyKind::team;
    }
    if (slot == "master") {
      return KeyKind::master;
    }
    if (slot == "policykey") {
      return KeyKind::policy_key;
    }
    return std::nullopt;
  }
  const WsObject* object = find_object(workspace, object_id);
  if (!object || (slot != "read" && slot != "write")) {
    return std::nullopt;
  }
  // The kind depends on who owns the object, not on the slot: read and write keys of one object
  // fall under the same rule.
  return owns_object(workspace, *object) ? KeyKind::my_object : KeyKind::others_object;
}

bool may_give(Core& core, const Workspace& workspace, KeyKind kind, std::string_view giver_key,
              std::string_view owner) {
  // A barred key is refused before any rule is looked at, whatever kind of key it gives.
  if (load_removed_members(core, workspace.id).keys.contains(std::string(giver_key))) {
    return false;
  }
  if (giver_key == device_key_helper(core)) {
    return true;
  }
  // This computer has already been accepted for every kind; another giver needs a rule, and a kind
  // without one is refused.
  const KeyGivingRule* rule = rule_of(kind);
  if (rule == nullptr) {
    return false;
  }
  DeviceProofs proofs(core, workspace);
  const bool workspace_wide =
      kind == KeyKind::team || kind == KeyKind::master || kind == KeyKind::policy_key;
  // For the team, master and policy keys an attestation alone is not enough: the giver's key must
  // also have been confirmed or pinned on this computer. A device proved only by attestation can
  // still give object keys.
  if (workspace_wide && !proofs.confirmed(giver_key)) {
    return false;
  }
  if (rule->admin && admin_giver(workspace, proofs, giver_key)) {
    return true;
  }
  const MemberRec* member = proved_member(proofs, workspace, giver_key);
  // My member id must be known, or a listed member with an empty id would pass as me. The owner is
  // guarded against being empty in the same way.
  const bool mine =
      !workspace.me.member_id.empty() && member && member->id == workspace.me.member_id;
  return member && ((rule->me && mine) || (rule->owner && !owner.empty() && member->id == owner));
}

bool granter_trusted(Core& core, const Workspace& workspace, std::string_view object_id,
                     std::string_view slot, std::string_view granter_key) {
  const auto kind = grant_kind(workspace, object_id, slot);
  if (!kind) {
    return false;
  }
  const WsObject* object = object_id.empty() ? nullptr : find_object(workspace, object_id);
  // An object without a recorded owner, or a workspace-wide key, passes an empty owner, which
  // closes the owner's route in may_give and leaves the others open.
  const std::string owner = object && object->meta.owner ? *object->meta.owner : std::string();
  return may_give(core, workspace, *kind, granter_key, owner);
}

} // namespace lanternix::core
