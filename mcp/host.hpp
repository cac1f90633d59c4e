// mcp/: the loopback MCP server. Streamable HTTP on Boost.Beast, JSON-RPC 2.0 messages and
// batches, sessions, Host and Origin admission and the four MCP methods. It knows nothing of the
// core: everything it asks about callers and tools goes through `McpHost`.
//
// This header: the host interface, the identity of an admitted caller, the gate's refusal, the
// tool definition and the two JSON shapes of a tool's outcome.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lanternix::mcp {

enum class CallerSource : std::uint8_t { mcp, agent };

// Who sent a request, as the gate admitted it.
struct McpCaller {
  std::string key;
  std::string label;
  std::optional<std::string> tab;
  std::optional<std::string> scope;
  CallerSource source = CallerSource::mcp;
  // What the host's gate read to admit the caller, for the host's own checks of the same request.
  std::shared_ptr<const boost::json::object> record;
};

// The gate's refusal; `status` becomes the HTTP status (401 when outside 100 to 999).
struct McpAuthError {
  std::string message;
  std::optional<std::string> error; // an OAuth error code such as "invalid_token"
  std::uint16_t status = 401;
  bool with_metadata = false; // the 401 challenge names the resource metadata
};

inline constexpr std::string_view unauthorized_text =
    "Unauthorized: missing or invalid Lanternix token";

// The 401 refusal without an OAuth error code.
McpAuthError mcp_unauthorized_error(bool with_metadata);

// What the host learns of a request: its path, the address the client used and the port.
struct RequestContext {
  std::string path;
  std::string base_url; // "http://{Host}", or "http://127.0.0.1:{port}" without a Host
  std::uint16_t port = 0;
};

struct ToolDef {
  std::string name;
  std::string description;
  boost::json::value input_schema;
};

ToolDef tool_def(std::string_view name, std::string_view description, boost::json::value schema);

struct ToolError {
  std::string code;
  std::string message;
};

// An object already written as compact JSON text: a tool answer of many rows, written once
// straight from them instead of being built as JSON values first.
struct ObjectText {
  std::string text;
};

// What a tool answers: a JSON value, or an object as its text.
using ToolValue = std::variant<boost::json::value, ObjectText>;
using ToolOutcome = std::expected<ToolValue, ToolError>;
using AuthOutcome = std::expected<McpCaller, McpAuthError>;

// Where a tool may hand the start of its answer's text while it still works out the rest, so
// that the server sends it on at once. Every piece put is the next part of the answer object's
// compact JSON text; the tool then answers the rest of that text as an `ObjectText` (or an error).
class AnswerPieces {
public:
  virtual ~AnswerPieces() = default;
  virtual void put(std::string text) = 0;
};

// The text of {"content": [{"type": "text", "text"}], "isError", "structuredContent" for an
// object}. The value is written as JSON text once (an `ObjectText` is that text already): the
// text item holds it escaped and the structured content is the text as it stands, so a result
// of many rows is never written twice. With an `envelope_head` (the JSON-RPC reply up to its
// result), the text is the whole reply, written in place with its closing brace.
std::string tool_call_result_text(const ToolValue& value, bool is_error,
                                  std::string_view envelope_head = {});
// That text in the parts around the text item's characters, for a result text written in pieces:
// up to the text's opening quote; then from its closing quote to the start of the structured
// content, which is the result text once more.
inline constexpr std::string_view tool_result_text_head = R"({"content":[{"type":"text","text":")";
std::string tool_result_text_middle(bool is_error);
// {"error": {"code", "message"}}.
boost::json::object tool_error_json(const ToolError& error);

// The server's view of whoever stands behind it. Shared by every request of one server and used
// from many tasks at once.
class McpHost {
public:
  virtual ~McpHost() = default;

  // What this caller is offered, in order; built afresh for each call.
  virtual std::vector<ToolDef> list_tools(const McpCaller& caller) = 0;
  // Whether `list_tools` offers the name to this caller. Default: looks through `list_tools`.
  virtual bool offers_tool(const McpCaller& caller, std::string_view name);
  // `pieces`: where the start of the answer's text may go while the tool works; none when the
  // answer goes out whole.
  virtual boost::asio::awaitable<ToolOutcome> invoke_tool(McpCaller caller, std::string name,
                                                          boost::json::value arguments,
                                                          AnswerPieces* pieces) = 0;
  // Default: none.
  virtual std::optional<McpCaller> token_caller(std::string_view token);
  // Default: the 401 refusal without metadata, whatever the token and the path.
  virtual boost::asio::awaitable<AuthOutcome> authenticate(std::optional<std::string> token,
                                                           RequestContext context);
  // Default: none.
  virtual std::optional<boost::json::value> resource_metadata(const RequestContext& context);
};

} // namespace lanternix::mcp
