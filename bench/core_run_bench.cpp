// "run" of SELECT * over 100,000 and 400,000 rows of 10 mixed columns from a local PostgreSQL
// and from a local MariaDB, end to end through the core (dispatcher, write gate
// with its access checks and history row, pooled handle, the answer's JSON text as the page's
// bridge receives it), beside the server's own command-line client printing the same rows of the
// same table (`psql -X -At`, `mariadb -B`, the binaries themselves) to /dev/null. For PostgreSQL
// the engine's own run of the statement on the same pooled handle, its results written as JSON
// text, runs as well: the gap between it and the core is the core's share, the rest the engine's.
//
// Every side is warmed up once and the sides alternate within each iteration (bench/alternate.hpp)
// for at least ten seconds of wall time; the figures are medians and the ratio is to the client.
// Ours also gives the CPU time of all its threads for a run, which a loaded machine does not
// stretch as it does wall time. Memory: ours is the most heap one run held beyond what was in use
// before it (counted at the allocator, bench/heap_count.hpp), the answer's text included, and is
// given against that text; the client's is its own resident peak. At the end the host's resident
// size after all the runs and ten more of 100,000 rows is printed beside its size before the first
// large result: what large results leave behind. The workspace is a team one whose row cap admits
// every row, with audit off, so the core's extra work is the gate's and the history row's, nothing
// else.
#include "bench/alternate.hpp"
#include "bench/bench_core.hpp"
#include "bench/bench_support.hpp"
#include "bench/bench_tables.hpp"
#include "bench/child_run.hpp"
#include "bench/core_bench_support.hpp"
#include "bench/heap_count.hpp"
#include "bench/plain_clients.hpp"
#include "core/connections/pool.hpp"
#include "core/gate/gate.hpp"
#include "engines/run.hpp"
#include "engines/sql/postgres_run.hpp"
#include "testing/harness/mariadb_server.hpp"
#include "testing/harness/postgres_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <sys/resource.h>
#include <utility>
#include <vector>

