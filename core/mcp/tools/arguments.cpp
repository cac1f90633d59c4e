// The readers of tool arguments, the connection a call names, and the small shared checks and
// texts of the tools.
#include "core/core.hpp"
#include "core/gate/access.hpp"
#include "core/mcp/tools/tools_detail.hpp"
#include "core/workspaces/spaces.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <vector>

namespace lanternix::core {

namespace json = boost::json;

namespace {

// An object whose body was not read, or has no string name, gives an empty view. The view points
// into the object, so the object must outlive it.
std::string_view body_name(const WsObject& object) {
  if (!object.read || !object.read->is_object()) {
    return {};
  }
  const auto* name = object.read->get_object().if_contains("name");
  return name != nullptr && name->is_string() ? std::string_view(name->get_string())
                                              : std::string_view();
}

// Compares the whole name, case included. Visibility is part of the match, so a connection hidden
// from the origin neither answers a name nor makes it ambiguous.
bool connection_name_matches(const RunOrigin& origin, const Workspace& workspace,
                             const WsObject& object, std::string_view name,
                             const std::optional<std::string_view>& env_name) {
  if (body_name(object) != name) {
    return false;
  }
  if (env_name) {
    // An environment that isn't found counts as having an empty name, so it can't match a named
    // one.
    const EnvRec* env = find_env(workspace, object.env_id);
    if ((env ? std::string_view(env->name) : std::string_view()) != *env_name) {
      return false;
    }
  }
  return connection_visible(origin, workspace, object);
}

} // namespace

// Tries the text as an id first, then as a name or environment/name. An id the origin may not see
// falls through to the name search, so with no match there it gets the same not_found as an
// unknown id.
Rpc<std::string> resolve_connection_ref(Core& core, const ToolCall& call, std::string_view ref) {
  auto workspace = current_workspace(core, call.scope);
  if (const WsObject* object = find_object(*workspace, ref);
      object != nullptr && connection_visible(call.origin, *workspace, *object)) {
    return std::string(ref);
  }
  std::optional<std::string_view> env_name;
  std::string_view name = ref;
  // Splits at the first slash: "prod/orders/eu" means environment "prod" and name "orders/eu". A
  // name that itself holds a slash therefore needs its environment in front, or the id.
  if (auto slash = ref.find('/'); slash != std::string_view::npos) {
    env_name = ref.substr(0, slash);
    name = ref.substr(slash + 1);
  }
  // Collects every match instead of stopping at the first, so a repeated name becomes an error
  // rather than an arbitrary choice. Two of the same name in one environment can only be told
  // apart by id.
  std::vector<std::string> found;
  for (const auto& object : workspace->objects) {
    if (connection_name_matches(call.origin, *workspace, object, name, env_name)) {
      found.push_back(object.id);
    }
  }
  if (found.empty()) {
    return std::unexpected(bilingual_error("not_found",
                                           "没有叫 {} 的连接（用 list_connections 看可用的）",
                                           "No connection named {} (see list_connections)", {ref}));
  }
  if (found.size() > 1) {
    return std::unexpected(bilingual_error("bad_request", "有多个叫 {} 的连接，请写成 环境/连接名",
                                           "Several connections are named {}: write "
                                           "environment/name",
                                           {name}));
  }
  return std::move(found.front());
}

// A value of another type counts as absent, so callers fall back to their default; an empty string
// is still a value.
std::optional<std::string> arg_str(const json::object& args, std::string_view key) {
  const auto* value = args.if_contains(key);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return std::string(value->get_string());
}

// A `connection` argument wins over the origin's bound connection. The bound id is returned
// unchecked here; `readable_connection` checks access afterwards.
Rpc<std::string> tool_connection_arg(Core& core, const ToolCall& call) {
  if (auto ref = arg_str(call.args, "connection")) {
    return resolve_connection_ref(core, call, *ref);
  }
  if (call.origin.bound_conn) {
    return *call.origin.bound_conn;
  }
  return std::unexpected(rpc_error("bad_request", "missing `connection` (see list_connections)"));
}

// Matches id or name, first in workspace order, and returns a copy that outlives the workspace
// pointer held here. It checks no access.
Rpc<EnvRec> require_env(Core& core, const RequestScope& scope, std::string_view text) {
  auto workspace = current_workspace(core, scope);
  const auto& envs = workspace->envs;
  auto found = std::find_if(envs.begin(), envs.end(),
                            [&](const EnvRec& env) { return env.id == text || env.name == text; });
  if (found == envs.end()) {
    return std::unexpected(
        bilingual_error("not_found", "没有叫 {} 的环境", "No environment named {}", {text}));
  }
  return *found;
}

std::optional<std::string> tab_database(const ToolCall& call) {
  if (!call.origin.tab_id) {
    return std::nullopt;
  }
  // The lock is held until the result has been copied out of the map.
  std::lock_guard lock(call.core->agent.db_mutex);
  auto found = call.core->agent.tab_databases.find(*call.origin.tab_id);
  return found == call.core->agent.tab_databases.end() ? std::nullopt : found->second;
}

// The argument wins over the tab's database, whereas `open_structure_handle` looks at the argument
// alone.
std::optional<std::string> statement_database(const ToolCall& call) {
  if (auto db = arg_str(call.args, "database")) {
    return db;
  }
  return tab_database(call);
}

// Accepts a whole number however JSON holds it: 50 and 50.0 both give 50, while -1, 2.5 and "50"
// give none. Zero is passed on.
std::optional<std::uint64_t> count_arg(const json::object& args, std::string_view key) {
  const auto* value = args.if_contains(key);
  if (value == nullptr) {
    return std::nullopt;
  }
  if (value->is_uint64()) {
    return value->get_uint64();
  }
  if (value->is_int64() && value->get_int64() >= 0) {
    return static_cast<std::uint64_t>(value->get_int64());
  }
  if (value->is_double()) {
    const double number = value->get_double();
    // Going through an integer drops the fraction: 2.5 becomes 2, which differs, so it is refused.
    if (number >= 0 && number == static_cast<double>(static_cast<std::uint64_t>(number))) {
      return static_cast<std::uint64_t>(number);
    }
  }
  return std::nullopt;
}

// No `env_ids` means no restriction, but an empty list reaches nothing. Read-only origins are
// capped at read, and a level of none stays none.
Access origin_env_access(const Workspace& workspace, const RunOrigin& origin,
                         std::string_view env_id) {
  if (origin.env_ids &&
      std::find(origin.env_ids->begin(), origin.env_ids->end(), env_id) == origin.env_ids->end()) {
    return Access::none;
  }
  const Access level = env_access(workspace, env_id);
  return origin.read_only ? lesser(level, Access::read) : level;
}

Rpc<ReadableConnection> readable_connection(const ToolCall& call) {
  auto conn_id = tool_connection_arg(*call.core, call);
  if (!conn_id) {
    return std::unexpected(std::move(conn_id.error()));
  }
  auto target =
      resolve_tool_connection(*call.core, call.scope, call.origin, *conn_id, Access::read);
  if (!target) {
    return std::unexpected(std::move(target.error()));
  }
  return ReadableConnection{std::move(*conn_id), std::move(*target)};
}

// `call` is held by reference across the suspension, so the caller must keep it alive until this
// finishes. The policy is checked before a pooled connection is asked for.
boost::asio::awaitable<Rpc<StructureHandle>> open_structure_handle(const ToolCall& call) {
  auto named = readable_connection(call);
  if (!named) {
    co_return std::unexpected(std::move(named.error()));
  }
  const EnvRec& env = named->target.env;
  if (is_ai_source(call.origin.source) && env.ai_policy == "off") {
    co_return std::unexpected(bilingual_error("forbidden", "环境 {} 的 AI 策略是「关闭」",
                                              "The AI policy of {} is Off", {env.name}));
  }
  std::optional<std::string> db = arg_str(call.args, "database");
  // Copied before `db` is moved away below; it is empty when the call names no database.
  std::string database = db.value_or(std::string());
  auto pooled = co_await get_pooled(call.core, call.scope, named->id, std::move(db), false);
  if (!pooled) {
    co_return std::unexpected(std::move(pooled.error()));
  }
  co_return StructureHandle{std::move(named->target), std::move(*pooled), std::move(database)};
}

// Zero takes the plural: "0 rows", "1 row", "2 rows".
std::string count_phrase(std::uint64_t n, std::string_view singular, std::string_view plural) {
  return n == 1 ? fmt::format("1 {}", singular) : fmt::format("{} {}", n, plural);
}

} // namespace lanternix::core
