// The connection pools of the PostgreSQL and MySQL engine handles, and the leases every SQL
// operation works on.
//
// A lease is one pooled connection prepared for one operation: its server-side time-out, its
// database and its read-only mode. It is released once, when the operation ends or is
// abandoned: a lease its owner marked `reusable` goes back to the pool; any other is taken out
// and closed, and when it still names a cancel target the server is first told to stop the
// statement in flight. The cancel always goes out while the lease's own connection is still
// open, so the session it names cannot have been handed to anyone else: PostgreSQL through
// libpq's cancel request (which carries the session's secret key), MySQL through "KILL QUERY"
// on a second connection of the read-write pool. Connect builds the clients with these pools;
// the runs and the catalog queries take leases from them.
#pragma once

#include "engines/engine_params.hpp"
#include "engines/error.hpp"
#include "engines/sql/conn_pool.hpp"
#include "engines/sql/dialect.hpp"
#include "engines/sql/mysql_conn.hpp"
#include "engines/sql/pg_conn.hpp"

#include <boost/asio/awaitable.hpp>
#include <cassert>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lanternix::engines {

using PgPool = ConnPool<PgConn>;
using MysqlPool = ConnPool<MysqlConn>;

// Pool settings

// Four connections at most, none kept open ahead of need, the parameters' connect time-out
// (15000 ms when 0) as acquire time-out, 300 s idle, 1800 s lifetime, idle ones tested.
PoolSettings pool_options(const ConnParams& params);

// The text of one key of the parameters' options object: a number as JSON prints it, or a
// string that is not empty; nothing otherwise.
std::optional<std::string> conn_option(const ConnParams& params, std::string_view key);

// Sessions of read-only pools: run once on every new connection.
boost::asio::awaitable<SqlStatus> read_only_hook(PgConn& conn);
boost::asio::awaitable<SqlStatus> read_only_hook(MysqlConn& conn);

// PostgreSQL client

struct PgPoolMap {
  std::mutex mutex;
  std::map<std::pair<std::string, bool>, std::shared_ptr<PgPool>> pools; // (database, read-only)
};

struct PgClient {
  PgConnectOptions options; // as connect set them; each pool replaces only "dbname"
  // The certificate rule of every new connection; none without TLS.
  std::shared_ptr<const StrictVerifier> verifier;
  std::string default_database = "postgres";
  PoolSettings pool_settings; // `pool_options` of the connect, with its acquire time-out
  std::shared_ptr<PgPoolMap> pools = std::make_shared<PgPoolMap>(); // only grows
};

// The pool for one database (empty: the default one) and mode, made on first use without
// opening a connection.
std::shared_ptr<PgPool> pg_pool(const PgClient& client, std::string_view database, bool read_only);

// MySQL client

struct MysqlClient {
  std::optional<std::string> database; // the saved database, when not empty
  // The server's flavour and version, which decide how its texts read (see dialect.hpp); set
  // at connect from the version the server reports.
  SqlDialect dialect = any_mysql_dialect;
  std::shared_ptr<MysqlPool> pool; // read-write; also carries the cancels
  std::shared_ptr<MysqlPool> read_only_pool;
};

// A pool over `options` that opens connections lazily; read-only pools run `read_only_hook`
// on each new one.
std::shared_ptr<MysqlPool> mysql_pool(MysqlConnectOptions options, PoolSettings settings,
                                      bool read_only);

// Leases

struct PgCancelTarget {
  std::uint64_t backend_pid = 0;
};
struct MysqlCancelTarget {
  std::shared_ptr<MysqlPool> pool; // reaches the same server with a second connection
  std::uint64_t connection_id = 0;
};

template <typename Conn, typename Target> class SqlLease {
public:
  explicit SqlLease(typename ConnPool<Conn>::Pooled pooled) : pooled_(std::move(pooled)) {}
  SqlLease(SqlLease&&) noexcept = default;
  SqlLease& operator=(SqlLease&&) = delete;
  ~SqlLease() { release_lease(*this); }

  std::optional<Target> cancel_target;
  bool reusable = false; // set only by an owner that finished its work cleanly

  typename ConnPool<Conn>::Pooled& pooled() { return pooled_; }

private:
  typename ConnPool<Conn>::Pooled pooled_;
};

using PgLease = SqlLease<PgConn, PgCancelTarget>;
using MysqlLease = SqlLease<MysqlConn, MysqlCancelTarget>;

// The lease's live connection; a programming error once it was released.
template <typename Conn, typename Target> Conn& lease_connection(SqlLease<Conn, Target>& lease) {
  return lease.pooled().connection();
}

// Runs when the owner drops the lease, also when the owner is aborted.
void release_lease(PgLease& lease);
void release_lease(MysqlLease& lease);

// "SET statement_timeout = {}", "SET standard_conforming_strings = on", "SET client_encoding =
// 'UTF8'" (and the read-only setting), then the backend id as the cancel target. An empty database
// means the client's default one.
boost::asio::awaitable<EngineResult<PgLease>> pg_lease(const PgClient& client, std::string database,
                                                       std::uint64_t timeout_ms, bool read_only);

// "SET SESSION max_execution_time = {}" and MariaDB's max_statement_time (failures ignored), the
// read-only setting and "USE {}", then the connection id as the cancel target. An absent or
// empty database means the client's.
boost::asio::awaitable<EngineResult<MysqlLease>> mysql_lease(const MysqlClient& client,
                                                             std::optional<std::string> database,
                                                             std::uint64_t timeout_ms,
                                                             bool read_only);

} // namespace lanternix::engines
