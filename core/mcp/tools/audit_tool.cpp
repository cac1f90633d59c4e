// audit_query: the team audit log as an AI caller may see it. The page comes from the audit log
// reader; this tool only narrows it to the records of environments the origin reaches, whose AI
// policy lets AI callers read data, and, for a tab's agent, of its connection's environment.
#include "core/core.hpp"
#include "core/gate/audit_log.hpp"
#include "core/language.hpp"
#include "core/mcp/tools/tools_detail.hpp"
#include "core/workspaces/spaces.hpp"

#include <boost/json/array.hpp>
#include <fmt/format.h>

namespace lanternix::core {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// Used when `limit` is missing or is not a whole, non-negative number.
constexpr std::uint64_t audit_default_limit = 50;
// The same ceiling as the "maximum" in the tool's schema; it is applied here as well, because
// `check_argument_keys` looks only at argument names.
constexpr std::uint64_t audit_most = 200;

std::optional<std::string> bound_env_id(const Workspace& workspace, const RunOrigin& origin) {
  if (!origin.bound_conn) {
    return std::nullopt;
  }
  const WsObject* object = find_object(workspace, *origin.bound_conn);
  return object ? std::optional<std::string>(object->env_id) : std::nullopt;
}

// A record is kept only if its environment still exists in the workspace and the origin reaches
// it, so records of a removed environment drop out. A bound environment narrows this further.
bool caller_may_see(const Workspace& workspace, const RunOrigin& origin,
                    const std::optional<std::string>& bound_env, const json::value& record) {
  const json::value* env_value =
      record.is_object() ? record.get_object().if_contains("envId") : nullptr;
  const std::string env_id =
      env_value && env_value->is_string() ? std::string(env_value->get_string()) : "";
  const EnvRec* env = find_env(workspace, env_id);
  if (!env || origin_env_access(workspace, origin, env_id) == Access::none) {
    return false;
  }
  // Callers other than the UI need the policy "full"; "schema" and "off" both hide the record.
  if (origin.source != RunSource::ui && env->ai_policy != "full") {
    return false;
  }
  return !bound_env || *bound_env == env_id;
}

} // namespace

// Looks up the bound environment once for the whole page and keeps the records in their order.
json::array filter_audit_for_caller(const json::array& records, const Workspace& workspace,
                                    const RunOrigin& origin) {
  const auto bound_env = bound_env_id(workspace, origin);
  json::array kept;
  for (const auto& record : records) {
    if (caller_may_see(workspace, origin, bound_env, record)) {
      kept.push_back(record);
    }
  }
  return kept;
}

asio::awaitable<ToolResult> audit_query_tool(ToolCall call) {
  json::object filter;
  // With no limit this is 50, 120 stays 120, and 1000 becomes 200.
  filter["limit"] =
      std::min(count_arg(call.args, "limit").value_or(audit_default_limit), audit_most);
  // Passed on as given, with no check of dates or enum words here; a key that is absent or not a
  // string is left out of the filter.
  for (std::string_view key : {"member", "source", "result", "from", "to", "text"}) {
    if (auto text = arg_str(call.args, key)) {
      filter[key] = *text;
    }
  }
  // The caller may give a name or an id but the filter takes the id; an unknown environment ends
  // the call before the log is read.
  if (auto environment = arg_str(call.args, "environment")) {
    auto env = require_env(*call.core, call.scope, *environment);
    if (!env) {
      co_return std::unexpected(std::move(env.error()));
    }
    filter["envId"] = env->id;
  }
  json::value asked = std::move(filter);
  RpcResult page = co_await query_audit(call.core, call.scope, std::move(asked));
  if (!page) {
    co_return page;
  }
  const json::object& answer = page->as_object();
  const json::value* records = answer.if_contains("records");
  const json::value* more = answer.if_contains("more");
  auto workspace = current_workspace(*call.core, call.scope);
  // Filtering comes after the page was read, so the answer may be shorter than the limit: 50
  // records read with 20 hidden gives 30, while "more" still speaks of the unfiltered page.
  json::array kept = records && records->is_array()
                         ? filter_audit_for_caller(records->as_array(), *workspace, call.origin)
                         : json::array{};
  // Counted before `kept` is moved into the answer.
  const std::size_t shown = kept.size();
  json::value note = nullptr;
  if (!workspace->team) {
    note = pick_text("个人工作区没有审计", "Personal workspaces have no audit log");
  }
  co_return json::object{{"records", std::move(kept)},
                         {"more", more ? *more : json::value(nullptr)},
                         {"summary", language_is_english() ? fmt::format("{} records", shown)
                                                           : fmt::format("{} 条记录", shown)},
                         {"note", std::move(note)}};
}

} // namespace lanternix::core
