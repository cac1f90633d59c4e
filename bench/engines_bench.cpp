// Fetching 100,000 rows of 10 mixed columns from a local PostgreSQL and MariaDB through the
// statement runs, cells encoded to JSON text, beside each server's command-line client writing
// the same rows to /dev/null. Prints rows per second, peak memory and the ratio to the client.
//
// Iterations are chosen by wall time, at least two seconds of it (our rows are read on driver
// threads, the clients' in other processes), each side is warmed up once before it is measured,
// and peak memory is the resident high-water mark of the process that did the work: ours reset
// before each benchmark, the client's its own (bench/child_run.hpp). Ours is also given as the most
// heap one run held beyond what was in use before it, its text included ("run_peak_kib", counted at
// the allocator: bench/heap_count.hpp), beside the size of the JSON text one run produces
// ("json_kib") and their ratio.
#include "bench/bench_support.hpp"
#include "bench/bench_tables.hpp"
#include "bench/child_run.hpp"
#include "bench/heap_count.hpp"
#include "bench/plain_clients.hpp"
#include "engines/result.hpp"
#include "engines/sql/mysql_run.hpp"
#include "engines/sql/postgres_run.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <chrono>

namespace lanternix::bench {
namespace {

using engines::AutoLimit;
using engines::RunOptions;
using engines::StatementResult;

// What the front end receives: the results as JSON text, written from the packed rows.
std::size_t encoded_size(const std::vector<StatementResult>& results) {
  return engines::statement_results_json_text(results).size();
}

template <typename Fetch>
void measure(benchmark::State& state, const std::string& name, Fetch fetch) {
  const auto check = [&](const auto& results) {
    if (!results || results->empty() || results->front().rows.size() != row_count) {
      state.SkipWithError(results ? "wrong row count"
                                  : engines::engine_error_text(results.error()).c_str());
      return false;
    }
    return true;
  };
  // Warm-up, the whole step once: the connection, the server's caches, and the allocator's
  // thresholds, which the first large frees raise.
  if (auto results = fetch(); !check(results)) {
    return;
  } else {
    benchmark::DoNotOptimize(encoded_size(*results));
  }
  reset_own_peak();
  std::size_t text_bytes = 0;
  std::size_t run_peak = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::size_t before = reset_heap_peak();
    auto results = fetch();
    if (!check(results)) {
      return;
    }
    text_bytes = encoded_size(*results);
    run_peak = std::max(run_peak, heap_peak() - before);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
      static_cast<double>(state.iterations());
  timings()[name] = seconds;
  state.counters["rows_per_s"] = static_cast<double>(row_count) / seconds;
  const long peak_kib = status_kib("self", "VmHWM");
  state.counters["peak_kib"] = static_cast<double>(peak_kib);
  // The most heap one run held, its text included, against that text.
  const double text_kib = static_cast<double>(text_bytes) / 1024;
  const double run_peak_kib = static_cast<double>(run_peak) / 1024;
  state.counters["run_peak_kib"] = run_peak_kib;
  state.counters["json_kib"] = text_kib;
  state.counters["run_peak_per_json"] = run_peak_kib / text_kib;
}

void measure_client(benchmark::State& state, const std::string& name, const ChildCommand& client) {
  if (!run_child(client).ok) { // warm-up
    state.SkipWithError("the command-line client failed");
    return;
  }
  long peak = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const ChildRun run = run_child(client);
    if (!run.ok) {
      state.SkipWithError("the command-line client failed");
      return;
    }
    peak = std::max(peak, run.peak_kib);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
      static_cast<double>(state.iterations());
  timings()[name] = seconds;
  state.counters["rows_per_s"] = static_cast<double>(row_count) / seconds;
  state.counters["peak_kib"] = static_cast<double>(peak);
}

} // namespace
} // namespace lanternix::bench

int main(int argc, char** argv) {
  using namespace lanternix;
  using namespace lanternix::bench;
  benchmark::Initialize(&argc, argv);
  boost::asio::io_context io;
  const RunOptions all_rows{.max_rows = row_count, .timeout_ms = 600000, .read_only = false};

  lanternix::testing::PostgresServer postgres;
  start_or_exit(postgres, "PostgreSQL");
  lanternix::testing::MariaDbServer mariadb;
  start_or_exit(mariadb, "MariaDB");
  run_on_postgres(io, postgres, pg_table);
  run_on_mariadb(io, mariadb, mysql_table_sql("bench_rows", row_count));
  const engines::PgClient pg = pg_client(postgres);
  const engines::MysqlClient my = mysql_client(mariadb);
  // Each benchmark by wall time, at least two seconds of it.
  const auto add = [](const char* name, auto body) {
    benchmark::RegisterBenchmark(name, std::move(body))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0);
  };
  add("postgres/pg_run+json", [&](benchmark::State& state) {
    measure(state, "postgres",
            [&] { return run_on(io, engines::pg_run(pg, "", select_all, all_rows, AutoLimit{})); });
  });
  const ChildCommand psql = psql_command(postgres, {"-At"}, select_all);
  add("postgres/psql", [&](benchmark::State& state) { measure_client(state, "psql", psql); });
  add("mariadb/mysql_run+json", [&](benchmark::State& state) {
    measure(state, "mariadb", [&] {
      return run_on(io, engines::mysql_run(my, "lx", select_all, all_rows, AutoLimit{}));
    });
  });
  const ChildCommand client = mariadb_command(mariadb, "lx", select_all);
  add("mariadb/mariadb-client",
      [&](benchmark::State& state) { measure_client(state, "mariadb-client", client); });
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratio("postgres", "psql", "the command-line client's");
  print_ratio("mariadb", "mariadb-client", "the command-line client's");
  return 0;
}
