/*
 * Runs statements and catalog queries on a leased connection. `mysql_run` plans the text before it
 * asks for a lease, so a refused text takes no connection, and hands the loop's outcome to
 * `finish_run` whether the loop succeeded or not.
 */
#include "engines/sql/mysql_run.hpp"

#include "engines/sql/run_loop.hpp"

namespace lanternix::engines {
namespace {

// What puts a session back into autocommit with nothing pending.
std::vector<std::string> mysql_reset_texts() {
  // The order matters: switching autocommit on commits an open transaction, so the rollback must
  // come first.
  return {"ROLLBACK", "SET autocommit = 1"};
}

} // namespace

boost::asio::awaitable<EngineResult<std::vector<StatementResult>>>
mysql_run(const MysqlClient& client, std::optional<std::string> database, std::string text,
          RunOptions options, AutoLimit auto_limit) {
  auto plan = plan_sql_run(text, client.dialect, options.read_only);
  if (!plan) {
    co_return std::unexpected(std::move(plan.error()));
  }
  auto lease =
      co_await mysql_lease(client, std::move(database), options.timeout_ms, options.read_only);
  if (!lease) {
    co_return std::unexpected(std::move(lease.error()));
  }
  const RunLimits limits = run_limits(options, auto_limit);
  // On the connection's own thread, so that rows are read and converted without crossing over.
  auto& conn = lease_connection(*lease);
  auto end = co_await conn.confined(run_statement_loop(conn, *plan, limits, false));
  co_return co_await finish_run(*lease, *plan, std::move(end), mysql_reset_texts(), limits.cap);
}

boost::asio::awaitable<EngineResult<std::vector<boost::json::object>>>
mysql_fetch_objects(const MysqlClient& client, std::optional<std::string> database,
                    std::string query) {
  // Always a read-only lease, with 30000 where `mysql_run` passes the caller's `timeout_ms`. A
  // failed lease is passed on as it is, for `fetch_objects_on` to answer.
  auto lease = co_await mysql_lease(client, std::move(database), 30000, true);
  co_return co_await fetch_objects_on(std::move(lease), std::move(query));
}

} // namespace lanternix::engines
