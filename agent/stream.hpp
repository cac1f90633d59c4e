// The stream-json lines a Claude Code child prints, turned into agent events.
//
// One `CliStreamState` lives for one turn. `parse_stream_line` reads one output line, updates the
// state (result line, MCP server failure, session id, text so far, tools started and ended) and
// returns the events of the line; it never produces `Done` or `Error`, which the turn driver
// makes from the state. It also builds the content of the user line written to the child.
#pragma once

#include "agent/event.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace lanternix::agent {

// The fields of one "result" line.
struct CliResult {
  Usage usage;
  std::string subtype;
  std::vector<std::string> errors;
  std::optional<std::string> result;
  std::optional<std::string> stop_reason;
  std::optional<std::string> session_id;
  bool is_error = false;
};

struct StartedTool {
  std::string name; // display name
  std::chrono::steady_clock::time_point start;
};

struct CliStreamState {
  std::optional<CliResult> result;
  std::string text;                     // every text delta of the turn
  std::string mcp_server_name = "lanx"; // our server in the child's MCP configuration
  std::optional<std::string> session_id;
  std::optional<std::string> mcp_failure; // "failed", "needs-auth" or "needs_auth"
  std::unordered_set<std::string> streamed_message_ids;
  std::unordered_map<std::string, StartedTool> started_tools;
  std::unordered_set<std::string> ended_tools;
  std::size_t model_requests = 0; // answers begun and requests retried, for the runaway guard
  bool init_seen = false;
};

CliStreamState new_stream_state();

// The events of one output line (without its line end), in order.
std::vector<AgentEvent> parse_stream_line(CliStreamState& state, std::string_view line);

// The started tools not yet ended, as (id, display name).
std::vector<std::pair<std::string, std::string>> unfinished_tools(const CliStreamState& state);

// The message of a failed turn: the result text, else the errors, else a fixed text.
std::string result_error_text(const CliResult& result);

// The four token counts of a usage object; no cost.
Usage read_usage(const boost::json::value& usage);

// [{"type":"text","text":text}, blocks...]
boost::json::array cli_user_content(std::string_view text, const boost::json::array& blocks);

// "mcp__lanx__query" is shown as "query".
std::string tool_display_name(std::string_view name);

} // namespace lanternix::agent
