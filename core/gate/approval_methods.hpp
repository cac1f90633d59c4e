// The request methods of write approvals: the window's list of pending approvals and the answers
// given in the window or from a paired tablet.
#pragma once

namespace lanternix::core {

class MethodTable;

// "approval.pending", "approval.answer", "approval.respond".
void add_approval_methods(MethodTable& table);

} // namespace lanternix::core
