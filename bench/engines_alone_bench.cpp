// The engines alone: 100,000 rows of 10 mixed columns fetched from a local PostgreSQL and MariaDB
// through the statement runs in this process, their cells written as JSON text as the core writes
// its answer, beside each server's command-line client writing the same rows to /dev/null
// (`psql -X -At`, `mariadb -B`, the binaries themselves). What the core and its bridge add on top
// is core_run_bench's.
//
// Each side is warmed up once and the sides alternate within each iteration (bench/alternate.hpp)
// for at least five seconds of wall time; the figures are medians. Memory:
// the engine's is the most heap one run held beyond what was in use before it, its text included
// (bench/heap_sample.hpp), and is given against that text; the client's is its own resident peak.
#include "bench/alternate.hpp"
#include "bench/bench_support.hpp"
#include "bench/bench_tables.hpp"
#include "bench/child_run.hpp"
#include "bench/heap_sample.hpp"
#include "bench/plain_clients.hpp"
#include "engines/result.hpp"
#include "engines/sql/mysql_run.hpp"
#include "engines/sql/postgres_run.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

namespace lanternix::bench {
namespace {

// The results as the front end receives them: JSON text, written from the packed rows; empty
// when the run failed or fell short of the table.
std::string results_text(const engines::EngineResult<std::vector<engines::StatementResult>>& run) {
  if (!run || run->empty() || run->front().rows.size() != row_count) {
    return {};
  }
  return engines::statement_results_json_text(*run);
}

} // namespace
} // namespace lanternix::bench

int main(int argc, char** argv) {
  using namespace lanternix;
  using namespace lanternix::bench;
  benchmark::Initialize(&argc, argv);
  boost::asio::io_context io;
  const engines::RunOptions all_rows{
      .max_rows = row_count, .timeout_ms = 600000, .read_only = false};

  lanternix::testing::PostgresServer postgres;
  start_or_exit(postgres, "PostgreSQL");
  lanternix::testing::MariaDbServer mariadb;
  start_or_exit(mariadb, "MariaDB");
  run_on_postgres(io, postgres, pg_table);
  run_on_mariadb(io, mariadb, mysql_table_sql("bench_rows", row_count));
  const engines::PgClient pg = pg_client(postgres);
  const engines::MysqlClient my = mysql_client(mariadb);

  register_alternating("postgres engine alone, 100,000 rows",
                       {{"engine",
                         [&] {
                           return heap_sample([&] {
                             return results_text(
                                 run_on(io, engines::pg_run(pg, "", select_all, all_rows, {})));
                           });
                         }},
                        child_side("psql", psql_command(postgres, {"-At"}, select_all))},
                       5.0);
  register_alternating(
      "mariadb engine alone, 100,000 rows",
      {{"engine",
        [&] {
          return heap_sample([&] {
            return results_text(run_on(io, engines::mysql_run(my, "lx", select_all, all_rows, {})));
          });
        }},
       child_side("mariadb", mariadb_command(mariadb, "lx", select_all))},
      5.0);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  return 0;
}
