// Bringing the in-memory record of the current workspace in line with the store after a change:
// the record is loaded again and swapped in, the pooled connections and SSH tunnels whose saved
// setup changed are closed, and the event "tree" tells the user interface.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "core/workspaces/workspace.hpp"

#include <string>
#include <vector>

namespace lanternix::core {

struct Core;

// A failed load replaces nothing and is the result.
Rpc<void> reload_current_workspace(Core& core, const RequestScope& scope);

// The connections and tunnels of `before` that are gone from `after` or whose connect-relevant
// state changed (their opened bodies, their tunnel's body, their environment's `requireTls`, the
// member's access), in the order of `before`.
std::vector<std::string> objects_to_close(const Workspace& before, const Workspace& after);

} // namespace lanternix::core
