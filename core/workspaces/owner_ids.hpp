// Ids of objects made in a team workspace commit to the member who made them.
//
// The cloud names each object's owner, and a member's computer that sees an object for the first
// time has nothing of its own to check that name against; whose devices it then takes the
// object's keys from follows from it. So a new team object's id is made from its owner: five
// random bytes, then 82 bits of SHA-256 over the workspace id, the owner's member id and those
// bytes, written as a version-8 UUID. Any computer can check that an id was made for a member;
// no one can make the id of someone else's object check for themselves. Ids made before
// (random version-4 UUIDs) and ids callers chose in a Personal workspace commit to no one.
#pragma once

#include "core/workspaces/workspace.hpp"

#include <string>
#include <string_view>

namespace lanternix::core {

// A new id committed to the member in the workspace.
std::string owner_bound_id(std::string_view workspace_id, std::string_view member_id);

// The id is of the committed form (whoever it was made for).
bool id_commits_to_owner(std::string_view id);

// The id was made for this member of this workspace.
bool id_bound_to(std::string_view id, std::string_view workspace_id, std::string_view member_id);

// The id of a new object in the workspace: committed to this computer's member in a team
// workspace, random otherwise.
std::string new_object_id(const Workspace& workspace);

} // namespace lanternix::core
