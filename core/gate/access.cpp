/*
 * Decides whether a request's origin may see a saved connection and at what level, and turns a
 * permitted connection into the target a run uses. Visibility comes first: connection_access
 * applies it to one workspace snapshot, then lowers the level for read-only origins, and both
 * resolve_tool_connection and record_rejection build on its answer. The "off" policy already hides
 * a connection from AI sources here, while the finer "schema" rule sits in check_ai_policy, which
 * resolve_tool_connection does not call.
 */
#include "core/gate/access.hpp"

#include "core/core.hpp"
#include "core/gate/history.hpp"
#include "core/workspaces/saved_objects.hpp"
#include "core/workspaces/spaces.hpp"

#include <algorithm>

namespace lanternix::core {

namespace {

// An absent list allows every environment, while a present but empty list allows none.
bool env_allowed(const RunOrigin& origin, std::string_view env_id) {
  if (!origin.env_ids) {
    return true;
  }
  return std::find(origin.env_ids->begin(), origin.env_ids->end(), env_id) != origin.env_ids->end();
}

// Neither grant can raise the other: write on the connection with read on its environment gives
// read.
Access member_access(const Workspace& workspace, const WsObject& object) {
  return lesser(object_access(workspace, object), env_access(workspace, object.env_id));
}

RpcError connection_not_found() {
  return bilingual_error("not_found", "没有这个连接", "Connection not found");
}

} // namespace

bool object_in_scope(const Workspace& workspace, const WsObject& object) {
  if (!workspace.team) {
    return false;
  }
  // A pipeline's own shares are not looked at: the walk follows parents to the first object of
  // another type, and a missing parent puts the pipeline out of scope.
  const WsObject* reached = &object;
  // Bounded by the number of objects, so a cycle of pipelines ends too.
  for (std::size_t hops = 0; reached->type == "pipeline"; ++hops) {
    // With two pipelines that name each other and no other objects, the walk follows three links
    // and gives up when hops is 3.
    if (!reached->meta.parent || hops > workspace.objects.size()) {
      return false;
    }
    reached = find_object(workspace, *reached->meta.parent);
    if (!reached) {
      return false;
    }
  }
  if (!owns_object(workspace, *reached)) {
    return true;
  }
  return reached->meta.share_all.has_value() || !reached->meta.shares.empty();
}

bool connection_visible(const RunOrigin& origin, const Workspace& workspace,
                        const WsObject& object) {
  if (!origin.workspace.empty() && origin.workspace != workspace.id) {
    return false;
  }
  if (object.type != "connection") {
    return false;
  }
  if (origin.restricted && !object_in_scope(workspace, object)) {
    return false;
  }
  if (member_access(workspace, object) == Access::none) {
    return false;
  }
  if (is_ai_source(origin.source)) {
    // An environment that cannot be found counts as "off" for AI sources, so a dangling env_id
    // hides the connection.
    const EnvRec* env = find_env(workspace, object.env_id);
    if (!env || env->ai_policy == "off") {
      return false;
    }
  }
  if (!env_allowed(origin, object.env_id)) {
    return false;
  }
  return !origin.bound_conn || *origin.bound_conn == object.id;
}

Access connection_access(Core& core, const RequestScope& scope, const RunOrigin& origin,
                         std::string_view conn_id) {
  auto workspace = current_workspace(core, scope);
  // The object points into the snapshot, so workspace has to stay alive until the level is worked
  // out.
  const WsObject* object = find_object(*workspace, conn_id);
  if (!object || !connection_visible(origin, *workspace, *object)) {
    return Access::none;
  }
  // Visibility has already applied the allowed environments.
  Access level = member_access(*workspace, *object);
  if (origin.read_only && level == Access::write) {
    return Access::read;
  }
  return level;
}

Rpc<ConnTarget> resolve_tool_connection(Core& core, const RequestScope& scope,
                                        const RunOrigin& origin, std::string_view conn_id,
                                        Access needed) {
  // Tested before any lookup, so a bound session gets the same "forbidden" for another id whether
  // or not that id exists.
  if (origin.bound_conn && *origin.bound_conn != conn_id) {
    return std::unexpected(bilingual_error("forbidden", "这个 Agent 会话只能访问当前标签页的连接",
                                           "This Agent session can only use the current tab's "
                                           "connection"));
  }
  const Access level = connection_access(core, scope, origin, conn_id);
  // For other sources an unknown id passes through here, so that open_connection supplies its
  // error.
  if (level == Access::none) {
    if (is_ai_source(origin.source)) {
      return std::unexpected(connection_not_found());
    }
    if (find_object(*current_workspace(core, scope), conn_id)) {
      return std::unexpected(bilingual_error("forbidden", "你没有这个连接的访问权限",
                                             "You have no access to this connection"));
    }
  }
  auto resolved = open_connection(core, scope, conn_id);
  if (!resolved) {
    return std::unexpected(resolved.error());
  }
  // Compared after opening because the read-only message needs the environment and connection
  // names. The test relies on Access being ordered from none up to write.
  if (level < needed) {
    if (level == Access::none) {
      return std::unexpected(bilingual_error("forbidden", "你没有这个环境的访问权限",
                                             "You have no access to this environment"));
    }
    return std::unexpected(
        bilingual_error("read_only", "你在 {} 只有只读权限（{} 的共享或你的角色）",
                        "You have read-only access in {} ({}'s share or your role)",
                        {resolved->env.name, resolved->body.name}));
  }
  return ConnTarget{std::move(resolved->env), std::move(resolved->body.name),
                    std::move(resolved->body.kind)};
}

Rpc<void> check_ai_policy(RunSource source, const EnvRec& env, bool reads_data) {
  if (!is_ai_source(source)) {
    return {};
  }
  if (env.ai_policy == "off") {
    return std::unexpected(bilingual_error(
        "forbidden", "环境 {} 的 AI 策略是「关闭」：Agent 和 MCP 不能访问",
        "The AI policy of {} is Off: the Agent and MCP can't access it", {env.name}));
  }
  // Under "schema" a call passes when reads_data is false, so the caller has to report truthfully
  // whether it returns data.
  if (env.ai_policy == "schema" && reads_data) {
    return std::unexpected(
        bilingual_error("forbidden", "环境 {} 的 AI 策略是「仅结构」：Agent 只能看结构，不能查数据",
                        "The AI policy of {} is Schema only: AI tools (the Agent, MCP, lanx) can "
                        "read structure, not data",
                        {env.name}));
  }
  return {};
}

void record_rejection(Core& core, const RequestScope& scope, const RunOrigin& origin,
                      std::string_view conn_id, std::string_view statement, std::string_view reason,
                      std::string_view kind) {
  // Other sources skip this test, so their refusal is recorded even without access, provided the
  // connection opens.
  if (is_ai_source(origin.source) &&
      connection_access(core, scope, origin, conn_id) == Access::none) {
    return;
  }
  auto resolved = open_connection(core, scope, conn_id);
  if (!resolved) {
    return;
  }
  HistoryEntry entry;
  entry.env = std::move(resolved->env);
  entry.conn_id = std::string(conn_id);
  entry.conn_name = std::move(resolved->body.name);
  entry.statement = std::string(statement);
  entry.result = "rejected";
  entry.reason = std::string(reason);
  entry.kind = std::string(kind);
  record_history_or_log(core, scope, origin, entry);
}

} // namespace lanternix::core
