#include "mcp/host.hpp"

#include "base/json_text.hpp"

#include <boost/json/array.hpp>
#include <utility>

namespace lanternix::mcp {

namespace json = boost::json;

McpAuthError mcp_unauthorized_error(bool with_metadata) {
  return McpAuthError{std::string(unauthorized_text), std::nullopt, 401, with_metadata};
}

ToolDef tool_def(std::string_view name, std::string_view description, json::value schema) {
  return ToolDef{std::string(name), std::string(description), std::move(schema)};
}

json::object tool_call_result(const json::value& value, bool is_error) {
  return tool_call_result(json::value(value), is_error);
}

json::object tool_call_result(json::value&& value, bool is_error) {
  std::string text =
      value.is_string() ? std::string(value.get_string()) : base::to_json_text(value);
  json::object item;
  item["type"] = "text";
  item["text"] = std::move(text);
  json::array content;
  content.push_back(std::move(item));
  json::object result;
  result["content"] = std::move(content);
  result["isError"] = is_error;
  if (value.is_object()) {
    result["structuredContent"] = std::move(value); // moved: a result can hold many rows
  }
  return result;
}

json::object tool_error_json(const ToolError& error) {
  json::object inner;
  inner["code"] = error.code;
  inner["message"] = error.message;
  return json::object{{"error", std::move(inner)}};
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
