/*
 * Turns saved tunnel records into open SSH tunnels and takes them down again. An open runs from
 * lookup_tunnel through ssh_target_of to the pool's open_tunnel, and its result enters the shared
 * map only if no removal happened since the mark was taken. The closing functions first take
 * tunnels out of the map and then shut them down, so a new request cannot find one that is going
 * away. Live states are set per tunnel id, while the map holds one tunnel per id and workspace.
 */
#include "core/connections/tunnel_pool.hpp"

#include "base/async/task.hpp"
#include "core/connections/pool.hpp"
#include "core/core.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/workspace_store.hpp"
#include "tunnel/tunnel.hpp"

#include <boost/json/object.hpp>
#include <set>
#include <vector>

namespace lanternix::core {

namespace json = boost::json;

namespace {

// Takes the handle by value so that the coroutine's own frame keeps the tunnel alive until the
// shutdown has finished, even when the caller has let go of it.
boost::asio::awaitable<void> shut_down(TunnelHandle tunnel) {
  co_await tunnel->shutdown_tunnel();
}

std::string tunnel_prefix(std::string_view tunnel_id) {
  return std::string(tunnel_id) + "|";
}

// The tunnel id of a tunnel key: everything before its first "|".
std::string tunnel_id_of_key(std::string_view key) {
  // A key without "|" comes back whole, because find then gives npos.
  return std::string(key.substr(0, key.find('|')));
}

TunnelMap::Taken take_all(ConnPool& pool) {
  return pool.tunnels.take_where([](std::string_view) { return true; });
}

// Hands the taken entries back so that a caller can still read their keys, as
// drop_workspace_tunnels does to report states.
TunnelMap::Taken shut_down_all(TunnelMap::Taken taken) {
  for (const auto& [key, tunnel] : taken) {
    shutdown_in_background(tunnel);
  }
  return taken;
}

} // namespace

Rpc<TunnelBody> lookup_tunnel(Core& core, const RequestScope& scope, std::string_view tunnel_id) {
  auto workspace = current_workspace(core, scope);
  const WsObject* object = find_object(*workspace, tunnel_id);
  if (!object || object->type != "tunnel") {
    return std::unexpected(bilingual_error("not_found", "没有这条隧道", "Tunnel not found"));
  }
  if (!object->read) {
    return std::unexpected(bilingual_error(
        "forbidden", "这台电脑还没有这条隧道的密钥：等它的创建者的 Lanternix 上线后会自动送达",
        "This computer doesn't hold this tunnel's key yet: it arrives once its owner's "
        "Lanternix is online"));
  }
  auto body = tunnel_body_from_json(*object->read);
  if (!body) {
    return std::unexpected(invalid_data(body.error()));
  }
  return std::move(*body);
}

std::optional<std::string> saved_tunnel_name(Core& core, const RequestScope& scope,
                                             const std::optional<std::string>& tunnel_id) {
  if (!tunnel_id || tunnel_id->empty()) {
    return std::nullopt;
  }
  auto body = lookup_tunnel(core, scope, *tunnel_id);
  if (!body) {
    return std::nullopt;
  }
  return std::move(body->name);
}

Rpc<tunnel::SshTarget> ssh_target_of(Core& core, const std::optional<std::string>& tunnel_id,
                                     const TunnelBody& body) {
  tunnel::SshTarget target;
  if (body.auth == "key") {
    if (!body.private_key) {
      return std::unexpected(bilingual_error("bad_request", "隧道没有保存私钥",
                                             "No private key is saved for this tunnel"));
    }
    target.auth = tunnel::KeyAuth{*body.private_key, body.passphrase};
  } else {
    // Every auth value other than "key" lands here, and a missing password becomes an empty one
    // without an error at this point.
    target.auth = tunnel::PasswordAuth{body.password.value_or(std::string())};
  }
  target.host_key = body.host_key;
  // The body's key wins over the local pin. An unsaved tunnel has no id to look a pin up by, so
  // its host key stays empty unless the body carries one.
  if (!target.host_key && tunnel_id) {
    target.host_key = pin_get(core.store, "ssh", *tunnel_id);
  }
  target.host = body.host;
  target.user = body.user;
  target.port = body.port;
  return target;
}

std::string tunnel_key(std::string_view tunnel_id, std::string_view workspace_id) {
  return tunnel_prefix(tunnel_id) + std::string(workspace_id);
}

boost::asio::awaitable<Rpc<TunnelHandle>>
tunnel_connect(std::shared_ptr<Core> core, RequestScope scope, std::string tunnel_id) {
  ConnPool& pool = core->pool;
  // Taken before the setup is read: a close from here on wins over this open.
  const TunnelMap::OpenMark mark = pool.tunnels.open_mark(tunnel_id);
  const std::string key = tunnel_key(tunnel_id, current_workspace_id(*core, scope));
  // The common case: an open tunnel is returned without waiting for the open lock.
  if (TunnelHandle found = pool.tunnels.find(key)) {
    co_return found;
  }
  auto lock = pool.open_lock("tunnel|" + key);
  // Lives until the coroutine ends, error returns included, so a second open of the same key waits
  // for the whole attempt.
  auto held = co_await lock->lock();
  // Looks again because another open may have stored its tunnel while this one waited; without it
  // both would connect and the later would replace the earlier.
  if (TunnelHandle found = pool.tunnels.find(key)) {
    co_return found;
  }
  auto body = lookup_tunnel(*core, scope, tunnel_id);
  if (!body) {
    co_return std::unexpected(body.error());
  }
  auto target = ssh_target_of(*core, tunnel_id, *body);
  if (!target) {
    co_return std::unexpected(target.error());
  }
  // From here on each outcome below sets a final state, "error", "open" or "closed", so
  // "connecting" is not left behind by a failed attempt.
  pool.set_live_state("tunnel", tunnel_id, "connecting", std::nullopt);
  auto opened = co_await pool.open_tunnel(std::move(*target));
  if (!opened) {
    RpcError error = tunnel_error_to_rpc(opened.error(), tunnel_id);
    pool.set_live_state("tunnel", tunnel_id, "error", error);
    co_return std::unexpected(std::move(error));
  }
  // A close that ran meanwhile (a saved change of host, account or host key among them) wins:
  // the tunnel serves this request only, is never kept and the state stays "closed".
  if (pool.tunnels.store_unless_closed(key, tunnel_id, mark, *opened)) {
    pool.set_live_state("tunnel", tunnel_id, "open", std::nullopt);
  } else {
    pool.set_live_state("tunnel", tunnel_id, "closed", std::nullopt);
  }
  co_return std::move(*opened);
}

void close_tunnel(ConnPool& pool, std::string_view tunnel_id) {
  shut_down_all(pool.tunnels.take_tunnel(tunnel_id));
  pool.set_live_state("tunnel", tunnel_id, "closed", std::nullopt);
}

void tunnel_close_all(Core& core, const RequestScope& scope, std::string_view tunnel_id) {
  // The ids are copied so that the workspace handle is released at the end of the inner block,
  // before the first close_conn call.
  std::vector<std::string> users;
  {
    auto workspace = current_workspace(core, scope);
    for (const WsObject& object : workspace->objects) {
      if (conn_uses_tunnel(object, tunnel_id)) {
        users.push_back(object.id);
      }
    }
  }
  for (const std::string& conn_id : users) {
    close_conn(core.pool, conn_id);
  }
  // Comes after the connections, which run through this tunnel.
  close_tunnel(core.pool, tunnel_id);
}

void drop_workspace_tunnels(ConnPool& pool, std::string_view workspace_id) {
  // The leading "|" makes the match cover the whole workspace id: "|w1" fits "t|w1" but not
  // "t|aw1".
  const std::string suffix = "|" + std::string(workspace_id);
  std::set<std::string> ids;
  for (const auto& [key, tunnel] : shut_down_all(
           pool.tunnels.take_where([&](std::string_view key) { return key.ends_with(suffix); }))) {
    ids.insert(tunnel_id_of_key(key));
  }
  for (const std::string& id : ids) {
    pool.set_live_state("tunnel", id, "closed", std::nullopt);
  }
}

void drop_all_tunnels(ConnPool& pool) {
  shut_down_all(take_all(pool));
}

boost::asio::awaitable<void> shut_down_all_tunnels(ConnPool& pool) {
  auto taken = take_all(pool);
  for (auto& [key, tunnel] : taken) {
    // Awaited one after another, so the total wait is the sum of the shutdowns; drop_all_tunnels
    // starts them in the background instead.
    co_await shut_down(std::move(tunnel));
  }
}

void shutdown_in_background(TunnelHandle tunnel) {
  // Read before the handle is moved: within a single call the order of the arguments is
  // unspecified, and the move could leave a null handle to ask for its executor.
  auto executor = tunnel->executor();
  base::spawn_detached(executor, shut_down(std::move(tunnel)));
}

RpcError tunnel_error_to_rpc(const tunnel::TunnelError& error, std::string_view tunnel_id) {
  using Kind = tunnel::TunnelError::Kind;
  switch (error.kind) {
  case Kind::connect:
    return bilingual_error("connect", "SSH 连接失败：{}", "SSH connection failed: {}",
                           {error.detail});
  case Kind::auth:
    return bilingual_error("auth", "SSH 登录失败：{}", "SSH sign-in failed: {}", {error.detail});
  case Kind::host_key_unknown:
    // The data carries the two values that "tunnel.trustHostKey" requires, so a client can send
    // them back once the user agrees.
    return error_with_data(
        bilingual_error("hostkey_unknown", "首次连接这台 SSH 服务器：请核对主机指纹后信任",
                        "First connection to this SSH server: check the host key fingerprint "
                        "and trust it"),
        json::object{{"fingerprint", error.fingerprint}, {"tunnelId", tunnel_id}});
  case Kind::host_key_changed:
    return error_with_data(
        bilingual_error("hostkey_changed", "SSH 主机指纹变了——可能有中间人，已拒绝连接",
                        "The SSH host key changed — possible man-in-the-middle; connection "
                        "refused"),
        json::object{{"expected", error.expected}, {"got", error.got}, {"tunnelId", tunnel_id}});
  // Leaves the switch for the return below it, which also gives the function an answer for a kind
  // that no case names.
  case Kind::forward:
    break;
  }
  return bilingual_error("connect", "SSH 端口转发失败：{}", "SSH port forwarding failed: {}",
                         {error.detail});
}

} // namespace lanternix::core
