#include "engines/sql/pool.hpp"

#include "base/async/blocking.hpp"
#include "base/json_text.hpp"
#include "engines/json_read.hpp"
#include "engines/sql/builders.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace lanternix::engines {
namespace {

constexpr std::uint64_t pg_timeout_max = 2147483647;
constexpr std::uint64_t mysql_timeout_max = 4294967295;

// A pooled connection starts each lease without what the last one left behind: a PostgreSQL
// session is discarded whole (settings, temporary tables, prepared statements, locks), a MySQL
// session reset by the protocol. Either also proves the connection still works.
boost::asio::awaitable<SqlStatus> reset_session(PgConn& conn) {
  co_return co_await conn.execute("DISCARD ALL");
}

// What "DISCARD ALL" does, statement by statement as PostgreSQL documents it. "DISCARD ALL"
// refuses to share a text with other statements; these may, so a lease's reset and its settings
// travel in one text, one exchange with the server.
constexpr std::string_view pg_discard_all_steps =
    "CLOSE ALL; SET SESSION AUTHORIZATION DEFAULT; RESET ALL; DEALLOCATE ALL; UNLISTEN *; "
    "SELECT pg_advisory_unlock_all(); DISCARD PLANS; DISCARD TEMP; DISCARD SEQUENCES; ";
boost::asio::awaitable<SqlStatus> reset_session(MysqlConn& conn) {
  co_return co_await conn.reset();
}

// The first cell of the first row set's first row.
template <typename RowSets> const boost::json::value* first_cell(const RowSets& sets) {
  if (sets.empty() || sets.front().rows.empty() || sets.front().rows.front().empty()) {
    return nullptr;
  }
  return &sets.front().rows.front().front();
}

// Once the lease's connection is gone the cancel would name a session id the server may have
// given to someone else, so the connection stays open until the cancel went out. libpq's cancel
// blocks, so both go to the blocking pool; the connection leaves the runtime first, so neither
// depends on the runtime still being there when they run.
void cancel_then_close(std::unique_ptr<PgConn> conn) {
  conn->leave_runtime();
  auto job = [conn = std::move(conn)]() mutable {
    conn->cancel_request();
    conn.reset();
  };
  base::post_blocking(std::move(job));
}

// The same holds for MySQL: "KILL QUERY" goes out over a second connection while the abandoned
// one is still open; this runs on the abandoned connection's own driver thread.
boost::asio::awaitable<void> kill_then_close(std::unique_ptr<MysqlConn> conn,
                                             MysqlCancelTarget target) {
  auto pooled = co_await target.pool->acquire();
  if (pooled) {
    auto killed =
        co_await pooled->connection().execute("KILL QUERY " + std::to_string(target.connection_id));
    if (killed) {
      pooled->give_back();
    }
  }
  conn.reset();
}

} // namespace

PoolSettings pool_options(const ConnParams& params) {
  PoolSettings settings;
  settings.acquire_timeout = connect_timeout(params);
  return settings;
}

std::optional<std::string> conn_option(const ConnParams& params, std::string_view key) {
  const auto* options = params.options.if_object();
  if (options == nullptr) {
    return std::nullopt;
  }
  const auto found = options->find(key);
  if (found == options->end()) {
    return std::nullopt;
  }
  const auto& value = found->value();
  if (value.is_number()) {
    return base::to_json_text(value);
  }
  if (value.is_string() && !value.get_string().empty()) {
    return std::string(value.get_string());
  }
  return std::nullopt;
}

boost::asio::awaitable<SqlStatus> read_only_hook(PgConn& conn) {
  co_return co_await conn.execute("SET default_transaction_read_only = on");
}

boost::asio::awaitable<SqlStatus> read_only_hook(MysqlConn& conn) {
  co_return co_await conn.execute("SET SESSION TRANSACTION READ ONLY");
}

std::shared_ptr<PgPool> pg_pool(const PgClient& client, std::string_view database, bool read_only) {
  std::string name(database.empty() ? std::string_view(client.default_database) : database);
  std::lock_guard lock(client.pools->mutex);
  auto& slot = client.pools->pools[{name, read_only}];
  if (!slot) {
    auto options = with_pg_option(client.options, "dbname", name);
    PgPool::Opener opener = [options = std::move(options),
                             verifier = client.verifier](SqlTime deadline) {
      return PgConn::open(options, verifier, deadline);
    };
    PgPool::Hook hook;
    if (read_only) {
      hook = [](PgConn& conn) { return read_only_hook(conn); };
    }
    slot = PgPool::create(client.pool_settings, std::move(opener), std::move(hook),
                          [](PgConn& conn) { return reset_session(conn); });
  }
  return slot;
}

std::shared_ptr<MysqlPool> mysql_pool(MysqlConnectOptions options, PoolSettings settings,
                                      bool read_only) {
  MysqlPool::Opener opener = [options = std::move(options)](SqlTime deadline) {
    return MysqlConn::open(options, deadline);
  };
  MysqlPool::Hook hook;
  if (read_only) {
    hook = [](MysqlConn& conn) { return read_only_hook(conn); };
  }
  return MysqlPool::create(settings, std::move(opener), std::move(hook),
                           [](MysqlConn& conn) { return reset_session(conn); });
}

