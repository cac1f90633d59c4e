/*
 * Answers the requests about the local MCP server: its status, its settings and its access tokens.
 * Changing the settings is the involved one: the change goes into the preferences in memory,
 * configure_mcp applies it, and it is saved only after the server had its chance to take the port.
 * The token requests check their parameters and pass the work to the token store.
 */
#include "core/mcp/mcp_methods.hpp"

#include "core/core.hpp"
#include "core/dispatch.hpp"
#include "core/mcp/lifecycle.hpp"
#include "core/mcp/oauth/grant_methods.hpp"
#include "core/mcp/tokens.hpp"
#include "core/params.hpp"
#include "core/store/records.hpp"

#include <boost/json/object.hpp>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

asio::awaitable<RpcResult> mcp_configure(Call& call) {
  auto core = call.core;
  std::uint16_t before = 0;
  {
    std::shared_lock lock(core->prefs_mutex);
    before = core->prefs.mcp_port;
  }
  json::object patch;
  bool port_given = false;
  if (const auto* params = call.params.if_object()) {
    if (const auto* port = params->if_contains("port")) {
      // A negative number or another type is treated as if no port was given. A number that is too
      // large still goes into the patch, where apply_prefs_patch can refuse it.
      if ((port->is_int64() && port->get_int64() >= 0) || port->is_uint64()) {
        patch["mcpPort"] = *port;
        port_given = true;
      }
    }
    if (const auto* enabled = params->if_contains("enabled"); enabled && enabled->is_bool()) {
      patch["mcpEnabled"] = *enabled;
    }
  }
  Prefs copy;
  {
    std::unique_lock lock(core->prefs_mutex);
    // A port the settings cannot hold is refused rather than silently ignored.
    if (auto patched = apply_prefs_patch(core->prefs, patch); !patched) {
      co_return std::unexpected(patched.error());
    }
    // Copied under the lock so that saving later needs no lock.
    copy = core->prefs;
  }
  co_await configure_mcp(core);
  if (port_given && mcp_port_in_use(*core)) {
    const std::uint16_t asked = copy.mcp_port;
    // Going from 4000 to a taken 5000 puts 4000 back, saves that and restarts the server there,
    // while the caller gets the error naming 5000. An `enabled` value from the same request is
    // kept. When the port asked for is the one already set, there is nothing to go back to.
    if (asked != before) {
      {
        std::unique_lock lock(core->prefs_mutex);
        core->prefs.mcp_port = before;
        copy = core->prefs;
      }
      if (auto saved = save_prefs(core->store, copy); !saved) {
        co_return std::unexpected(saved.error());
      }
      co_await configure_mcp(core);
    }
    co_return std::unexpected(bilingual_error("port_in_use", "端口 {} 已被占用",
                                              "Port {} is in use", {std::to_string(asked)}));
  }
  if (auto saved = save_prefs(core->store, copy); !saved) {
    co_return std::unexpected(saved.error());
  }
  co_return mcp_status(*core);
}

RpcResult mcp_tokens(Call& call) {
  // Only a JSON true counts; 1 or "true" leave the list at its default extent.
  const bool all = call.params.is_object() && call.params.get_object().contains("all") &&
                   call.params.get_object().at("all") == json::value(true);
  auto list = list_tokens(*call.core, call.scope, all);
  if (!list) {
    return std::unexpected(list.error());
  }
  return json::value(std::move(*list));
}

RpcResult mcp_tokens_revoke(Call& call) {
  auto id = param_text(call.params, "id");
  if (!id) {
    return std::unexpected(id.error());
  }
  if (auto removed = mcp_token_delete(call.core->store, *id); !removed) {
    return std::unexpected(removed.error());
  }
  return json::object{};
}

} // namespace

void add_mcp_methods(MethodTable& table) {
  table.add_plain("mcp.status",
                  [](Call& call) -> RpcResult { return json::value(mcp_status(*call.core)); });
  table.add("mcp.configure", mcp_configure);
  table.add_plain("mcp.tokens", mcp_tokens);
  table.add_plain("mcp.tokens.create", [](Call& call) -> RpcResult {
    return create_token(*call.core, call.scope, call.params);
  });
  table.add_plain("mcp.tokens.revoke", mcp_tokens_revoke);
  add_oauth_methods(table);
}

} // namespace lanternix::core
