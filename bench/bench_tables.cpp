#include "bench/bench_tables.hpp"

#include "bench/bench_support.hpp"
#include "bench/core_bench_support.hpp"
#include "engines/sql/mysql_run.hpp"
#include "engines/sql/postgres_run.hpp"

#include <cstdio>
#include <cstdlib>

namespace lanternix::bench {
namespace {

void must(const engines::EngineResult<std::vector<engines::StatementResult>>& made,
          const char* server) {
  if (!made) {
    std::fprintf(stderr, "%s: %s\n", server, engines::engine_error_text(made.error()).c_str());
    std::exit(1);
  }
}

} // namespace

void run_on_postgres(boost::asio::thread_pool& workers, const testing::PostgresServer& server,
                     const std::string& text) {
  engines::PgClient maker;
  maker.options = {{"host", "127.0.0.1"},
                   {"port", std::to_string(server.port())},
                   {"user", server.user()},
                   {"password", server.password()},
                   {"sslmode", "disable"}};
  must(run_on(workers, engines::pg_run(maker, "", text, {}, {})), "PostgreSQL");
}

void run_on_mariadb(boost::asio::thread_pool& workers, const testing::MariaDbServer& server,
                    const std::string& text) {
  engines::MysqlConnectOptions options;
  options.host = "127.0.0.1";
  options.port = server.port();
  options.user = server.user();
  options.password = server.password();
  engines::MysqlClient maker;
  maker.pool = engines::mysql_pool(options, {}, false);
  maker.read_only_pool = engines::mysql_pool(options, {}, true);
  must(run_on(workers,
              engines::mysql_run(maker, std::nullopt, "CREATE DATABASE IF NOT EXISTS lx", {}, {})),
       "MariaDB");
  must(run_on(workers, engines::mysql_run(maker, "lx", text, {}, {})), "MariaDB");
}

} // namespace lanternix::bench
