// What a `RunOrigin` may see and do with a saved connection: the visibility rules, the access
// level, the resolution of a connection for a needed level, the AI policy of environments, and
// the trace of a statement refused before it ran.
//
// Every check reads the scope's workspace record once (a snapshot) and holds no lock. For the
// agent and MCP clients a connection they may not see answers exactly like one that does not
// exist, so they learn nothing about connections outside their reach.
#pragma once

#include "core/gate/origin.hpp"
#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "core/store/records.hpp"
#include "core/workspaces/workspace.hpp"

#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// ---- visibility ----

// Inside a team's scope: a team workspace's object that is not the member's own, or is the
// member's own but shared with someone; a pipeline is judged by its connection.
bool object_in_scope(const Workspace& workspace, const WsObject& object);

// The origin's workspace binding, a connection, the team scope when restricted, at least read
// access, for the agent and MCP an environment whose AI policy is not "off", the allowed
// environments and the bound connection.
bool connection_visible(const RunOrigin& origin, const Workspace& workspace,
                        const WsObject& object);

// ---- access ----

// The lesser of the connection's and its environment's level; none when the origin cannot see
// it; at most read for a read-only origin.
Access connection_access(Core& core, const RequestScope& scope, const RunOrigin& origin,
                         std::string_view conn_id);

// The connection as a run uses it; nothing secret.
struct ConnTarget {
  EnvRec env;
  std::string conn_name;
  std::string kind; // the engine word
};

// Checks, in order: the bound connection ("forbidden"), visibility ("not_found" for the agent and
// MCP; "forbidden" "You have no access to this connection" for the interface), the errors of
// `open_connection`, then the needed level ("read_only" "You have read-only access in {} ({}'s
// share or your role)" below write, "forbidden" "You have no access to this environment" without
// any access).
Rpc<ConnTarget> resolve_tool_connection(Core& core, const RequestScope& scope,
                                        const RunOrigin& origin, std::string_view conn_id,
                                        Access needed);

// ---- AI policy ----

// The interface always passes. For the agent and MCP, "off" refuses everything and "schema"
// refuses what reads data ("forbidden", naming the environment).
Rpc<void> check_ai_policy(RunSource source, const EnvRec& env, bool reads_data);

// ---- refusals ----

// Records a statement refused before it ran as "rejected" with the reason and kind, no database,
// no rows. Nothing is written for a connection that cannot be opened, or that an agent or MCP
// origin cannot see. A failed history or audit write is logged: the refusal stays the answer.
void record_rejection(Core& core, const RequestScope& scope, const RunOrigin& origin,
                      std::string_view conn_id, std::string_view statement, std::string_view reason,
                      std::string_view kind);

} // namespace lanternix::core
