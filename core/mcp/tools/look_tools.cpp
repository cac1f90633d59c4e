// list_environments, list_connections and describe: how an AI caller finds its way before it
// queries. They read a snapshot of the workspace, and describe the live database through the
// pooled read account; none of them writes anything.
#include "core/connections/pool.hpp"
#include "core/core.hpp"
#include "core/gate/access.hpp"
#include "core/language.hpp"
#include "core/mcp/tools/tools_detail.hpp"
#include "core/workspaces/spaces.hpp"
#include "engines/engine.hpp"
#include "engines/listing.hpp"
#include "engines/redis/browse.hpp"
#include "engines/structure.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <fmt/format.h>
#include <map>
#include <set>

namespace lanternix::core {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// describe answers at most this many objects, and for Redis this many key patterns from one
// scan step of `key_sample` keys.
constexpr std::size_t objects_most = 300;
constexpr std::size_t patterns_most = 60;
constexpr std::uint64_t key_sample = 1000;

// Gives JSON null for an unread body, a body that isn't an object or a missing key, so the items
// built from it keep all their keys.
json::value body_member(const WsObject& object, std::string_view key) {
  if (!object.read || !object.read->is_object()) {
    return nullptr;
  }
  const auto* value = object.read->get_object().if_contains(key);
  return value ? *value : json::value(nullptr);
}

json::object connection_item(const Workspace& workspace, const WsObject& object) {
  const EnvRec* env = find_env(workspace, object.env_id);
  const std::string env_name = env ? env->name : std::string();
  json::value name = body_member(object, "name");
  json::object item;
  item["id"] = object.id;
  item["name"] = name;
  item["environment"] = env_name;
  item["engine"] = body_member(object, "kind");
  item["database"] = body_member(object, "database");
  // For example, "orders" in environment "staging" gives "staging/orders". Without a string name
  // the ref is empty, while `name` itself is still passed on as stored.
  item["ref"] = name.is_string()
                    ? fmt::format("{}/{}", env_name, std::string_view(name.get_string()))
                    : std::string();
  return item;
}

// Every test here can only drop an object; one that passes them all is listed. The caller's access
// and its bound connection are tested on each object, so a filter by environment never widens what
// is seen.
bool listed_for(const ToolCall& call, const Workspace& workspace, const WsObject& object,
                const std::optional<std::string>& env_filter) {
  if (object.type != "connection") {
    return false;
  }
  if (env_filter && object.env_id != *env_filter) {
    return false;
  }
  if (connection_access(*call.core, call.scope, call.origin, object.id) == Access::none) {
    return false;
  }
  if (call.origin.bound_conn && *call.origin.bound_conn != object.id) {
    return false;
  }
  // Only the policy "off" hides a connection, and only from AI sources; under "schema" it stays
  // listed. An environment that isn't found hides nothing by this test.
  if (is_ai_source(call.origin.source)) {
    if (const EnvRec* env = find_env(workspace, object.env_id); env && env->ai_policy == "off") {
      return false;
    }
  }
  // A connection whose body could not be read is left out, instead of being listed with null
  // fields.
  return object.read.has_value();
}

// Columns are tried before fields, so a structure with both is summed up by its columns; one with
// neither gets the plain word. A member that isn't an array counts as absent.
std::string structure_summary(const json::object& structure) {
  auto length = [&](std::string_view key) -> std::optional<std::size_t> {
    const auto* value = structure.if_contains(key);
    return value && value->is_array() ? std::optional(value->get_array().size()) : std::nullopt;
  };
  if (auto columns = length("columns")) {
    // Missing indexes count as zero: 12 columns and no `indexes` array read as "12 列 · 0 个索引".
    const std::size_t indexes = length("indexes").value_or(0);
    return language_is_english()
               ? fmt::format("{} · {}", count_phrase(*columns, "column", "columns"),
                             count_phrase(indexes, "index", "indexes"))
               : fmt::format("{} 列 · {} 个索引", *columns, indexes);
  }
  if (auto fields = length("fields")) {
    return language_is_english() ? count_phrase(*fields, "field", "fields")
                                 : fmt::format("{} 个字段", *fields);
  }
  return std::string(pick_text("结构", "Structure"));
}

// Keys grouped by the text before their first ":" ("user:*"); other keys are their own pattern.
json::object key_patterns(const engines::ScanPage& page) {
  struct Pattern {
    std::uint64_t sampled = 0;
    std::set<std::string> types;
  };
  std::map<std::string, Pattern> patterns; // ascending byte order
  for (const auto& key : page.keys) {
    const auto colon = key.key.find(':');
    // Only the first colon counts: "user:42:name" and "user:7" both fall under "user:*", while
    // "counter" stays "counter".
    const std::string name = colon == std::string::npos ? key.key : key.key.substr(0, colon) + ":*";
    Pattern& pattern = patterns[name];
    ++pattern.sampled;
    pattern.types.insert(key.type);
  }
  std::vector<std::pair<std::string, Pattern>> ordered(patterns.begin(), patterns.end());
  // The sort must be stable: patterns with equal counts keep the map's byte order, so the same
  // sample always gives the same list and the same cut below.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return a.second.sampled > b.second.sampled;
  });
  if (ordered.size() > patterns_most) {
    ordered.resize(patterns_most);
  }
  json::array items;
  for (const auto& [name, pattern] : ordered) {
    json::array types;
    for (const auto& type : pattern.types) {
      types.emplace_back(type);
    }
    items.push_back(
        json::object{{"pattern", name}, {"sampled", pattern.sampled}, {"types", std::move(types)}});
  }
  // Counts the whole page, including keys whose pattern was cut above, so the `sampled` numbers
  // may add up to less than this.
  const std::size_t sampled = page.keys.size();
  return json::object{{"engine", "redis"},
                      {"keyPatterns", std::move(items)},
                      {"sampledKeys", sampled},
                      {"summary", language_is_english() ? fmt::format("{} keys sampled", sampled)
                                                        : fmt::format("抽样 {} 个 key", sampled)}};
}

