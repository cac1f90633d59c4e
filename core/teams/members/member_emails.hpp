// The e-mail each member id had when this computer first saw it (kv "memberemails:{ws}": member
// id to e-mail). The cloud's member list says whose each id is, and a new computer's keys go to
// the id its pairing names; so the person confirming a pairing reads the e-mail this computer
// first knew that id by, and a list that later gives the id someone else's e-mail is not believed
// for it.
#pragma once

#include "core/workspaces/workspace.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::core {

struct Core;

// Keeps the e-mail of every listed member this computer has not seen before; a store failure is
// dropped (the next pull tries again).
void note_member_emails(Core& core, std::string_view workspace_id,
                        const std::vector<MemberRec>& members);

// The e-mail the member id had when first seen here; none for an id never seen.
std::optional<std::string> first_seen_email(Core& core, std::string_view workspace_id,
                                            std::string_view member_id);

} // namespace lanternix::core
