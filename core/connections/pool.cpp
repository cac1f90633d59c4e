/*
 * Opens a saved connection as a shared engine handle, or hands out the one already pooled, and
 * drops handles when a connection, a workspace or the sign-in goes. An open keeps a fixed order:
 * take a removal mark, resolve the saved setup, look up the key, wait for the key's lock, look
 * again, choose the account, connect, remember the TLS, then pool the handle. Handles, marks and
 * live states all sit in ConnPool, where opens and removals meet. Removals drop the handles first
 * and report the live state afterwards.
 */
#include "core/connections/pool.hpp"

#include "core/connections/config.hpp"
#include "core/connections/tls_memory.hpp"
#include "core/connections/tunnel_pool.hpp"
#include "core/core.hpp"
#include "core/language.hpp"
#include "core/workspaces/saved_objects.hpp"
#include "core/workspaces/spaces.hpp"
#include "engines/engine.hpp"

#include <algorithm>

namespace lanternix::core {

namespace {

// The connection id of a pool key: everything before its first "|".
std::string conn_id_of_key(std::string_view key) {
  return std::string(key.substr(0, key.find('|')));
}

void close_conn_ids(ConnPool& pool, const std::vector<std::string>& keys) {
  std::vector<std::string> ids;
  for (const std::string& key : keys) {
    ids.push_back(conn_id_of_key(key));
  }
  // Sorting comes first because std::unique drops only neighbours: two databases of c1 give c1
  // twice, and one "closed" is enough.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const std::string& id : ids) {
    pool.set_live_state("conn", id, "closed", std::nullopt);
  }
}

} // namespace

std::string pool_key(std::string_view conn_id, bool write, std::string_view kind,
                     const std::optional<std::string>& database, std::string_view workspace_id) {
  std::string key = conn_prefix(conn_id);
  key += write ? "write" : "read";
  key += '|';
  // Without a database the field stays empty but keeps its bar: "c1|write|sales|w1" for postgres,
  // "c1|read||w1" for another kind.
  if (kind == "postgres" && database) {
    key += *database;
  }
  key += '|';
  key += workspace_id;
  return key;
}

std::string conn_prefix(std::string_view conn_id) {
  // The bar keeps "c1" from also matching the keys of "c10".
  return std::string(conn_id) + "|";
}

Rpc<Account> choose_account(const ConnBody& body, const std::optional<ConnWrite>& write_account,
                            bool write) {
  if (!write) {
    return Account{body.read_user, body.read_password};
  }
  // Either field alone makes a write account; the missing one stays empty and is not filled from
  // the read account.
  if (write_account && (write_account->write_user || write_account->write_password)) {
    return Account{write_account->write_user, write_account->write_password};
  }
  // Both read fields are empty here, so the blank account is the same sign-in a read would use.
  if (!body.read_user && !body.read_password && !body.soft_read_only) {
    return Account{};
  }
  return std::unexpected(bilingual_error("forbidden", "你没有这个连接的读写账号",
                                         "You don't have this connection's read-write account"));
}

