/*
 * Tests connection settings and records trust in a server certificate. `conn_test` splits by
 * permission: a member who may test anything gets the edit merged over the saved record, prepared
 * and opened on its own, while others go through `test_saved` and the pool. Both ways end in
 * `test_success` or `test_failure`, so a failed connect is still an answered request.
 * `conn_trust_cert` writes the local pin, then the owner's record, and closes the pooled handles
 * last.
 */
#include "core/connections/conn_test.hpp"

#include "core/connections/config.hpp"
#include "core/connections/info.hpp"
#include "core/connections/pool.hpp"
#include "core/connections/read_access.hpp"
#include "core/core.hpp"
#include "core/params.hpp"
#include "core/workspaces/reload.hpp"
#include "core/workspaces/saved_objects.hpp"
#include "core/workspaces/secret_targets.hpp"
#include "core/workspaces/sealed_target.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/spaces.hpp"
#include "engines/engine.hpp"

#include <boost/json/object.hpp>
#include <chrono>

namespace lanternix::core {

namespace json = boost::json;

namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

json::value test_failure(const RpcError& error) {
  return json::object{{"ok", false}, {"error", rpc_error_json(error)}};
}

// The latency is taken before the server info is built, so it covers only the time from `start` to
// the open connection, in whole milliseconds.
json::value test_success(const engines::Engine& engine,
                         const std::optional<std::string>& tunnel_name, bool write,
                         Clock::time_point start) {
  auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return json::object{{"ok", true},
                      {"info", server_info_json(engine, tunnel_name, write)},
                      {"latencyMs", latency.count()}};
}

// Tells an explicit null from an absent key, which look the same once parsed into an empty
// optional.
bool has_key(const json::value& object, std::string_view key) {
  return object.is_object() && object.get_object().contains(key);
}

// Returns a reference into `body` or `write`, so both must outlive its use.
const std::optional<std::string>& slot_user(const ConnBody& body, const ConnWrite& write,
                                            bool slot_write) {
  return slot_write ? write.write_user : body.read_user;
}

Account slot_account(const ConnBody& body, const ConnWrite& write, bool slot_write) {
  return slot_write ? Account{write.write_user, write.write_password}
                    : Account{body.read_user, body.read_password};
}

// The configuration under test: the edit on top of the saved connection. The saved secrets
// belong to the saved server and account, so an edit that points at another server or signs in
// as another user tests only the secrets it brings itself: otherwise anyone able to send a test
// could have the saved password delivered to a host of their choosing.
Rpc<std::pair<ConnBody, ConnWrite>> tested_config(const json::value& conn,
                                                  const json::value& secrets,
                                                  const std::optional<ResolvedConn>& saved,
                                                  bool team, bool slot_write) {
  // The first parse shows where the edit points. If endpoint and user are unchanged, its result
  // stands, saved secrets included. If the saved host is "db1" and the edit says "db2", the
  // secrets are removed from the base and the edit is parsed again, so only a password typed into
  // the edit remains.
  ConnBody base = saved ? saved->body : ConnBody{};
  ConnWrite base_write = saved && saved->write ? *saved->write : ConnWrite{};
  auto parsed = parse_conn(conn, secrets, base, base_write, team);
  if (!parsed || !saved) {
    return parsed;
  }
  if (same_conn_endpoint(parsed->first, base) && slot_user(parsed->first, parsed->second, slot_write) ==
                                                slot_user(base, base_write, slot_write)) {
    return parsed;
  }
  // All three secrets go, whichever slot is tested, because the returned pair carries both
  // accounts.
  base.read_password.reset();
  base.es_api_key.reset();
  base_write.write_password.reset();
  return parse_conn(conn, secrets, std::move(base), std::move(base_write), team);
}

// A member who may not test new configurations tests the saved connection through the pool:
// its handles are closed first, so the test really reconnects, and the fresh one stays.
awaitable<RpcResult> test_saved(std::shared_ptr<Core> core, RequestScope scope,
                                std::optional<std::string> id, bool slot_write) {
  if (!id) {
    co_return std::unexpected(bilingual_error("forbidden", "只有 Admin 可以测试新连接",
                                              "Only Admins can test new connections"));
  }
  // From here on a refusal is reported as the outcome of the test, whereas the missing id above
  // fails the request itself.
  if (auto access = check_read_access(*core, scope, *id); !access) {
    co_return test_failure(access.error());
  }
  // The clock starts before the close, so the latency includes the full reconnect.
  const Clock::time_point start = Clock::now();
  close_conn(core->pool, *id);
  std::optional<std::string> no_database;
  auto pooled = co_await get_pooled(core, scope, *id, std::move(no_database), slot_write);
  if (!pooled) {
    co_return test_failure(pooled.error());
  }
  co_return test_success(*pooled->engine, pooled->tunnel_name, slot_write, start);
}

} // namespace

