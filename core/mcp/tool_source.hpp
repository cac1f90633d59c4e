// What the MCP servers' callers are offered and how their calls run: the database tools
// (tools/tool_call.hpp) unless another source is installed.
#pragma once

#include "core/rpc_error.hpp"
#include "mcp/host.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::core {

struct Core;

// A tool's answer: a JSON value, or an object written as its text already.
using ToolResult = Rpc<mcp::ToolValue>;

class McpToolSource {
public:
  virtual ~McpToolSource() = default;
  virtual std::vector<mcp::ToolDef> list_tools(Core& core, const mcp::McpCaller& caller) = 0;
  // Whether `list_tools` offers the name to this caller; asked at every call.
  virtual bool offers_tool(Core& core, const mcp::McpCaller& caller, std::string_view name) = 0;
  virtual boost::asio::awaitable<mcp::ToolOutcome>
  invoke_tool(std::shared_ptr<Core> core, mcp::McpCaller caller, std::string name,
              boost::json::value arguments, mcp::AnswerPieces* pieces) = 0;
};

// Installs the source both servers use from their next request on.
void set_mcp_tool_source(Core& core, std::shared_ptr<McpToolSource> source);

} // namespace lanternix::core