boost::asio::awaitable<Rpc<PooledEngine>> get_pooled(std::shared_ptr<Core> core, RequestScope scope,
                                                     std::string conn_id,
                                                     std::optional<std::string> database,
                                                     bool write) {
  // Taken before the setup is read: a close from here on wins over this open.
  const ConnPool::OpenMark mark = core->pool.open_mark(conn_id);
  // Resolved even when a handle is already pooled: the key needs the kind, and a setup that no
  // longer resolves must fail here.
  auto resolved = open_connection(*core, scope, conn_id);
  if (!resolved) {
    co_return std::unexpected(resolved.error());
  }
  ConnPool& pool = core->pool;
  const bool postgres = resolved->body.kind == "postgres";
  const std::string key =
      pool_key(conn_id, write, resolved->body.kind, database, current_workspace_id(*core, scope));
  // The tunnel name is read now because the body is moved into the request further down, and a
  // pooled hit needs it too.
  PooledEngine pooled{nullptr, saved_tunnel_name(*core, scope, resolved->body.tunnel_id)};
  if ((pooled.engine = pool.find(key))) {
    co_return pooled;
  }

  // The lock belongs to the full key, so a read open and a write open of one connection do not
  // wait for each other.
  auto lock = pool.open_lock(key);
  auto held = co_await lock->lock();
  // Whoever held the lock before may have pooled the handle meanwhile. If that open failed, this
  // caller goes on and tries for itself.
  if ((pooled.engine = pool.find(key))) {
    co_return pooled;
  }
  auto account = choose_account(resolved->body, resolved->write, write);
  if (!account) {
    co_return std::unexpected(account.error());
  }
  // Another handle of the connection already shows it open; this open neither announces itself
  // nor, when it fails, takes that state away.
  const bool already_open = pool.any_with_prefix(conn_prefix(conn_id));
  if (!already_open) {
    pool.set_live_state("conn", conn_id, "connecting", std::nullopt);
  }
  // Built before the body is moved into the request on the next lines.
  const std::string endpoint = tls_memory_endpoint(resolved->body.host, resolved->body.port);
  ConnectRequest request{std::move(resolved->env),
                         std::move(resolved->body),
                         conn_id,
                         std::move(account->user),
                         std::move(account->password),
                         postgres ? std::move(database) : std::optional<std::string>()};
  // From here to the end of the connect the coroutine may be suspended, so a close can run in
  // between; the mark taken at the start reveals it.
  auto prepared = co_await prepare_connect(core, scope, std::move(request));
  if (!prepared) {
    if (!already_open) {
      pool.set_live_state("conn", conn_id, "error", prepared.error());
    }
    co_return std::unexpected(prepared.error());
  }
  auto opened = co_await pool.open_engine(prepared->params);
  Rpc<void> remembered;
  if (opened) {
    // The TLS seen is recorded before the handle is pooled; if that fails, the whole open fails
    // and the handle is dropped.
    remembered = remember_tls(core->store, conn_id, endpoint, (*opened)->tls);
  }
  if (!opened || !remembered) {
    RpcError error = opened ? remembered.error() : connect_failure(*prepared, opened.error());
    if (!already_open) {
      pool.set_live_state("conn", conn_id, "error", error);
    }
    co_return std::unexpected(std::move(error));
  }
  // A close that ran meanwhile (a saved change of account or pin among them) wins: the handle
  // serves this request only, is never pooled and announces nothing.
  if (pool.store_unless_closed(key, conn_id, mark, *opened)) {
    pool.set_live_state("conn", conn_id, "open", std::nullopt);
  } else if (!already_open) {
    // A close during the wait for the lock comes before "connecting" is set, so that state would
    // stay behind without this. If the close came later, the state is already gone and no event is
    // sent.
    pool.set_live_state("conn", conn_id, "closed", std::nullopt);
  }
  pooled.engine = std::move(*opened);
  co_return pooled;
}

void close_conn(ConnPool& pool, std::string_view conn_id) {
  // This also makes the mark of an open in flight stale, even when no handle is pooled yet.
  pool.remove_with_prefix(conn_prefix(conn_id));
  pool.set_live_state("conn", conn_id, "closed", std::nullopt);
}

void tool_conn_error(ConnPool& pool, std::string_view conn_id, const RpcError& error) {
  pool.remove_with_prefix(conn_prefix(conn_id));
  pool.set_live_state("conn", conn_id, "error", error);
}

void drop_workspace_conns(ConnPool& pool, std::string_view workspace_id) {
  // Workspace ids end the key, so the suffix finds them; the bar keeps "w1" from matching "aw1".
  close_conn_ids(pool, pool.remove_with_suffix("|" + std::string(workspace_id)));
}

void close_all_conns(ConnPool& pool) {
  pool.remove_all();
  drop_all_tunnels(pool);
  // live_entries answers a copy, so set_live_state can lock and erase while the loop runs. It also
  // covers connections without a handle, such as those in "error".
  for (const auto& [kind, id] : pool.live_entries()) {
    pool.set_live_state(kind, id, "closed", std::nullopt);
  }
}

void attach_pool_links(WorkspaceLinks& links) {
  // The id's type is not checked: for an id with no handle and no "conn" state, close_conn sends
  // no event.
  links.close_object.set([](Core& core, std::string_view id) {
    close_conn(core.pool, id);
    close_tunnel(core.pool, id);
  });
  links.drop_pooled.set([](Core& core, const RemovedWorkspace& removed) {
    drop_workspace_conns(core.pool, removed.id);
  });
  links.drop_tunnels.set([](Core& core, const RemovedWorkspace& removed) {
    drop_workspace_tunnels(core.pool, removed.id);
  });
}

RpcError engine_error_to_rpc(const engines::EngineError& error) {
  const auto language =
      language_is_english() ? engines::Language::English : engines::Language::Chinese;
  RpcError mapped = rpc_error(engines::engine_error_code(error.kind),
                              engines::engine_error_message(error, language));
  // Data is attached only when the engine error carries some; otherwise code and message go out
  // alone.
  if (auto data = engines::engine_error_data(error)) {
    mapped = error_with_data(std::move(mapped), std::move(*data));
  }
  return mapped;
}

} // namespace lanternix::core
