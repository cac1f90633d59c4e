// Which devices this computer takes keys from, and which it never gives keys to again, decided
// by what this computer saw itself rather than by the cloud's lists.
//
// A grant is stored only when its authenticator checks against the granter key it names and that
// key is one this computer pinned: its own, a key it confirmed in a pairing (kv "verified:{}"),
// or the approver key of an invitation this person accepted or of a device pairing whose code
// this computer's person said the other computer accepted (kv "pinned:{}"). Workspace-wide keys
// come only from such keys, and the master key (with the policy key made from it) only from an
// Admin's: a device proved for a member whose role is the built-in one in a policy checked here
// or, before any policy checked, an approver this person compared the code of. An object's keys
// may also come from a device proved for an active member (core/teams/keys/device_proof.hpp).
//
// A removed member stays removed here (kv "removed:{}": its member id and its devices' keys):
// none of those devices is trusted or granted again, and their keys leave the verified and pinned
// sets, until a new pairing confirms a key again.
#pragma once

#include "core/workspaces/workspace.hpp"

#include <set>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

struct RemovedMembers {
  std::set<std::string> members;
  std::set<std::string> keys;
};

RemovedMembers load_removed_members(Core& core, std::string_view workspace_id);
// True when the member, or a device with this public key, was removed here.
bool removed_here(const RemovedMembers& removed, std::string_view member_id,
                  std::string_view public_key);
// Records the member and the keys of its devices as removed and prunes those keys from the
// verified and pinned sets.
void record_removed_member(Core& core, std::string_view workspace_id, const MemberRec& member);
// A member and a device key confirmed again in a new pairing are no longer barred.
void readmit_member(Core& core, std::string_view workspace_id, std::string_view member_id,
                    std::string_view public_key);

// Who could ever have held the master key. This computer notes each member it sealed the master
// key to, and each member it saw as an Admin in a member list it pulled or a role policy it
// trusted, since another Admin's computer may have sealed the key to them (kv "masterheld:{ws}");
// it marks a master key it made while master grants went only to
// devices proved for an Admin (kv "masterfresh:{ws}"). An older master key may have reached a
// device any member attested under an Admin, so it counts as held by every member.
void note_master_holders(Core& core, std::string_view workspace_id,
                         const std::set<std::string>& member_ids);
void mark_master_key_fresh(Core& core, std::string_view workspace_id);
bool could_hold_master(Core& core, std::string_view workspace_id, std::string_view member_id);

// Adds an approver's public key to the keys this computer takes grants from; false when it was
// pinned already.
bool pin_granter_key(Core& core, std::string_view workspace_id, std::string_view public_key);
void unpin_granter_key(Core& core, std::string_view workspace_id, std::string_view public_key);
// The grant of (object id, slot) whose authenticator checked against `granter_key` may be stored.
bool granter_trusted(Core& core, const Workspace& workspace, std::string_view object_id,
                     std::string_view slot, std::string_view granter_key);

} // namespace lanternix::core
