// `lanx query env/pg "SELECT * FROM bench_rows" --limit 100000 --format csv > /dev/null` through
// the core host program and its MCP server (the core as the running program serves lanx), beside
// `psql -X --csv` (the binary itself) printing the same 100,000 rows of ten mixed columns to
// /dev/null; and the start-up of `lanx help`, which opens no connection.
//
// Both programs are started fresh for every measurement and timed from the start of the child to
// its end (wall time), alternating within each iteration after one warm-up run each
// (bench/alternate.hpp); the counters are the medians, with each program's own peak resident
// size. The connection is in a team workspace whose row cap admits the whole table, so that lanx
// reads every row (a personal workspace is fixed at 10,000).
#include "bench/alternate.hpp"
#include "bench/bench_core.hpp"
#include "bench/bench_support.hpp"
#include "bench/bench_tables.hpp"
#include "bench/child_run.hpp"
#include "bench/core_host.hpp"
#include "bench/plain_clients.hpp"
#include "testing/harness/build_locations.hpp"
#include "testing/harness/postgres_server.hpp"

#include <benchmark/benchmark.h>
#include <vector>

int main(int argc, char** argv) {
  using namespace lanternix;
  using namespace lanternix::bench;
  benchmark::Initialize(&argc, argv);

  lanternix::testing::PostgresServer postgres;
  start_or_exit(postgres, "PostgreSQL");
  BenchCore bench(4, row_count);
  run_on_postgres(bench.workers(), postgres, pg_table);
  bench.add_connection(conn_body("pg", "postgres", postgres));
  bench.close_core();
  CoreHost host(lanternix::testing::built_program("lanternix-core-host"), bench);
  host.serve_mcp();

  const std::vector<std::string> environment = {
      "PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + (bench.folder() / "config").string()};
  const ChildCommand lanx{
      lanternix::testing::built_program("lanx"),
      {"query", "env/pg", select_all, "--limit", std::to_string(row_count), "--format", "csv"},
      environment,
      std::nullopt};
  const ChildCommand psql = psql_command(postgres, {"--csv"}, select_all);
  const std::string title = "lanx query --format csv vs psql --csv, 100,000 rows";
  benchmark::RegisterBenchmark(
      title.c_str(),
      [&](benchmark::State& state) {
        alternate(state, title, {child_side("lanx", lanx), child_side("psql", psql)});
      })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(10.0);

  const ChildCommand help{
      lanternix::testing::built_program("lanx"), {"help"}, environment, std::nullopt};
  benchmark::RegisterBenchmark("lanx help start-up",
                               [&](benchmark::State& state) {
                                 std::vector<double> times;
                                 for (auto _ : state) {
                                   const ChildRun run = run_child(help);
                                   if (!run.ok) {
                                     state.SkipWithError("lanx help failed");
                                     return;
                                   }
                                   times.push_back(run.seconds);
                                 }
                                 state.counters["median_ms"] = 1000 * median(times);
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(2.0);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  return 0;
}