// `pooled` is taken by value because `client` points into its engine: the coroutine's own copy
// keeps that engine there until the scan has answered.
asio::awaitable<RpcResult> describe_redis(PooledEngine pooled, std::string database) {
  const auto* client = std::get_if<engines::RedisClient>(&pooled.engine->client);
  if (client == nullptr) {
    co_return std::unexpected(rpc_error("bad_request", "not a Redis connection"));
  }
  // Arguments named before the await: g++ 12 may free a temporary made inside it twice.
  std::string db = database.empty() ? std::string("0") : std::move(database);
  // One step from the start of the keyspace; the page's next cursor is not followed, so a large
  // database is described from a sample.
  std::string cursor = "0";
  std::string pattern = "*";
  auto page = co_await engines::redis_scan(*client, std::move(db), std::move(cursor),
                                           std::move(pattern), std::nullopt, key_sample);
  if (!page) {
    co_return std::unexpected(engine_error_to_rpc(page.error()));
  }
  co_return key_patterns(*page);
}

asio::awaitable<RpcResult> describe_objects(PooledEngine pooled, std::string database,
                                            std::string kind) {
  auto objects = co_await engines::list_objects(pooled.engine, std::move(database));
  if (!objects) {
    co_return std::unexpected(engine_error_to_rpc(objects.error()));
  }
  json::array items = engines::objects_json(*objects);
  // Taken before the cut, so the summary tells the true size: 450 objects answer 300 items and
  // "450 objects".
  const std::size_t total = items.size();
  if (items.size() > objects_most) {
    items.resize(objects_most);
  }
  co_return json::object{{"engine", kind},
                         {"server", pooled.engine->version},
                         {"objects", std::move(items)},
                         {"summary", language_is_english() ? fmt::format("{} objects", total)
                                                           : fmt::format("{} 个对象", total)}};
}

