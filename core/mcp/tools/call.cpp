// The checked tool call and the dispatch by tool name, and the tool source the MCP servers use.
#include "core/core.hpp"
#include "core/mcp/tools/catalogue.hpp"
#include "core/mcp/tools/tool_call.hpp"
#include "core/mcp/tools/tools_detail.hpp"
#include "core/workspaces/spaces.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <string_view>
#include <utility>

namespace lanternix::core {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// Keys that would name a workspace, compared with their ASCII letters lower-cased.
constexpr std::array<std::string_view, 7> workspace_keys = {
    "workspace", "workspaceid", "workspace_id", "team", "teamid", "team_id", "space"};

bool names_a_workspace(std::string_view key) {
  std::string lowered(key);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return std::find(workspace_keys.begin(), workspace_keys.end(), lowered) != workspace_keys.end();
}

// The first argument key the tool does not declare, as its refusal.
Rpc<void> check_argument_keys(const json::object& args, const mcp::ToolDef& tool) {
  const json::object* declared = nullptr;
  if (const auto* schema = tool.input_schema.if_object()) {
    if (const auto* properties = schema->if_contains("properties")) {
      declared = properties->if_object();
    }
  }
  for (const auto& [key, value] : args) {
    if (declared != nullptr && declared->contains(key)) {
      continue;
    }
    if (names_a_workspace(key)) {
      return std::unexpected(rpc_error(
          "bad_request",
          fmt::format("`{}` isn't an argument: Lanternix tools work in the workspace this "
                      "connection was authorized for (its address and token), never one named "
                      "in a call",
                      std::string_view(key))));
    }
    return std::unexpected(rpc_error("bad_request", fmt::format("unknown argument `{}` for {}",
                                                                std::string_view(key), tool.name)));
  }
  return {};
}

struct NamedTool {
  std::string_view name;
  ToolBody body;
};

// Every source may call these; the Agent's own output tools and its shell come with the Agent.
constexpr std::array<NamedTool, 7> database_tools = {{
    {"list_environments", list_environments_tool},
    {"list_connections", list_connections_tool},
    {"describe", describe_tool},
    {"query", query_tool},
    {"execute", execute_tool},
    {"explain", explain_tool},
    {"audit_query", audit_query_tool},
}};

asio::awaitable<ToolResult> run_tool(ToolCall call, std::string name) {
  // No sandbox exists here to run the Agent's shell in: nothing is started, touched or recorded.
  if (name == "bash" && call.origin.source == RunSource::agent) {
    co_return std::unexpected(bilingual_error("bad_request", "这个系统上没有 Agent 的沙盒命令行",
                                              "The Agent's sandboxed shell isn't available on "
                                              "this system"));
  }
  const bool agent = call.origin.source == RunSource::agent;
  const auto* agent_tools = call.core->mcp.agent_tools.get();
  if (agent && agent_tools) {
    for (const auto& tool : *agent_tools) {
      if (tool.name == name) {
        co_return co_await tool.body(std::move(call));
      }
    }
  }
  // execute answers the agent itself: it refuses and records the refused write.
  for (const auto& tool : database_tools) {
    if (tool.name == name) {
      co_return co_await tool.body(std::move(call));
    }
  }
  co_return std::unexpected(rpc_error("not_found", fmt::format("unknown tool {}", name)));
}

mcp::ToolError tool_error(RpcError error) {
  return mcp::ToolError{std::move(error.code), std::move(error.message)};
}

class DatabaseToolSource : public McpToolSource {
public:
  std::vector<mcp::ToolDef> list_tools(Core&, const mcp::McpCaller& caller) override {
    return tool_catalogue(caller.source == mcp::CallerSource::agent);
  }

  bool offers_tool(Core&, const mcp::McpCaller& caller, std::string_view name) override {
    const auto& tools = tool_catalogue(caller.source == mcp::CallerSource::agent);
    return std::any_of(tools.begin(), tools.end(),
                       [&](const mcp::ToolDef& tool) { return tool.name == name; });
  }

  asio::awaitable<mcp::ToolOutcome> invoke_tool(std::shared_ptr<Core> core, mcp::McpCaller caller,
                                                std::string name, json::value arguments,
                                                mcp::AnswerPieces* pieces) override {
    auto origin = agent_grant_check(*core, caller);
    if (!origin) {
      co_return std::unexpected(tool_error(std::move(origin.error())));
    }
    auto answer = co_await call_tool_checked(std::move(core), std::move(*origin), std::move(name),
                                             std::move(arguments), true, pieces);
    if (!answer) {
      co_return std::unexpected(tool_error(std::move(answer.error())));
    }
    co_return std::move(*answer);
  }
};

} // namespace

asio::awaitable<ToolResult> call_tool_checked(std::shared_ptr<Core> core, RunOrigin origin,
                                              std::string name, json::value arguments,
                                              bool text_answer, mcp::AnswerPieces* pieces) {
  if (arguments.is_null()) {
    arguments = json::object{};
  }
  if (!arguments.is_object()) {
    co_return std::unexpected(rpc_error("bad_request", "tool arguments must be an object"));
  }
  // The shell is never offered, yet a call by its name is checked against its definition.
  const std::vector<mcp::ToolDef> shell =
      name == "bash" ? std::vector<mcp::ToolDef>{shell_tool_def()} : std::vector<mcp::ToolDef>{};
  const auto& catalogue =
      name == "bash" ? shell : tool_catalogue(origin.source == RunSource::agent);
  const auto tool = std::find_if(catalogue.begin(), catalogue.end(),
                                 [&](const mcp::ToolDef& each) { return each.name == name; });
  if (tool != catalogue.end()) {
    if (auto checked = check_argument_keys(arguments.get_object(), *tool); !checked) {
      co_return std::unexpected(std::move(checked.error()));
    }
  }
  ToolCall call;
  // Every lookup of "the current workspace" during the tool is the origin's, never the one the
  // window shows.
  call.scope.workspace =
      origin.workspace.empty() ? current_workspace_id(*core, RequestScope{}) : origin.workspace;
  call.core = std::move(core);
  call.origin = std::move(origin);
  call.args = std::move(arguments.get_object());
  call.text_answer = text_answer;
  call.pieces = text_answer ? pieces : nullptr;
  co_return co_await run_tool(std::move(call), std::move(name));
}

std::shared_ptr<McpToolSource> database_tool_source() {
  return std::make_shared<DatabaseToolSource>();
}

} // namespace lanternix::core
