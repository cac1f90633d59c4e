/*
 * Connects the request names of the workspace family to the functions that serve them.
 * add_workspace_methods fills the method table with small arms: each takes what it needs from the
 * Call, passes on the core and the scope, and returns the handler's result or error unchanged.
 * Plain arms return their result directly, the others are coroutines. Deleting a connection and
 * deleting a pipeline share one routine that also reloads the current workspace.
 */
#include "core/workspaces/workspace_methods.hpp"

#include "core/core.hpp"
#include "core/dispatch.hpp"
#include "core/params.hpp"
#include "core/workspaces/environments.hpp"
#include "core/workspaces/fields.hpp"
#include "core/workspaces/move.hpp"
#include "core/workspaces/reload.hpp"
#include "core/workspaces/saved_objects.hpp"
#include "core/workspaces/sealed_target.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/switch.hpp"
#include "core/workspaces/tree.hpp"

namespace lanternix::core {

namespace json = boost::json;

namespace {

using boost::asio::awaitable;

// One item that is not a string fails the whole list, so env_reorder is never started with part of
// the ids; an empty array passes as an empty list.
Rpc<std::vector<std::string>> text_list(const json::value& value) {
  if (!value.is_array()) {
    return std::unexpected(invalid_data(invalid_type_text(value, "a sequence of strings")));
  }
  std::vector<std::string> out;
  for (const json::value& item : value.get_array()) {
    if (!item.is_string()) {
      return std::unexpected(invalid_data(invalid_type_text(item, "a string")));
    }
    out.emplace_back(item.get_string());
  }
  return out;
}

// Deletes one object, then brings the tree up to date.
awaitable<RpcResult> delete_then_reload(Call& call, bool housekeeping) {
  auto id = param_text(call.params, "id");
  if (!id) {
    co_return std::unexpected(id.error());
  }
  if (auto deleted = co_await conn_delete(call.core, call.scope, *id); !deleted) {
    co_return std::unexpected(deleted.error());
  }
  // The reload must follow the deletion, or it would read the object back in. An error from here
  // arrives after the deletion succeeded, so it does not mean that the object is still there.
  if (auto reloaded = reload_current_workspace(*call.core, call.scope); !reloaded) {
    co_return std::unexpected(reloaded.error());
  }
  if (housekeeping) {
    // The link may be unset, in which case this step is skipped and the request still succeeds.
    if (const auto* run = call.core->workspaces.links.share_housekeeping.get()) {
      co_await (*run)(call.core, call.scope);
    }
  }
  co_return json::object{};
}

// An arm that takes the required text parameter `id`.
template <typename Handler> MethodArm with_id(Handler handler) {
  // The handler is read from the lambda's own closure once the coroutine runs, so the stored arm,
  // like the call it refers to, must stay alive until the awaitable has finished.
  return [handler](Call& call) -> awaitable<RpcResult> {
    auto id = param_text(call.params, "id");
    if (!id) {
      co_return std::unexpected(id.error());
    }
    co_return co_await handler(call.core, call.scope, std::move(*id));
  };
}

// An arm that hands the handler the whole parameters.
template <typename Handler> MethodArm with_params(Handler handler) {
  // Checks nothing itself: missing or wrong parameters are left to the handler.
  return [handler](Call& call) -> awaitable<RpcResult> {
    co_return co_await handler(call.core, call.scope, call.params);
  };
}

} // namespace

void add_workspace_methods(MethodTable& table) {
  table.add_plain("tree.get",
                  [](Call& call) -> RpcResult { return tree_get(*call.core, call.scope); });
  table.add_plain("team.settings", [](Call& call) -> RpcResult {
    return team_settings_json(current_workspace(*call.core, call.scope)->settings);
  });
  table.add("env.save", with_params(env_save));
  table.add("env.delete", with_id(env_delete));
  table.add("env.reorder", [](Call& call) -> awaitable<RpcResult> {
    auto ids = text_list(param(call.params, "ids"));
    if (!ids) {
      co_return std::unexpected(ids.error());
    }
    co_return co_await env_reorder(call.core, call.scope, std::move(*ids));
  });
  table.add("ws.switch", with_id(ws_switch));
  table.add("conn.save", with_params(conn_save));
  table.add("conn.acceptTarget", with_params(conn_accept_target));
  table.add("tunnel.save", with_params(tunnel_save));
  // Both deletions go through conn_delete by id; only the one for connections asks for the share
  // housekeeping afterwards.
  table.add("conn.delete",
            [](Call& call) -> awaitable<RpcResult> { return delete_then_reload(call, true); });
  table.add("mongo.pipelines.delete",
            [](Call& call) -> awaitable<RpcResult> { return delete_then_reload(call, false); });
  table.add("tunnel.delete", with_id(tunnel_delete));
  table.add("obj.move", with_params(obj_move));
  table.add("conn.copyTo", with_params(conn_copy_to));
  table.add_plain("conn.copyTargets",
                  [](Call& call) -> RpcResult { return conn_copy_targets(*call.core); });
}

} // namespace lanternix::core