void release_lease(PgLease& lease) {
  auto& pooled = lease.pooled();
  if (!pooled.has_connection()) {
    return;
  }
  // A transaction still open would otherwise reach the next lease.
  if (lease.reusable && !lease.cancel_target && pooled.connection().idle()) {
    pooled.give_back();
    return;
  }
  auto conn = pooled.detach();
  if (lease.cancel_target) {
    lease.cancel_target.reset();
    cancel_then_close(std::move(conn));
  }
}

void release_lease(MysqlLease& lease) {
  auto& pooled = lease.pooled();
  if (!pooled.has_connection()) {
    return;
  }
  if (lease.reusable && !lease.cancel_target && pooled.connection().usable() &&
      !pooled.connection().in_transaction()) {
    pooled.give_back();
    return;
  }
  auto conn = pooled.detach();
  conn->abandon();
  if (lease.cancel_target) {
    auto target = std::move(*lease.cancel_target);
    lease.cancel_target.reset();
    auto executor = conn->executor();
    boost::asio::co_spawn(executor, kill_then_close(std::move(conn), std::move(target)),
                          boost::asio::detached);
  }
}

boost::asio::awaitable<EngineResult<PgLease>> pg_lease(const PgClient& client, std::string database,
                                                       std::uint64_t timeout_ms, bool read_only) {
  auto pool = pg_pool(client, database, read_only);
  // A database or role default of standard_conforming_strings = off would make the server read
  // backslashes in literals differently from how the statements were split and judged here, and
  // one of client_encoding (SJIS, BIG5, GBK) would read the UTF-8 text as characters that end
  // in a backslash's byte.
  std::string setup =
      "SET statement_timeout = " + std::to_string(std::min(timeout_ms, pg_timeout_max)) +
      "; SET standard_conforming_strings = on; SET client_encoding = 'UTF8'";
  if (read_only) {
    setup += "; SET default_transaction_read_only = on";
  }
  // An idle connection is reset in the same text, which also stands in for the pool's test.
  PgPool::Prepare prepare = [&setup](PgConn& conn,
                                     bool reused) -> boost::asio::awaitable<SqlStatus> {
    std::string text = reused ? std::string(pg_discard_all_steps) + setup : setup;
    co_return co_await conn.execute(text);
  };
  auto pooled = co_await pool->acquire(std::move(prepare));
  if (!pooled) {
    co_return std::unexpected(sql_engine_error(pooled.error()));
  }
  PgLease lease(std::move(*pooled));
  auto& conn = lease_connection(lease);
  // The session's process id came with the start-up, so knowing it costs no round trip.
  if (const int pid = conn.backend_pid(); pid > 0) {
    lease.cancel_target = PgCancelTarget{static_cast<std::uint64_t>(pid)};
  }
  co_return lease;
}

boost::asio::awaitable<EngineResult<MysqlLease>> mysql_lease(const MysqlClient& client,
                                                             std::optional<std::string> database,
                                                             std::uint64_t timeout_ms,
                                                             bool read_only) {
  auto& pool = read_only ? client.read_only_pool : client.pool;
  auto pooled = co_await pool->acquire();
  if (!pooled) {
    co_return std::unexpected(sql_engine_error(pooled.error()));
  }
  MysqlLease lease(std::move(*pooled));
  auto& conn = lease_connection(lease);
  // MySQL limits statements by max_execution_time (milliseconds), MariaDB by
  // max_statement_time (seconds); each server refuses the other's, and one without either still
  // gets a lease and relies on the run deadline.
  const std::uint64_t limit_ms = std::min(timeout_ms, mysql_timeout_max);
  co_await conn.execute("SET SESSION max_execution_time = " + std::to_string(limit_ms));
  co_await conn.execute("SET SESSION max_statement_time = " + std::to_string(limit_ms / 1000) +
                        "." + std::to_string(1000 + limit_ms % 1000).substr(1));
  std::vector<std::string> setup;
  if (read_only) {
    setup.emplace_back("SET SESSION TRANSACTION READ ONLY");
  }
  const auto& chosen = database && !database->empty() ? database : client.database;
  if (chosen && !chosen->empty()) {
    setup.push_back("USE " + quote_ident(false, *chosen));
  }
  for (const auto& statement : setup) {
    if (auto done = co_await conn.execute(statement); !done) {
      co_return std::unexpected(sql_engine_error(done.error()));
    }
  }
  auto id = co_await conn.fetch("SELECT CONNECTION_ID()");
  if (!id) {
    co_return std::unexpected(sql_engine_error(id.error()));
  }
  if (const auto* cell = first_cell(*id); cell != nullptr) {
    if (auto number = json_u64(*cell)) {
      lease.cancel_target = MysqlCancelTarget{client.pool, *number};
    }
  }
  co_return lease;
}

} // namespace lanternix::engines
