// The hand-over of this computer's signed-out Personal workspace ("personal") to the first
// account that signs in here ("personal:{user id}"): its record, environments, objects, local
// keys, history, conversations with their folders, tabs, MCP tokens and screen selections.
//
// It happens once per computer: kv "personal_owner" records it before anything moves, so a
// second run (the next boot, another sign-in) changes nothing. Keys are sealed anew under the
// new id first; when any of them cannot be stored the move stops there and the old rows stay,
// so no key is lost. The rows then move in one transaction, all or nothing, and the conversation
// folders follow only once the rows have moved. Failures are logged, never reported.
#pragma once

namespace lanternix::core {

struct Core;

void claim_personal_workspace(Core& core);

} // namespace lanternix::core