namespace lanternix::bench {
namespace {

namespace json = boost::json;

constexpr std::uint64_t large_count = 400000;

// Whether the text of a "run" answer holds `rows` rows; read once, outside the timings.
bool answers_rows(const std::string& text, std::uint64_t rows) {
  boost::system::error_code error;
  const json::value answer = json::parse(text, error);
  const auto* found = error ? nullptr : answer.find_pointer("/results/0/rows", error);
  return found && found->is_array() && found->get_array().size() == rows;
}

// CPU time of every thread of this process so far; a loaded machine stretches the wall time of
// a run, not this.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A side of ours: the text it produced, timed, with its heap peak and CPU time.
Sample heap_sample(const std::function<std::string()>& fetch) {
  const std::size_t before = reset_heap_peak();
  const double cpu_before = process_cpu_seconds();
  const auto started = std::chrono::steady_clock::now();
  const std::string text = fetch();
  Sample sample;
  sample.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  sample.cpu_seconds = process_cpu_seconds() - cpu_before;
  sample.peak_kib = static_cast<double>(heap_peak() - before) / 1024;
  sample.answer_kib = static_cast<double>(text.size()) / 1024;
  sample.ok = !text.empty();
  return sample;
}

void register_case(const std::string& title, std::vector<Side> sides) {
  benchmark::RegisterBenchmark(title.c_str(),
                               [title, sides = std::move(sides)](benchmark::State& state) {
                                 alternate(state, title, sides);
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(10.0);
}

} // namespace
} // namespace lanternix::bench

int main(int argc, char** argv) {
  using namespace lanternix;
  using namespace lanternix::bench;
  benchmark::Initialize(&argc, argv);

  lanternix::testing::PostgresServer postgres;
  start_or_exit(postgres, "PostgreSQL");
  lanternix::testing::MariaDbServer mariadb;
  start_or_exit(mariadb, "MariaDB");
  BenchCore bench(2, large_count);
  boost::asio::thread_pool& workers = bench.workers();
  const std::string pg_id = bench.add_connection(conn_body("pg", "postgres", postgres));
  core::ConnBody my_body = conn_body("my", "mysql", mariadb);
  my_body.database = "lx";
  const std::string my_id = bench.add_connection(my_body);
  run_on_postgres(workers, postgres,
                  pg_table + "; " + pg_table_sql("bench_rows_large", large_count));
  run_on_mariadb(workers, mariadb,
                 mysql_table_sql("bench_rows", row_count) + "; " +
                     mysql_table_sql("bench_rows_large", large_count));

  core::PooledEngine pooled = bench.pooled(pg_id);
  // Like the core, the engine's results become JSON text on the worker that ran them.
  const auto engine_text = [&](std::string statement,
                               std::uint64_t rows) -> boost::asio::awaitable<std::string> {
    engines::RunOptions options;
    options.max_rows = rows;
    options.timeout_ms = core::gate_timeout_ms;
    options.read_only = true;
    engines::AutoLimit no_limit;
    auto results =
        co_await engines::run_statements(pooled.engine, "", statement, options, no_limit);
    if (!results || results->front().rows.size() != rows) {
      co_return std::string();
    }
    co_return engines::statement_results_json_text(*results);
  };
  // The answer's text as the page's bridge receives it.
  const auto core_text = [&](const std::string& conn_id, const std::string& statement) {
    return bench.call_text("run", json::object{{"tabId", "bench"},
                                               {"connId", conn_id},
                                               {"stmt", statement},
                                               {"autoLimit", false}});
  };

  const long before_kib = status_kib("self", "VmRSS");
  const auto psql = [&](const std::string& statement) {
    return psql_command(postgres, {"-At"}, statement);
  };
  struct RunCase {
    std::string title;
    std::string statement;
    std::uint64_t rows;
  };
  const auto sizes = [](const std::string& server) {
    return std::vector<RunCase>{
        {server + " run, 100,000 rows", select_all, row_count},
        {server + " run, 400,000 rows", "SELECT * FROM bench_rows_large", large_count}};
  };
  // The core's side of a case, once its answer was seen to hold every row; none when it did not.
  const auto core_side = [&](const std::string& conn_id,
                             const RunCase& one) -> std::optional<Side> {
    if (!answers_rows(core_text(conn_id, one.statement), one.rows)) {
      std::fprintf(stderr, "core: %s did not answer %zu rows\n", one.title.c_str(), one.rows);
      return std::nullopt;
    }
    return Side{"core", [&, conn_id, one] {
                  return heap_sample([&] { return core_text(conn_id, one.statement); });
                }};
  };
  for (const RunCase& one : sizes("postgres")) {
    auto core = core_side(pg_id, one);
    if (!core) {
      return 1;
    }
    register_case(one.title, {std::move(*core),
                              {"engine",
                               [&, one] {
                                 return heap_sample([&] {
                                   return run_on(workers, engine_text(one.statement, one.rows));
                                 });
                               }},
                              child_side("psql", psql(one.statement))});
  }
  for (const RunCase& one : sizes("mariadb")) {
    auto core = core_side(my_id, one);
    if (!core) {
      return 1;
    }
    register_case(
        one.title,
        {std::move(*core), child_side("mariadb", mariadb_command(mariadb, "lx", one.statement))});
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();

  for (int i = 0; i < 10; ++i) {
    core_text(pg_id, select_all);
  }
  const long after_kib = status_kib("self", "VmRSS");
  std::printf("host resident size: %.1f MiB before the large results, %.1f MiB after them "
              "(%+.1f MiB; goal within 32 MiB)\n",
              before_kib / 1024.0, after_kib / 1024.0, (after_kib - before_kib) / 1024.0);
  pooled.engine.reset();
  return 0;
}
