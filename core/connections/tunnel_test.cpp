#include "core/connections/tunnel_test.hpp"

#include "core/connections/read_access.hpp"
#include "core/connections/tunnel_pool.hpp"
#include "core/core.hpp"
#include "core/params.hpp"
#include "core/workspaces/reload.hpp"
#include "core/workspaces/saved_objects.hpp"
#include "core/workspaces/secret_targets.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/spaces.hpp"
#include "tunnel/tunnel.hpp"

#include <boost/json/object.hpp>
#include <chrono>

namespace lanternix::core {

namespace json = boost::json;

namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

bool has_key(const json::value& object, std::string_view key) {
  return object.is_object() && object.get_object().contains(key);
}

// The tunnel under test: the edit on top of the saved tunnel. The saved password, private key
// and passphrase belong to the saved host and user, so an edit that signs in elsewhere or as
// someone else tests only the secrets it brings itself: otherwise anyone able to send a test
// could have the saved password delivered to a host of their choosing.
Rpc<TunnelBody> tested_body(const json::value& tunnel, const json::value& secrets,
                            const std::optional<TunnelBody>& saved) {
  TunnelBody base = saved.value_or(TunnelBody{});
  auto edited = tunnel_validate(tunnel, secrets, base);
  if (!edited || !saved || same_tunnel_account(*edited, *saved)) {
    return edited;
  }
  base.password.reset();
  base.private_key.reset();
  base.passphrase.reset();
  return tunnel_validate(tunnel, secrets, std::move(base));
}

// A member who may test any configuration: the edited record with its secrets.
Rpc<tunnel::SshTarget> edited_target(Core& core, const RequestScope& scope, json::value tunnel,
                                     const json::value& secrets,
                                     const std::optional<std::string>& id) {
  std::optional<TunnelBody> saved;
  if (id) {
    if (auto found = lookup_tunnel(core, scope, *id)) {
      saved = std::move(*found);
    }
  }
  if (param_text_opt(tunnel, "name").value_or(std::string()).empty()) {
    tunnel.as_object()["name"] = "test";
  }
  auto body = tested_body(tunnel, secrets, saved);
  if (!body) {
    return std::unexpected(body.error());
  }
  // An explicit "hostKey": null tests without this computer's stored pin as well.
  std::optional<std::string> pin_id = id;
  if (has_key(tunnel, "hostKey") && !body->host_key) {
    pin_id.reset();
  }
  return ssh_target_of(core, pin_id, *body);
}

// Any other member: the saved tunnel as it is stored; edits and secrets are ignored.
Rpc<tunnel::SshTarget> saved_target(Core& core, const RequestScope& scope,
                                    const std::optional<std::string>& id) {
  if (!id) {
    return std::unexpected(bilingual_error("forbidden", "只有 Admin 可以测试新隧道",
                                           "Only Admins can test new tunnels"));
  }
  if (auto access = check_tunnel_access(core, scope, *id); !access) {
    return std::unexpected(access.error());
  }
  auto body = lookup_tunnel(core, scope, *id);
  if (!body) {
    return std::unexpected(body.error());
  }
  return ssh_target_of(core, id, *body);
}

} // namespace

awaitable<RpcResult> tunnel_test(std::shared_ptr<Core> core, RequestScope scope,
                                 json::value params) {
  json::value tunnel = param(params, "tunnel");
  if (!tunnel.is_object()) {
    tunnel = json::object{};
  }
  std::optional<std::string> id = param_text_opt(tunnel, "id");
  bool may_test_any = false;
  {
    auto workspace = current_workspace(*core, scope);
    may_test_any = !workspace->team || workspace->me.is_admin;
  }
  auto target = may_test_any
                    ? edited_target(*core, scope, std::move(tunnel), param(params, "secrets"), id)
                    : saved_target(*core, scope, id);
  if (!target) {
    co_return std::unexpected(target.error());
  }

  const Clock::time_point start = Clock::now();
  auto opened = co_await tunnel::open_tunnel(std::move(*target));
  if (!opened) {
    RpcError error = tunnel_error_to_rpc(opened.error(), id.value_or(std::string()));
    co_return json::object{{"ok", false}, {"error", rpc_error_json(error)}};
  }
  TunnelHandle session = std::move(*opened);
  const std::string host_key = session->host_key();
  co_await session->shutdown_tunnel();
  auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  co_return json::object{{"ok", true}, {"hostKey", host_key}, {"latencyMs", latency.count()}};
}

awaitable<RpcResult> tunnel_trust_host_key(std::shared_ptr<Core> core, RequestScope scope,
                                           json::value params) {
  auto tunnel_id = param_text(params, "tunnelId");
  if (!tunnel_id) {
    co_return std::unexpected(tunnel_id.error());
  }
  auto fingerprint = param_text(params, "fingerprint");
  if (!fingerprint) {
    co_return std::unexpected(fingerprint.error());
  }
  if (!host_key_fingerprint_form(*fingerprint)) {
    co_return std::unexpected(bilingual_error("bad_request", "主机密钥指纹格式无效",
                                              "The host key fingerprint is not valid"));
  }
  if (auto access = check_tunnel_access(*core, scope, *tunnel_id); !access) {
    co_return std::unexpected(access.error());
  }
  bool owned = false;
  std::string env_id;
  {
    auto workspace = current_workspace(*core, scope);
    if (const WsObject* object = find_object(*workspace, *tunnel_id)) {
      owned = owns_object(*workspace, *object);
      env_id = object->env_id;
    }
  }
  if (auto pinned = pin_put(core->store, "ssh", *tunnel_id, *fingerprint); !pinned) {
    co_return std::unexpected(pinned.error());
  }
  // A member who does not own a shared tunnel trusts the key for this computer only.
  if (owned) {
    if (auto body = lookup_tunnel(*core, scope, *tunnel_id)) {
      body->host_key = *fingerprint;
      ObjectSave save{*tunnel_id, std::move(env_id), "tunnel", tunnel_body_json(*body),
                      std::nullopt};
      if (auto stored = co_await save_object(core, scope, std::move(save)); !stored) {
        co_return std::unexpected(stored.error());
      }
      if (auto reloaded = reload_current_workspace(*core, scope); !reloaded) {
        co_return std::unexpected(reloaded.error());
      }
    }
  }
  close_tunnel(core->pool, *tunnel_id);
  co_return json::object{};
}

} // namespace lanternix::core