awaitable<RpcResult> conn_test(std::shared_ptr<Core> core, RequestScope scope, json::value params) {
  json::value conn = param(params, "conn");
  // With an empty object in place of a wrong kind of value, `as_object` below cannot throw, and
  // the missing fields are left to the parser.
  if (!conn.is_object()) {
    conn = json::object{};
  }
  const bool slot_write = param_text_opt(params, "slot") == "write";
  std::optional<std::string> id = param_text_opt(conn, "id");
  bool team = false;
  bool may_test_any = false;
  EnvRec env;
  {
    // Everything needed later is copied out in this block: `found` points into the workspace,
    // which is not held across the waits below. An absent or unknown "envId" leaves `env` at its
    // defaults.
    auto workspace = current_workspace(*core, scope);
    team = workspace->team;
    // Outside a team everyone may test any configuration; inside one, only an Admin may.
    may_test_any = !team || workspace->me.is_admin;
    if (const EnvRec* found =
            find_env(*workspace, param_text_opt(conn, "envId").value_or(std::string()))) {
      env = *found;
    }
  }
  if (!may_test_any) {
    co_return co_await test_saved(core, scope, std::move(id), slot_write);
  }

  std::optional<ResolvedConn> saved;
  if (id) {
    // A record that cannot be opened is no error here. `saved` stays empty and the edit is tested
    // like a new connection, with only the secrets it brings.
    if (auto resolved = open_connection(*core, scope, *id)) {
      saved = std::move(*resolved);
    }
  }
  // The name is filled in on the local copy only, so a form can be tested before it has one.
  if (param_text_opt(conn, "name").value_or(std::string()).empty()) {
    conn.as_object()["name"] = "test";
  }
  auto parsed = tested_config(conn, param(params, "secrets"), saved, team, slot_write);
  if (!parsed) {
    co_return std::unexpected(parsed.error());
  }
  auto& [body, write] = *parsed;
  // The account and the pin choice are taken before `body` is moved into the request below; read
  // later, they would come from a moved-from object.
  Account account = slot_account(body, write, slot_write);
  // An explicit "pinnedCert": null tests without this computer's stored pin as well.
  const bool stored_pin = !(has_key(conn, "pinnedCert") && !body.pinned_cert);

  const Clock::time_point start = Clock::now();
  // The values follow the field order of `ConnectRequest`. User, password and database have the
  // same type, so a swapped pair would still compile. The empty database selects the saved one.
  ConnectRequest request{std::move(env),
                         std::move(body),
                         std::move(id),
                         std::move(account.user),
                         std::move(account.password),
                         std::nullopt,
                         stored_pin};
  auto prepared = co_await prepare_connect(core, scope, std::move(request));
  if (!prepared) {
    co_return test_failure(prepared.error());
  }
  auto opened = co_await core->pool.open_engine(prepared->params);
  if (!opened) {
    // `prepared` goes along so that a server that dropped its remembered TLS gets its own error.
    co_return test_failure(connect_failure(*prepared, opened.error()));
  }
  co_return test_success(**opened, prepared->tunnel_name, slot_write, start);
}

awaitable<RpcResult> conn_trust_cert(std::shared_ptr<Core> core, RequestScope scope,
                                     json::value params) {
  auto conn_id = param_text(params, "connId");
  if (!conn_id) {
    co_return std::unexpected(conn_id.error());
  }
  auto fingerprint = param_text(params, "fingerprint");
  if (!fingerprint) {
    co_return std::unexpected(fingerprint.error());
  }
  // The form is checked before anything is stored, so a malformed fingerprint never becomes a pin.
  if (!cert_fingerprint_form(*fingerprint)) {
    co_return std::unexpected(bilingual_error("bad_request", "证书指纹格式无效",
                                              "The certificate fingerprint is not valid"));
  }
  if (auto access = check_read_access(*core, scope, *conn_id); !access) {
    co_return std::unexpected(access.error());
  }
  bool owned = false;
  std::optional<json::value> write_body;
  {
    // Ownership and the stored write account are copied while the workspace is at hand; `object`
    // points into it and is not used after the block.
    auto workspace = current_workspace(*core, scope);
    if (const WsObject* object = find_object(*workspace, *conn_id)) {
      owned = owns_object(*workspace, *object);
      write_body = object->write;
    }
  }
  // The local pin comes first and is all that a member who does not own the connection changes. If
  // a later step fails, its error is returned but this pin stays.
  if (auto pinned = pin_put(core->store, "cert", *conn_id, *fingerprint); !pinned) {
    co_return std::unexpected(pinned.error());
  }
  if (owned) {
    auto resolved = open_connection(*core, scope, *conn_id);
    if (!resolved) {
      co_return std::unexpected(resolved.error());
    }
    // `prepare_connect` prefers the saved certificate to the local pin, so an older one left in
    // the record would still win over the fingerprint just trusted.
    resolved->body.pinned_cert = *fingerprint;
    // The write account is saved again as the owner holds it, whatever the owner's present
    // access: leaving it out would delete it from the record.
    std::optional<json::value> write_json;
    if (write_body) {
      auto write = conn_write_from_json(*write_body);
      if (!write) {
        co_return std::unexpected(invalid_data(write.error()));
      }
      // The target is derived from the body as it is about to be saved, so this has to follow the
      // change of `pinned_cert`.
      write->target = sealed_target_of(*current_workspace(*core, scope), resolved->body);
      write_json = conn_write_json(*write);
    }
    ObjectSave save{*conn_id, resolved->env.id, "connection", conn_body_json(resolved->body),
                    std::move(write_json)};
    if (auto stored = co_await save_object(core, scope, std::move(save)); !stored) {
      co_return std::unexpected(stored.error());
    }
    // The reload follows the save, so that the workspace held in memory picks up the new record
    // before the handles are closed.
    if (auto reloaded = reload_current_workspace(*core, scope); !reloaded) {
      co_return std::unexpected(reloaded.error());
    }
  }
  // Handles opened under the earlier settings would otherwise stay in use. Closing them last means
  // that the next use connects again with the new pin already stored.
  close_conn(core->pool, *conn_id);
  co_return json::object{};
}

} // namespace lanternix::core
