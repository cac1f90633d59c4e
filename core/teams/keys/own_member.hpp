// Which member of a team workspace this computer is, from its own record rather than from the
// `me` the cloud's document names: everything that asks "is this mine?" (the key-giving table's
// "me" column, `owns_object`, new object ids and their grants) follows the workspace record's
// `me.member_id`, and the pull writes only this record there.
//
// The record (kv "self:{ws}") is made when the member is known for certain:
// - at team creation, from the cloud's answer to the creating computer itself;
// - on joining (an accepted invitation or a device pairing this computer asked for), from the
//   first document that lists this device's key under a member with an attestation signed by
//   the approver whose code the person compared (kv "pinned:{ws}");
// - for a team joined before the record existed, the member id the stored copy held, once a
//   document lists this device's key under it.
// Afterwards a document that names another member as this computer, or that does not list this
// device's key under it, is refused whole as tampered. Until a record exists the member id is
// empty, so nothing counts as this computer's.
#pragma once

#include "core/rpc_error.hpp"
#include "core/workspaces/workspace.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

std::optional<std::string> own_member_record(Core& core, std::string_view workspace_id);
void record_own_member(Core& core, std::string_view workspace_id, std::string_view member_id);

// The member id a pulled document leaves this computer with. `pulled` holds the document's `me`
// and members; `held` is the member id of the copy stored by an earlier pull (empty for none).
// Answers "tampered" when the document contradicts this computer's record, or the member id it
// held before the record existed.
Rpc<std::string> own_member_in(Core& core, const Workspace& pulled, std::string_view held);

} // namespace lanternix::core
