/*
 * Runs user statements and internal catalog-style queries on leased PostgreSQL connections. A run
 * is planned before a lease is taken, so a refused text costs no connection. The statement loop's
 * outcome then goes to `finish_run` together with the texts that reset the session.
 */
#include "engines/sql/postgres_run.hpp"

#include "engines/sql/run_loop.hpp"

namespace lanternix::engines {
namespace {

// What puts a session back into autocommit with nothing pending.
std::vector<std::string> pg_reset_texts() {
  // Outside a transaction PostgreSQL answers ROLLBACK with a mere warning, so it can be sent
  // whatever state the run ended in.
  return {"ROLLBACK"};
}

} // namespace

boost::asio::awaitable<EngineResult<std::vector<StatementResult>>>
pg_run(const PgClient& client, std::string database, std::string text, RunOptions options,
       AutoLimit auto_limit) {
  auto plan = plan_sql_run(text, postgres_dialect, options.read_only);
  if (!plan) {
    co_return std::unexpected(std::move(plan.error()));
  }
  auto lease =
      co_await pg_lease(client, std::move(database), options.timeout_ms, options.read_only);
  if (!lease) {
    co_return std::unexpected(std::move(lease.error()));
  }
  // Taken after the lease, because the deadline counts from this call: time spent waiting for a
  // connection does not shorten the run.
  const RunLimits limits = run_limits(options, auto_limit);
  auto end = co_await run_statement_loop(lease_connection(*lease), *plan, limits, true);
  co_return co_await finish_run(*lease, *plan, std::move(end), pg_reset_texts(), limits.cap);
}

boost::asio::awaitable<EngineResult<std::vector<boost::json::object>>>
pg_fetch_objects(const PgClient& client, std::string database, std::string query) {
  // The lease result is passed on unopened, so `fetch_objects_on` receives a failed lease as well.
  auto lease = co_await pg_lease(client, std::move(database), 30000, true);
  co_return co_await fetch_objects_on(std::move(lease), std::move(query));
}

} // namespace lanternix::engines
