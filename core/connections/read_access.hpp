// The access check the browsing requests of the user interface make before they take a pooled
// handle: the member may read through the connection.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"

#include <string_view>

namespace lanternix::core {

struct Core;

// "forbidden" "You have no access to this connection" when it is not shared with the member,
// the errors of `open_connection` (not found, key not on this computer), then "forbidden" "You
// have no access to this environment" when the member's role does not reach its environment.
Rpc<void> check_read_access(Core& core, const RequestScope& scope, std::string_view conn_id);

} // namespace lanternix::core