asio::awaitable<RpcResult> describe_one(PooledEngine pooled, std::string database,
                                        std::string object, std::string kind) {
  auto structure =
      co_await engines::describe_object(pooled.engine, std::move(database), std::move(object));
  if (!structure) {
    co_return std::unexpected(engine_error_to_rpc(structure.error()));
  }
  // A structure that isn't a JSON object is answered as it came, without summary or engine.
  if (auto* fields = structure->if_object()) {
    (*fields)["summary"] = structure_summary(*fields);
    (*fields)["engine"] = kind;
  }
  co_return std::move(*structure);
}

} // namespace

// An environment is left out only when the caller has no access to it. Its AI policy is reported
// and not filtered on here, unlike in list_connections_tool, so a model can see why an environment
// shows no connections.
asio::awaitable<ToolResult> list_environments_tool(ToolCall call) {
  auto workspace = current_workspace(*call.core, call.scope);
  json::array items;
  for (const auto& env : workspace->envs) {
    const Access level = origin_env_access(*workspace, call.origin, env.id);
    if (level == Access::none) {
      continue;
    }
    items.push_back(json::object{{"id", env.id},
                                 {"name", env.name},
                                 {"access", level == Access::write ? "write" : "read"},
                                 {"protected", env.is_protected},
                                 {"aiPolicy", env.ai_policy}});
  }
  // Read before `items` is moved into the answer: the braces are evaluated in order, so a size
  // taken in the summary would come after the move. The connection list below does the same.
  const std::size_t count = items.size();
  co_return json::object{{"workspace", workspace_display_name(*workspace)},
                         {"environments", std::move(items)},
                         {"summary", language_is_english()
                                         ? count_phrase(count, "environment", "environments")
                                         : fmt::format("{} 个环境", count)}};
}

asio::awaitable<ToolResult> list_connections_tool(ToolCall call) {
  std::optional<std::string> env_filter;
  // Without this argument every environment is searched. One that can't be resolved answers its
  // error, not an empty list, so a mistyped name isn't taken for an environment without
  // connections.
  if (auto wanted = arg_str(call.args, "environment")) {
    auto env = require_env(*call.core, call.scope, *wanted);
    if (!env) {
      co_return std::unexpected(std::move(env.error()));
    }
    env_filter = env->id;
  }
  auto workspace = current_workspace(*call.core, call.scope);
  json::array items;
  for (const auto& object : workspace->objects) {
    if (listed_for(call, *workspace, object, env_filter)) {
      items.push_back(connection_item(*workspace, object));
    }
  }
  const std::size_t count = items.size();
  co_return json::object{{"connections", std::move(items)},
                         {"summary", language_is_english() ? fmt::format("{} connections", count)
                                                           : fmt::format("{} 个连接", count)}};
}

// Opening the handle comes first, so a refusal or a failed connection is answered before any
// describing starts. Exactly one of the three branches then runs, which is why each may move the
// pooled engine and the database out of `opened`.
asio::awaitable<ToolResult> describe_tool(ToolCall call) {
  auto opened = co_await open_structure_handle(call);
  if (!opened) {
    co_return std::unexpected(std::move(opened.error()));
  }
  std::string kind = std::move(opened->target.kind);
  // A named object is tested before the engine's kind, so on Redis too it goes to describe_one;
  // the key sample is answered only when no object is named.
  if (auto object = arg_str(call.args, "object")) {
    co_return co_await describe_one(std::move(opened->pooled), std::move(opened->database),
                                    std::move(*object), std::move(kind));
  }
  if (kind == "redis") {
    co_return co_await describe_redis(std::move(opened->pooled), std::move(opened->database));
  }
  co_return co_await describe_objects(std::move(opened->pooled), std::move(opened->database),
                                      std::move(kind));
}

} // namespace lanternix::core
