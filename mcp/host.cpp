#include "mcp/host.hpp"

#include "base/json_text.hpp"

#include <algorithm>
#include <utility>

namespace lanternix::mcp {

namespace json = boost::json;

McpAuthError mcp_unauthorized_error(bool with_metadata) {
  return McpAuthError{std::string(unauthorized_text), std::nullopt, 401, with_metadata};
}

ToolDef tool_def(std::string_view name, std::string_view description, json::value schema) {
  return ToolDef{std::string(name), std::string(description), std::move(schema)};
}

namespace {

// The envelope's head, the text item and the flag, then the structured content when `object`
// holds the value's text, then the envelope's end; `text` is the result text itself.
std::string result_text(std::string_view envelope_head, std::string_view text, bool object,
                        bool is_error) {
  // The text item escapes the text once more; the structured content is the text itself. The
  // block is sized once for all of it: a large answer grown by doubling faults in fresh pages
  // for each larger block and copies what it holds into it.
  constexpr std::size_t punctuation = 64;
  base::JsonTextWriter out(envelope_head.size() + tool_result_text_head.size() +
                           base::json_string_length(text) + (object ? text.size() : 0) +
                           punctuation);
  out.literal(envelope_head);
  out.literal(tool_result_text_head);
  out.string_chars(text);
  if (object) {
    out.literal(tool_result_text_middle(is_error));
    out.literal(text);
  } else {
    out.literal(R"("}],"isError":)");
    out.literal(is_error ? "true" : "false");
  }
  out.put('}');
  if (!envelope_head.empty()) {
    out.put('}');
  }
  return std::move(out).finish();
}

} // namespace

std::string tool_result_text_middle(bool is_error) {
  return is_error ? R"("}],"isError":true,"structuredContent":)"
                  : R"("}],"isError":false,"structuredContent":)";
}

std::string tool_call_result_text(const ToolValue& value, bool is_error,
                                  std::string_view envelope_head) {
  if (const auto* written = std::get_if<ObjectText>(&value)) {
    return result_text(envelope_head, written->text, true, is_error);
  }
  const auto& json_value = std::get<json::value>(value);
  if (json_value.is_string()) {
    return result_text(envelope_head, json_value.get_string(), false, is_error);
  }
  return result_text(envelope_head, base::to_json_text(json_value), json_value.is_object(),
                     is_error);
}

json::object tool_error_json(const ToolError& error) {
  json::object inner;
  inner["code"] = error.code;
  inner["message"] = error.message;
  return json::object{{"error", std::move(inner)}};
}

bool McpHost::offers_tool(const McpCaller& caller, std::string_view name) {
  const auto tools = list_tools(caller);
  return std::any_of(tools.begin(), tools.end(),
                     [&](const ToolDef& tool) { return tool.name == name; });
}

std::optional<McpCaller> McpHost::token_caller(std::string_view) {
  return std::nullopt;
}

boost::asio::awaitable<AuthOutcome> McpHost::authenticate(std::optional<std::string>,
                                                          RequestContext) {
  co_return std::unexpected(mcp_unauthorized_error(false));
}

std::optional<json::value> McpHost::resource_metadata(const RequestContext&) {
  return std::nullopt;
}

} // namespace lanternix::mcp
