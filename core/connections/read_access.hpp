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

// For requests that only close or reopen what is open (no record is needed for that): "forbidden"
// "You have no access to this connection" (or tunnel) when the workspace holds the object and
// the member may not reach it or its environment; an unknown id passes.
Rpc<void> check_object_reach(Core& core, const RequestScope& scope, std::string_view id);

// A tunnel the member may use: it exists in the workspace and neither it nor its environment is
// out of the member's reach, else "forbidden" "You have no access to this tunnel".
Rpc<void> check_tunnel_access(Core& core, const RequestScope& scope, std::string_view tunnel_id);

// The exact forms the probes report: a certificate's SHA-256 as 64 lower-case hex digits, an SSH
// host key's as "SHA256:" and 43 characters of unpadded base64.
bool cert_fingerprint_form(std::string_view text);
bool host_key_fingerprint_form(std::string_view text);

} // namespace lanternix::core
