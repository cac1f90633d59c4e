// "run" of SELECT * over 100,000 and 400,000 rows of 10 mixed columns from a local PostgreSQL
// and from a local MariaDB, end to end through the core host program: the page's request on its
// kept-alive bridge connection, the dispatcher, the write gate with its access checks and history
// row, the pooled handle, and the answer as the bridge sends it, read to its last byte. Beside it
// the server's own command-line client prints the same rows of the same table (`psql -X -At`,
// `mariadb -B`, the binaries themselves) to /dev/null. For PostgreSQL the engine alone, in this
// process (its run of the statement, its results written as JSON text), runs as well: the gap
// between it and the core is the core's and the bridge's share, the rest the engine's.
//
// Every side is warmed up once and the sides alternate within each iteration (bench/alternate.hpp)
// for at least ten seconds of wall time; the figures are medians and the ratio is to the client.
// The core's side also gives the host's CPU time for a run, which a loaded machine does not
// stretch as wall time, and how far the host's resident size rose above where the run found it,
// against the answer's size; the engine's side its own heap peak (counted at the allocator,
// bench/heap_sample.hpp); the client's its own resident peak. At the end the host's resident size
// after all the runs and ten more of 100,000 rows is printed beside its size before the first
// large result: what large results leave behind. The workspace is a team one whose row cap admits
// every row, with audit off, so the core's extra work is the gate's and the history row's, nothing
// else.
#include "bench/alternate.hpp"
#include "bench/bench_core.hpp"
#include "bench/bench_support.hpp"
#include "bench/bench_tables.hpp"
#include "bench/child_run.hpp"
#include "bench/core_host.hpp"
#include "bench/heap_sample.hpp"
#include "bench/plain_clients.hpp"
#include "engines/result.hpp"
#include "engines/sql/postgres_run.hpp"
#include "testing/harness/build_locations.hpp"
#include "testing/harness/mariadb_server.hpp"
#include "testing/harness/postgres_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace lanternix::bench {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t large_count = 400000;

// Whether a bridge reply to "run" holds `rows` rows; read once, outside the timings.
bool answers_rows(const std::string& reply, std::uint64_t rows) {
  boost::system::error_code error;
  const json::value answer = json::parse(reply, error);
  const auto* found = error ? nullptr : answer.find_pointer("/result/results/0/rows", error);
  return found && found->is_array() && found->get_array().size() == rows;
}

// A run through the host: the reply timed, with the host's CPU time and its resident growth.
Sample host_sample(CoreHost& host, const std::string& params) {
  host.restart_peak();
  const long resident_before = host.resident_kib();
  const double cpu_before = host.cpu_seconds();
  const auto started = Clock::now();
  const std::string reply = host.call_text("run", params);
  Sample sample;
  sample.seconds = seconds_since(started);
  sample.cpu_seconds = host.cpu_seconds() - cpu_before;
  sample.peak_kib = static_cast<double>(host.peak_kib() - resident_before);
  sample.answer_kib = static_cast<double>(reply.size()) / 1024;
  sample.ok = reply.starts_with(R"({"result":)");
  return sample;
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
  // The engine's side and the tables' making run here, one thread, as the engine's own
  // benchmark runs.
  boost::asio::io_context io;
  run_on_postgres(io, postgres, pg_table + "; " + pg_table_sql("bench_rows_large", large_count));
  run_on_mariadb(io, mariadb,
                 mysql_table_sql("bench_rows", row_count) + "; " +
                     mysql_table_sql("bench_rows_large", large_count));
  BenchCore bench(2, large_count);
  const std::string pg_id = bench.add_connection(conn_body("pg", "postgres", postgres));
  core::ConnBody my_body = conn_body("my", "mysql", mariadb);
  my_body.database = "lx";
  const std::string my_id = bench.add_connection(my_body);
  bench.close_core();
  CoreHost host(lanternix::testing::built_program("lanternix-core-host"), bench);

  const engines::PgClient engine = pg_client(postgres);
  const auto engine_text = [&](const std::string& statement, std::uint64_t rows) {
    engines::RunOptions options;
    options.max_rows = rows;
    options.timeout_ms = 600000;
    options.read_only = true;
    auto results = run_on(io, engines::pg_run(engine, "", statement, options, {}));
    if (!results || results->front().rows.size() != rows) {
      return std::string();
    }
    return engines::statement_results_json_text(*results);
  };
  const auto run_params = [](const std::string& conn_id, const std::string& statement) {
    return json::serialize(json::object{
        {"tabId", "bench"}, {"connId", conn_id}, {"stmt", statement}, {"autoLimit", false}});
  };

  const long before_kib = host.resident_kib();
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
    const std::string params = run_params(conn_id, one.statement);
    if (!answers_rows(host.call_text("run", params), one.rows)) {
      std::fprintf(stderr, "core: %s did not answer %zu rows\n", one.title.c_str(), one.rows);
      return std::nullopt;
    }
    return Side{"core", [&host, params] { return host_sample(host, params); }};
  };
  for (const RunCase& one : sizes("postgres")) {
    auto core = core_side(pg_id, one);
    if (!core) {
      return 1;
    }
    register_alternating(
        one.title,
        {std::move(*core),
         {"engine",
          [&, one] { return heap_sample([&] { return engine_text(one.statement, one.rows); }); }},
         child_side("psql", psql_command(postgres, {"-At"}, one.statement))},
        10.0);
  }
  for (const RunCase& one : sizes("mariadb")) {
    auto core = core_side(my_id, one);
    if (!core) {
      return 1;
    }
    register_alternating(
        one.title,
        {std::move(*core), child_side("mariadb", mariadb_command(mariadb, "lx", one.statement))},
        10.0);
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();

  const std::string params = run_params(pg_id, select_all);
  for (int i = 0; i < 10; ++i) {
    host.call_text("run", params);
  }
  const long after_kib = host.resident_kib();
  std::printf("host resident size: %.1f MiB before the large results, %.1f MiB after them "
              "(%+.1f MiB; goal within 32 MiB)\n",
              before_kib / 1024.0, after_kib / 1024.0, (after_kib - before_kib) / 1024.0);
  return 0;
}
