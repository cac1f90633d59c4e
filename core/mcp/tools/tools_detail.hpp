// What the database tools share: the call they answer, the readers of their arguments, the
// connection a call names and the small texts of their summaries. Internal to core/mcp/tools.
#pragma once

#include "core/connections/pool.hpp"
#include "core/gate/access.hpp"
#include "core/gate/origin.hpp"
#include "core/mcp/mcp_state.hpp"
#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "core/store/records.hpp"
#include "core/workspaces/workspace.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// One call as a tool body gets it: the scope is set to the origin's workspace.
struct ToolCall {
  std::shared_ptr<Core> core;
  RequestScope scope;
  RunOrigin origin;
  boost::json::object args;
  bool text_answer = false; // the caller sends the answer on as text, so it may be written so
  mcp::AnswerPieces* pieces = nullptr; // ... and sends the start of that text on at once
};

// ---- the tools ----

boost::asio::awaitable<ToolResult> list_environments_tool(ToolCall call);
boost::asio::awaitable<ToolResult> list_connections_tool(ToolCall call);
boost::asio::awaitable<ToolResult> describe_tool(ToolCall call);
boost::asio::awaitable<ToolResult> query_tool(ToolCall call);
boost::asio::awaitable<ToolResult> execute_tool(ToolCall call);
boost::asio::awaitable<ToolResult> explain_tool(ToolCall call);
boost::asio::awaitable<ToolResult> audit_query_tool(ToolCall call);

// The audit records the origin may see, in their order: of an environment of the workspace the
// origin reaches, for the agent and MCP one whose AI policy is "full", and for an origin bound to a
// connection only of that connection's environment.
boost::json::array filter_audit_for_caller(const boost::json::array& records,
                                           const Workspace& workspace, const RunOrigin& origin);

// ---- arguments ----

// The key's value when it is a JSON string (an empty text too); none for any other value.
std::optional<std::string> arg_str(const boost::json::object& args, std::string_view key);

// A non-negative whole number (a whole double too: clients may send numbers as doubles); none for
// anything else.
std::optional<std::uint64_t> count_arg(const boost::json::object& args, std::string_view key);

// The database last chosen in the caller's agent tab; none without a tab or a choice.
std::optional<std::string> tab_database(const ToolCall& call);

// What a statement runs in: the "database" argument when it is a text (an empty one counts as
// none later), else the tab's database.
std::optional<std::string> statement_database(const ToolCall& call);

// An id the origin sees, else "environment/name" or a name that only one visible connection has.
Rpc<std::string> resolve_connection_ref(Core& core, const ToolCall& call, std::string_view ref);

// The connection the "connection" argument names (an id, "environment/name" or a unique name
// among the connections the origin sees), else the origin's bound connection.
Rpc<std::string> tool_connection_arg(Core& core, const ToolCall& call);

// The first environment of the scope's workspace whose id or name is the text; "not_found"
// "No environment named {}" otherwise.
Rpc<EnvRec> require_env(Core& core, const RequestScope& scope, std::string_view text);

// ---- access ----

// The member's level in the environment within the origin's limits: none outside its
// environment list, at most read for a read-only origin.
Access origin_env_access(const Workspace& workspace, const RunOrigin& origin,
                         std::string_view env_id);

// The connection the call names (`tool_connection_arg`), checked at read level.
struct ReadableConnection {
  std::string id;
  ConnTarget target;
};
Rpc<ReadableConnection> readable_connection(const ToolCall& call);

// What describe and explain read from: the named connection checked at read level, not in an
// environment whose AI policy is "off" ("forbidden" "The AI policy of {} is Off"), and its pooled
// read handle for the "database" argument.
struct StructureHandle {
  ConnTarget target;
  PooledEngine pooled;
  std::string database; // the argument, or empty for the handle's own
};
boost::asio::awaitable<Rpc<StructureHandle>> open_structure_handle(const ToolCall& call);

// ---- summaries ----

// "1 {singular}", else "{n} {plural}".
std::string count_phrase(std::uint64_t n, std::string_view singular, std::string_view plural);

} // namespace lanternix::core
