/*
 * Runs table-making SQL on a PostgreSQL or MariaDB server through the engines' own clients,
 * blocking until the server has answered. The same code serves a single-threaded io_context and a
 * thread pool, since `run_on` is overloaded for both.
 */
#include "bench/bench_tables.hpp"

#include "bench/bench_support.hpp"
#include "bench/plain_clients.hpp"
#include "engines/sql/mysql_run.hpp"
#include "engines/sql/postgres_run.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace lanternix::bench {
namespace {

void must(const engines::EngineResult<std::vector<engines::StatementResult>>& made,
          const char* server) {
  if (!made) {
    exit_with(server, engines::engine_error_text(made.error()));
  }
}

} // namespace

template <typename Runner>
void run_on_postgres(Runner& runner, const testing::PostgresServer& server,
                     const std::string& text) {
  const engines::PgClient maker = pg_client(server);
  must(run_on(runner, engines::pg_run(maker, "", text, {}, {})), "PostgreSQL");
}

// Two separate runs: the first names no database because "lx" may not exist yet, and the second
// can select it only once the first has finished.
template <typename Runner>
void run_on_mariadb(Runner& runner, const testing::MariaDbServer& server, const std::string& text) {
  const engines::MysqlClient maker = mysql_client(server);
  must(run_on(runner,
              engines::mysql_run(maker, std::nullopt, "CREATE DATABASE IF NOT EXISTS lx", {}, {})),
       "MariaDB");
  must(run_on(runner, engines::mysql_run(maker, "lx", text, {}, {})), "MariaDB");
}

// The template bodies live in this source file, so other files can link only against the runners
// instantiated here; a new runner type needs its own pair.
template void run_on_postgres(boost::asio::thread_pool&, const testing::PostgresServer&,
                              const std::string&);
template void run_on_postgres(boost::asio::io_context&, const testing::PostgresServer&,
                              const std::string&);
template void run_on_mariadb(boost::asio::thread_pool&, const testing::MariaDbServer&,
                             const std::string&);
template void run_on_mariadb(boost::asio::io_context&, const testing::MariaDbServer&,
                             const std::string&);

} // namespace lanternix::bench
