// Which devices this computer takes keys from, and which it never gives keys to again, decided
// by what this computer saw itself rather than by the cloud's lists.
//
// A grant is stored only when its authenticator checks against the granter key it names and the
// table below lets that key give that key: the team key from an Admin's or this member's own
// devices, the master key (with the policy key made from it) from an Admin's only, an object's
// keys from its owner's devices and this member's own, and the keys of an object this member
// owns from this member's own devices only. A signature says who sent a key, never that they may
// give it. An Admin's device is one proved for a member whose role is the built-in one in a
// policy checked here or, before any policy checked, an approver whose code this person compared
// (kv "pinned:{}"); workspace-wide keys come only from keys this computer pinned or confirmed in
// a pairing (kv "verified:{}").
//
// A removed member stays removed here (kv "removed:{}": its member id and its devices' keys):
// none of those devices is trusted or granted again, and their keys leave the verified and pinned
// sets, until a new pairing confirms a key again.
#pragma once

#include "core/workspaces/workspace.hpp"

#include <optional>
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

// ---- who may give which key ----

// What is being handed to this computer. An object's keys are told apart by whose the object is
// as this computer knows it (its proved owner, core/teams/keys/ownership.hpp); a transfer is an
// object handed to a new owner, which changes whose devices its keys come from.
enum class KeyKind { team, master, policy_key, my_object, others_object, transfer };

// Who may give it, one column each: the devices proved for an Admin, for this computer's own
// member (none until its own record names one), or for the object's owner (for a transfer, the
// owner it passes from).
struct KeyGivingRule {
  KeyKind kind;
  bool admin;
  bool me;
  bool owner;
};

// The facts the table decides on, each from the one source this computer can prove; where none
// holds the answer is nobody, and the person is told what to do:
// - who I am: this computer's own record of its member (kv "self:{ws}", own_member.hpp), made
//   at team creation, from the joining approver's signed attestation, or for a team joined
//   before the record from the member id its copy held once its device is listed there; a pulled
//   document that names another member or leaves this device out is refused whole;
// - who owns an object: the owner its id was made for (owner_ids.hpp), a transfer an Admin or
//   the previous owner signed or this computer made itself, or, for an id that names no owner,
//   an Admin's signed statement of the owner its computer holds; until one holds it is nobody's
//   (ownership.hpp);
// - whom it is shared with: the share list sealed under its write key and signed by a device of
//   its owner; a list nobody of the owner signed names no one beyond this computer's own record
//   of whom it gave the keys to; after a transfer whose list the new owner cannot open, no one
//   (sharing.hpp);
// - which member a device key is: a pairing this computer confirmed, an attestation signed by a
//   device proved for an Admin or for that member, or for a key confirmed before bindings this
//   computer's record of grants holding that very key (device_proof.hpp);
// - where a stored password goes: the target sealed in the write account, or for parts an
//   older account lacks and for connections opened without one, where this computer first
//   opened it (sealed_target.hpp).
// The one table: every key and every transfer this computer takes is judged by its row.
inline constexpr KeyGivingRule key_giving_rules[] = {
    //  kind                   admin  me     owner
    {KeyKind::team, true, true, false},
    {KeyKind::master, true, false, false},
    {KeyKind::policy_key, true, false, false},
    // My other computers hand a new one of mine whatever keys they hold.
    {KeyKind::my_object, false, true, false},
    {KeyKind::others_object, false, true, true},
    {KeyKind::transfer, true, false, true},
};

// The kind of a grant of (object id, slot) in the workspace; none for a slot no row names, or an
// object this computer does not know.
std::optional<KeyKind> grant_kind(const Workspace& workspace, std::string_view object_id,
                                  std::string_view slot);

// The device key `giver_key` may give a key of this kind; `owner` is the object's owner (for a
// transfer, its owner before it). This computer's own key gives every kind.
bool may_give(Core& core, const Workspace& workspace, KeyKind kind, std::string_view giver_key,
              std::string_view owner = {});

// The grant of (object id, slot) whose authenticator checked against `granter_key` may be stored.
bool granter_trusted(Core& core, const Workspace& workspace, std::string_view object_id,
                     std::string_view slot, std::string_view granter_key);

} // namespace lanternix::core
