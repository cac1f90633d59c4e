// One database tool call of an AI caller, from the caller's identity to the tool's answer.
//
// `agent_grant_check` turns the identity the MCP server admitted into the `RunOrigin` the write
// gate judges, refusing identities no longer valid here (a revoked token, a workspace of another
// account). `call_tool_checked` refuses arguments the tool does not declare (a workspace named in
// a call above all: a tool works only in the workspace its token was made for) and runs the tool
// in the request scope of the origin's workspace. `run_tool` picks the tool by its exact name.
#pragma once

#include "core/gate/origin.hpp"
#include "core/mcp/tool_source.hpp"
#include "core/rpc_error.hpp"
#include "mcp/host.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>

namespace lanternix::core {

struct Core;

// The origin of the caller's token or agent session; "forbidden" with the reason when it is no
// longer usable on this computer.
Rpc<RunOrigin> agent_grant_check(Core& core, const mcp::McpCaller& caller);

// Arguments must be null or an object whose keys the tool's schema declares; an unknown tool is
// left to `run_tool`. `text_answer`: the caller sends the answer on as JSON text, so an answer
// of many rows may come as its text, written straight from the rows; else it is a JSON value.
// `pieces` (with a text answer): where the start of such a text may go while its rows are read.
boost::asio::awaitable<ToolResult> call_tool_checked(std::shared_ptr<Core> core, RunOrigin origin,
                                                     std::string name, boost::json::value arguments,
                                                     bool text_answer,
                                                     mcp::AnswerPieces* pieces = nullptr);

// The tool source both MCP servers use: the catalogue for the caller and the checked call.
std::shared_ptr<McpToolSource> database_tool_source();

} // namespace lanternix::core
