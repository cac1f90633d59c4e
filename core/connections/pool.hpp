// core/connections/: the live side of saved connections: the pool of shared engine handles with
// their live states, turning a saved connection into engine parameters, access to it, tests and
// certificate or host-key trust, tunnel routes and the SSH tunnel pool. It uses core/workspaces,
// core/store and the engines and tunnel libraries; its method table also carries the browsing
// calls of core/browse.
//
// Opening saved connections through the pool. `get_pooled` answers the shared engine handle of
// (connection, account, database, workspace), opening it on first use and reporting the
// connection's live state meanwhile; concurrent callers of one key wait for the first opener and
// share its handle. The removals (`close_conn` and the clean-ups of other subsystems) drop
// handles without interrupting work in progress: every caller holds its own reference.
//
// The pool checks no access. Callers check the member's right to the connection first.
#pragma once

#include "core/connections/pool_state.hpp"
#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "core/workspaces/bodies.hpp"
#include "core/workspaces/links.hpp"
#include "engines/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// ---- keys and accounts ----

// "{connId}|{read|write}|{database}|{workspaceId}"; the database only counts for "postgres".
std::string pool_key(std::string_view conn_id, bool write, std::string_view kind,
                     const std::optional<std::string>& database, std::string_view workspace_id);
// "{connId}|": every key of the connection starts with it.
std::string conn_prefix(std::string_view conn_id);

struct Account {
  std::optional<std::string> user;
  std::optional<std::string> password;
};

// The read account; for write the separate write account, or the connection's one account when
// it has neither a read account nor the soft read-only mark. Otherwise "forbidden" "You don't
// have this connection's read-write account".
Rpc<Account> choose_account(const ConnBody& body, const std::optional<ConnWrite>& write_account,
                            bool write);

// ---- opening ----

struct PooledEngine {
  EngineHandle engine;
  std::optional<std::string> tunnel_name; // the connection's tunnel, when its record resolves
};

// The errors of `open_connection`, of the account choice and of `prepare_connect` as they are,
// engine failures through `engine_error_to_rpc`. A failure leaves the pool as it was.
boost::asio::awaitable<Rpc<PooledEngine>> get_pooled(std::shared_ptr<Core> core, RequestScope scope,
                                                     std::string conn_id,
                                                     std::optional<std::string> database,
                                                     bool write);

// ---- removals ----

// Every handle of the connection, in every mode, database and workspace; then its live state
// "closed".
void close_conn(ConnPool& pool, std::string_view conn_id);
// After a failure that means the handle is broken (a run's "connect" error, a failed listing of
// a fresh handle): its handles go and the live state becomes "error" with that error.
void tool_conn_error(ConnPool& pool, std::string_view conn_id, const RpcError& error);
// The handles kept for a workspace that left this computer; their connections become "closed".
void drop_workspace_conns(ConnPool& pool, std::string_view workspace_id);
// Account sign-out: every handle and every SSH tunnel goes, and every live state, of tunnels too,
// becomes "closed".
void close_all_conns(ConnPool& pool);

// Sets the workspace layer's links to the pool: a changed or deleted object closes its
// connection's handles and its SSH tunnel; a removed workspace drops its own handles and tunnels.
void attach_pool_links(WorkspaceLinks& links);

// ---- errors ----

// The engine's code, its message in the user's language, and the certificate data
// ({fingerprint, subject, selfSigned} or {expected, got}) when there is any.
RpcError engine_error_to_rpc(const engines::EngineError& error);

} // namespace lanternix::core
