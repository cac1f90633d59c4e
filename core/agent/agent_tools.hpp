// The agent's tools: the one entry both runners call for a tool the model asked for, and the two
// tools only the in-app agent has, which put a proposed statement (`propose_query`) or a widget
// (`visualize`) into the conversation on the user's screen.
//
// The agent never writes: its statements run through the gate with the agent's origin, which
// refuses writes and points to `propose_query`; a proposal only shows the statement, the user
// runs it. Texts from the database or the model reach the screen as JSON data, never as markup.
#pragma once

#include "core/mcp/tools/tools_detail.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>

namespace lanternix::core {

struct Core;
struct McpState;

// One tool call of a tab's agent session: `session_token` is the ephemeral token agent.send
// issued for the turn (the turn's `mcp_token`), `name` the tool name without any server prefix,
// `input` the model's arguments. Answers the tool's JSON result, or the refusal ("forbidden"
// "agent session expired" once the conversation was erased; not_found "unknown tool {}" for a
// tool the agent is not offered, execute among them).
boost::asio::awaitable<RpcResult> agent_tool_call(std::shared_ptr<Core> core,
                                                  std::string session_token, std::string name,
                                                  boost::json::value input);

// Adds `propose_query` and `visualize` to the tools the MCP tool dispatch runs for the agent.
void add_agent_tools(McpState& mcp);

} // namespace lanternix::core
