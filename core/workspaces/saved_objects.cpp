/*
 * Turns request parameters into stored connections and SSH tunnels, deletes them, and resolves a
 * stored connection into the accounts a member may use. Both saves check the id, environment and
 * target first, lay the request over the stored bodies, await save_object, and only then drop
 * pins, reload and answer from the reloaded tree. A connection save also seals where the
 * connection points into its write record, which open_connection compares in team workspaces
 * before it hands out the write account. Since that seal includes the tunnel's own target, a
 * tunnel save also reseals connections that go through it.
 */
#include "core/workspaces/saved_objects.hpp"

#include "core/core.hpp"
#include "core/params.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/owner_ids.hpp"
#include "core/workspaces/percent.hpp"
#include "core/workspaces/reload.hpp"
#include "core/workspaces/sealed_target.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/text.hpp"
#include "core/workspaces/tree.hpp"
#include "engines/sql/chars.hpp"

#include <fmt/format.h>

namespace lanternix::core {

namespace json = boost::json;

namespace {

RpcError bad_request(std::string_view zh, std::string_view en) {
  return bilingual_error("bad_request", zh, en);
}

bool has_key(const json::value& object, std::string_view key) {
  return object.is_object() && object.get_object().contains(key);
}

// A secret given as a text replaces the stored one; the empty text removes it.
void apply_secret(const json::value& secrets, std::string_view key,
                  std::optional<std::string>& out) {
  const json::value& value = param(secrets, key);
  // A missing or null secret leaves the stored one alone, so a request can change other fields
  // without sending the passwords again.
  if (!value.is_string()) {
    return;
  }
  if (value.get_string().empty()) {
    out.reset();
  } else {
    out = std::string(value.get_string());
  }
}

// Takes whole JSON numbers from 1 to 65535. Boost.JSON keeps signed and unsigned integers as
// different kinds, so both are tried; 0, 65536, 3306.5 and the text "3306" all give nothing.
std::optional<std::uint16_t> port_in_range(const json::value& value) {
  if (value.is_int64() && value.get_int64() >= 1 && value.get_int64() <= 65535) {
    return static_cast<std::uint16_t>(value.get_int64());
  }
  if (value.is_uint64() && value.get_uint64() >= 1 && value.get_uint64() <= 65535) {
    return static_cast<std::uint16_t>(value.get_uint64());
  }
  return std::nullopt;
}

RpcError missing_environment() {
  return bad_request("缺少环境", "Missing environment");
}

// The saved bodies of the object, when it exists and they read; empty ones otherwise.
template <typename Body, typename Read>
Body base_of(const WsObject* object, const std::optional<json::value> WsObject::*part, Read read,
             Body empty) {
  // The part can be absent even when the object exists: this computer may know a shared object
  // without having been able to open its body.
  if (!object || !(object->*part)) {
    return empty;
  }
  return read(*(object->*part)).value_or(std::move(empty));
}

// The base of a new connection. It starts without a TLS mode, and parse_conn always sets one
// before it returns a body.
ConnBody empty_conn() {
  ConnBody body;
  body.tls.clear();
  return body;
}

TunnelBody empty_tunnel() {
  return TunnelBody{};
}

// Does nothing when no subsystem has attached the link. It returns no result, so it cannot turn a
// finished save into a failed one.
boost::asio::awaitable<void> housekeeping(std::shared_ptr<Core> core, RequestScope scope) {
  if (const auto* run = core->workspaces.links.share_housekeeping.get()) {
    co_await (*run)(core, std::move(scope));
  }
}

// Both ids are percent-encoded because they stand inside the path; the version is the one this
// computer holds for the object.
std::string object_path(std::string_view workspace_id, std::string_view object_id,
                        std::int64_t version) {
  return "/v1/workspaces/" + url_encode(workspace_id) + "/objects/" + url_encode(object_id) +
         "?baseVersion=" + std::to_string(version);
}

// The id a save writes under: the caller's, checked, or a new one of the workspace.
Rpc<std::string> save_id(const Workspace& workspace, const json::value& request) {
  // A given id that matches an object makes the save an update of it; a given id that matches none
  // creates the object under that id.
  auto given = param_text_opt(request, "id");
  if (!given) {
    return new_object_id(workspace);
  }
  if (auto checked = check_id(*given); !checked) {
    return std::unexpected(checked.error());
  }
  return *given;
}

} // namespace

Rpc<engines::EngineKind> parse_engine_kind(std::string_view kind) {
  if (auto parsed = engines::engine_kind_from_text(kind)) {
    return *parsed;
  }
  return std::unexpected(bad_request("未知的数据库类型", "Unknown database type"));
}

Rpc<std::pair<ConnBody, ConnWrite>> parse_conn(const json::value& conn, const json::value& secrets,
                                               ConnBody body, ConnWrite write, bool team) {
  // The read account of a soft read-only body is only a copy of the write account. It is dropped
  // before the request is applied; otherwise it would pass for a real read account below, and a
  // changed write password would leave the old one behind as the read password.
  if (body.soft_read_only) {
    body.read_user.reset();
    body.read_password.reset();
    body.soft_read_only = false;
  }
  auto name = trimmed_text(param(conn, "name"));
  if (!name) {
    return std::unexpected(bad_request("连接名不能为空", "The connection needs a name"));
  }
  body.name = std::move(*name);
  // A request without a kind means MySQL, even when the stored connection has another kind: name,
  // kind, host, port, database, tunnel and TLS mode are taken from the request each time, never
  // kept from the base.
  body.kind = param_text_opt(conn, "kind").value_or("mysql");
  if (auto kind = parse_engine_kind(body.kind); !kind) {
    return std::unexpected(kind.error());
  }
  auto host = trimmed_text(param(conn, "host"));
  if (!host) {
    return std::unexpected(bad_request("地址不能为空", "Host is required"));
  }
  body.host = std::move(*host);
  auto port = port_in_range(param(conn, "port"));
  if (!port) {
    return std::unexpected(bad_request("端口不对", "Invalid port"));
  }
  body.port = *port;
  body.database = trimmed_text(param(conn, "database"));
  // None means a direct connection, so leaving tunnelId out of an update takes the connection off
  // its tunnel.
  body.tunnel_id = trimmed_text(param(conn, "tunnelId"));
  // A mode the engines do not know would silently open the connection as "prefer".
  body.tls = param_text_opt(conn, "tls").value_or("prefer");
  if (body.tls != "prefer" && body.tls != "require" && body.tls != "disable") {
    return std::unexpected(bad_request("未知的 TLS 模式", "Unknown TLS mode"));
  }
  // Options that are not an object keep the stored ones.
  if (const json::value& options = param(conn, "options"); options.is_object()) {
    body.options = options;
  }
  // Runs on kept options as well as new ones, so the API key never stays among the visible
  // options; it has its own secret field, es_api_key.
  if (body.options.is_object()) {
    body.options.get_object().erase("apiKey");
  }
  // Here a missing key and an empty value differ: without the key the stored user stays, while a
  // present but blank or null value clears it. writeUser and pinnedCert follow the same rule.
  if (has_key(conn, "readUser")) {
    body.read_user = trimmed_text(param(conn, "readUser"));
  }
  if (has_key(conn, "writeUser")) {
    write.write_user = trimmed_text(param(conn, "writeUser"));
  }
  apply_secret(secrets, "readPassword", body.read_password);
  apply_secret(secrets, "writePassword", write.write_password);
  apply_secret(secrets, "esApiKey", body.es_api_key);
  if (has_key(conn, "pinnedCert")) {
    body.pinned_cert = trimmed_text(param(conn, "pinnedCert"));
  }
  // The readable body repeats the write user and whether a write password exists, so both can be
  // shown without opening the write record. These lines must stay below the secrets, or they would
  // describe the account before the change.
  body.write_user = write.write_user;
  body.has_write_password = write.write_password.has_value();
  bool no_read_account = !body.read_user && !body.read_password;
  bool write_account = write.write_user || write.write_password;
  // With only writeUser "app" and its password in a personal workspace, reads use "app" too and
  // the flag is set. If a later save adds readUser "ro", the copy is dropped at the top, "ro"
  // becomes the read user and the flag stays off. In a team workspace the read account simply
  // stays empty.
  if (!team && no_read_account && write_account) {
    body.soft_read_only = true;
    body.read_user = write.write_user;
    body.read_password = write.write_password;
  }
  return std::pair{std::move(body), std::move(write)};
}

Rpc<TunnelBody> tunnel_validate(const json::value& tunnel, const json::value& secrets,
                                TunnelBody body) {
  auto name = trimmed_text(param(tunnel, "name"));
  if (!name) {
    return std::unexpected(bad_request("隧道名不能为空", "The tunnel needs a name"));
  }
  body.name = std::move(*name);
  auto host = trimmed_text(param(tunnel, "host"));
  if (!host) {
    return std::unexpected(bad_request("地址不能为空", "Host is required"));
  }
  body.host = std::move(*host);
  // Unlike a connection's port, a missing or invalid one is not refused but becomes 22, the SSH
  // default.
  body.port = port_in_range(param(tunnel, "port")).value_or(22);
  auto user = trimmed_text(param(tunnel, "user"));
  if (!user) {
    return std::unexpected(bad_request("用户名不能为空", "User name is required"));
  }
  body.user = std::move(*user);
  // Any word but "key", or none, means password. Changing the method does not remove the other
  // method's stored secret.
  body.auth = param_text_opt(tunnel, "auth") == "key" ? "key" : "password";
  apply_secret(secrets, "password", body.password);
  if (const json::value& key = param(secrets, "privateKey"); key.is_string()) {
    // A key of nothing but white space counts as empty and removes the stored one; any other key
    // is kept exactly as sent, line breaks included.
    if (engines::trim_white_space(key.get_string()).empty()) {
      body.private_key.reset();
    } else {
      body.private_key = std::string(key.get_string());
    }
  }
  apply_secret(secrets, "passphrase", body.passphrase);
  if (has_key(tunnel, "hostKey")) {
    body.host_key = trimmed_text(param(tunnel, "hostKey"));
  }
  return body;
}

std::vector<std::string> tunnel_user_names(const Workspace& workspace, std::string_view tunnel_id) {
  std::vector<std::string> names;
  for (const WsObject& object : workspace.objects) {
    if (conn_uses_tunnel(object, tunnel_id)) {
      // A connection without a name still adds an entry, because tunnel_delete goes by the number
      // of entries to decide whether the tunnel is in use.
      names.push_back(json_text_member(*object.read, "name").value_or(""));
    }
  }
  return names;
}

boost::asio::awaitable<RpcResult> conn_save(std::shared_ptr<Core> core, RequestScope scope,
                                            json::value params) {
  // These refer into params, which the coroutine takes by value: conn is read again after the save
  // has been awaited.
  const json::value& conn = param(params, "conn");
  const json::value& secrets = param(params, "secrets");
  auto env_id = param_text_opt(conn, "envId");
  if (!env_id) {
    co_return std::unexpected(missing_environment());
  }
  auto workspace = current_workspace(*core, scope);
  auto id = save_id(*workspace, conn);
  if (!id) {
    co_return std::unexpected(id.error());
  }
  // Runs before anything is parsed or stored, with the environment and tunnel the request asks for
  // rather than the stored ones.
  if (auto target =
          check_conn_target(*core, scope, *id, *env_id, trimmed_text(param(conn, "tunnelId")));
      !target) {
    co_return std::unexpected(target.error());
  }
  // Points into the workspace's objects. The bodies are read out of it before the first co_await,
  // and it is not used after that.
  const WsObject* stored = find_object(*workspace, *id);
  auto parsed = parse_conn(
      conn, secrets, base_of(stored, &WsObject::read, conn_body_from_json, empty_conn()),
      base_of(stored, &WsObject::write, conn_write_from_json, ConnWrite{}), workspace->team);
  if (!parsed) {
    co_return std::unexpected(parsed.error());
  }
  auto& [body, write] = *parsed;
  // Sealed from the body as just parsed, so the new host and tunnel count as set by someone who
  // may change the connection. With the old target left in place, open_connection would refuse the
  // connection after a change of host in a team workspace.
  write.target = sealed_target_of(*workspace, body);
  ObjectSave save{*id, *env_id, "connection", conn_body_json(body),
                  json::value(conn_write_json(write))};
  auto saved = co_await save_object(core, scope, std::move(save));
  if (!saved) {
    co_return std::unexpected(saved.error());
  }
  // Clearing the certificate in the body is not enough, as the store keeps a pin of its own under
  // the object's id. It goes only after the save succeeded, so a refused save leaves the pin in
  // force.
  if (has_key(conn, "pinnedCert") && !body.pinned_cert) {
    if (auto removed = unpin(core->store, "cert", *id); !removed) {
      co_return std::unexpected(removed.error());
    }
  }
  // Must come before the answer, since tree_node_of reads the current workspace, which does not
  // show the saved object until then.
  if (auto reloaded = reload_current_workspace(*core, scope); !reloaded) {
    co_return std::unexpected(reloaded.error());
  }
  co_await housekeeping(core, scope);
  co_return tree_node_of(*core, scope, "connections", *id);
}

boost::asio::awaitable<RpcResult> tunnel_save(std::shared_ptr<Core> core, RequestScope scope,
                                              json::value params) {
  const json::value& tunnel = param(params, "tunnel");
  const json::value& secrets = param(params, "secrets");
  auto env_id = param_text_opt(tunnel, "envId");
  if (!env_id) {
    co_return std::unexpected(missing_environment());
  }
  auto workspace = current_workspace(*core, scope);
  auto id = save_id(*workspace, tunnel);
  if (!id) {
    co_return std::unexpected(id.error());
  }
  // A tunnel does not go through another tunnel, so there is none to check.
  if (auto target = check_conn_target(*core, scope, *id, *env_id, std::nullopt); !target) {
    co_return std::unexpected(target.error());
  }
  const WsObject* stored = find_object(*workspace, *id);
  auto body = tunnel_validate(
      tunnel, secrets, base_of(stored, &WsObject::read, tunnel_body_from_json, empty_tunnel()));
  if (!body) {
    co_return std::unexpected(body.error());
  }
  // A tunnel has no separate write record; all its secrets are in the one body.
  ObjectSave save{*id, *env_id, "tunnel", tunnel_body_json(*body), std::nullopt};
  auto saved = co_await save_object(core, scope, std::move(save));
  if (!saved) {
    co_return std::unexpected(saved.error());
  }
  // As with a connection's certificate: the key pinned in the store goes along with the one in the
  // body.
  if (has_key(tunnel, "hostKey") && !body->host_key) {
    if (auto removed = unpin(core->store, "ssh", *id); !removed) {
      co_return std::unexpected(removed.error());
    }
  }
  // Needed before resealing, which reads the tunnel from the current workspace and would otherwise
  // seal its old address again.
  if (auto reloaded = reload_current_workspace(*core, scope); !reloaded) {
    co_return std::unexpected(reloaded.error());
  }
  // Connections sealed while the tunnel pointed at host a would be refused as changed once it
  // points at host b. This brings the ones this member owns up to date and reloads once more, so
  // the answer below shows the final state.
  if (auto resealed = co_await reseal_tunnel_targets(core, scope, *id); !resealed) {
    co_return std::unexpected(resealed.error());
  }
  co_return tree_node_of(*core, scope, "tunnels", *id);
}

boost::asio::awaitable<Rpc<void>> conn_delete(std::shared_ptr<Core> core, RequestScope scope,
                                              std::string id) {
  auto workspace = current_workspace(*core, scope);
  const WsObject* object = find_object(*workspace, id);
  if (!object) {
    co_return std::unexpected(bilingual_error("not_found", "没有这个对象", "Not found"));
  }
  // Pipelines skip the ownership check, so a member can delete one that somebody else made.
  if (object->type != "pipeline") {
    if (auto owner = require_object_owner(*core, scope, id); !owner) {
      co_return owner;
    }
  }
  // The cloud goes first: if it refuses or cannot be reached, the local row stays and the object
  // is still there to delete again.
  if (workspace->team) {
    CloudRequest request{"DELETE", object_path(workspace->id, id, object->version), std::nullopt};
    auto reply = co_await cloud_change(core, scope, std::move(request));
    if (!reply) {
      co_return std::unexpected(reply.error());
    }
  }
  // The row is kept and only marked.
  auto removed = core->store.execute("UPDATE objects SET deleted = 1 WHERE ws = ? AND id = ?",
                                     workspace->id, id);
  if (!removed) {
    co_return std::unexpected(removed.error());
  }
  if (const auto* close = core->workspaces.links.close_object.get()) {
    (*close)(*core, id);
  }
  co_return Rpc<void>{};
}

boost::asio::awaitable<RpcResult> tunnel_delete(std::shared_ptr<Core> core, RequestScope scope,
                                                std::string id) {
  // Checked before anything is deleted, because conn_delete itself does not look for connections
  // that still need the tunnel.
  auto users = tunnel_user_names(*current_workspace(*core, scope), id);
  if (!users.empty()) {
    std::string names = fmt::format("{}", fmt::join(users, ", "));
    if (users.size() == 1) {
      co_return std::unexpected(bilingual_error(
          "bad_request", "{} 还在用这条隧道：先把它改成直连或别的隧道，再删除",
          "Still used by {}: switch it to Direct or another tunnel first", {names}));
    }
    co_return std::unexpected(bilingual_error(
        "bad_request", "{} 还在用这条隧道：先把它们改成直连或别的隧道，再删除",
        "Still used by {}: switch them to Direct or another tunnel first", {names}));
  }
  if (auto deleted = co_await conn_delete(core, scope, id); !deleted) {
    co_return std::unexpected(deleted.error());
  }
  if (auto reloaded = reload_current_workspace(*core, scope); !reloaded) {
    co_return std::unexpected(reloaded.error());
  }
  co_return json::object{};
}

Rpc<ResolvedConn> open_connection(Core& core, const RequestScope& scope, std::string_view id) {
  auto workspace = current_workspace(core, scope);
  const WsObject* object = find_object(*workspace, id);
  if (!object || object->type != "connection") {
    return std::unexpected(bilingual_error("not_found", "没有这个连接", "Connection not found"));
  }
  const EnvRec* env = find_env(*workspace, object->env_id);
  if (!env) {
    return std::unexpected(bilingual_error("not_found", "没有这个环境", "Environment not found"));
  }
  // The object is known here but its body has not been opened, so there is no host or account to
  // connect with.
  if (!object->read) {
    return std::unexpected(bilingual_error(
        "forbidden", "这台电脑还没有这个连接的密钥：等它的创建者的 Lanternix 上线后会自动送达",
        "This computer doesn't hold this connection's key yet: it arrives once its owner's "
        "Lanternix is online"));
  }
  auto body = conn_body_from_json(*object->read);
  if (!body) {
    return std::unexpected(invalid_data(body.error()));
  }
  ResolvedConn resolved{*env, std::move(*body), std::nullopt};
  // The stricter of the two counts: write access to the connection but only read access to its
  // environment gives read, and the write account is left out.
  Access access = lesser(object_access(*workspace, *object), env_access(*workspace, env->id));
  if (object->write && access == Access::write) {
    // A write record that does not read is no error: the connection resolves without a write
    // account, and a shared one then goes through the check of the seen target below.
    if (auto write = conn_write_from_json(*object->write)) {
      // A target that fails here refuses the whole connection instead of falling back to
      // read-only, since the read password would go to the same changed host.
      if (workspace->team) {
        if (auto target = check_sealed_target(core, *workspace, id, resolved.body, *write);
            !target) {
          return std::unexpected(target.error());
        }
      }
      resolved.write = std::move(*write);
    }
  }
  // Without a write account to say where a writer sent it, a shared connection is held to where
  // this computer first opened it.
  if (workspace->team && !resolved.write) {
    if (auto target = check_seen_target(core, *workspace, id, resolved.body); !target) {
      return std::unexpected(target.error());
    }
  }
  return resolved;
}

} // namespace lanternix::core
