// Fetching 100,000 rows of 10 mixed columns from a local PostgreSQL and MariaDB through the
// statement runs, cells encoded to JSON text, beside each server's command-line client writing
// the same rows to /dev/null. Prints rows per second, peak memory and the ratio to the client.
//
// Iterations are chosen by wall time, at least two seconds of it (our rows are read on driver
// threads, the clients' in other processes), each side is warmed up once before it is measured,
// and peak memory is the resident high-water mark of the process that did the work: ours reset
// before each benchmark, the client's sampled while it runs. Ours is also given as the most heap
// one run held beyond what was in use before it, its text included ("run_peak_kib", counted at
// the allocator: bench/heap_count.hpp), beside the size of the JSON text one run produces
// ("json_kib") and their ratio.
#include "bench/bench_support.hpp"
#include "bench/heap_count.hpp"
#include "engines/result.hpp"
#include "engines/sql/mysql_run.hpp"
#include "engines/sql/postgres_run.hpp"
#include "testing/harness/mariadb_server.hpp"
#include "testing/harness/postgres_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace lanternix::bench {
namespace {

using engines::AutoLimit;
using engines::RunOptions;
using engines::StatementResult;

const std::string mysql_table = mysql_table_sql("bench_rows", row_count);

// One run of a command-line client with its standard output on /dev/null: its peak memory in
// KiB, sampled every millisecond until it ends, or -1 when it could not be started or failed.
struct Client {
  std::string program;
  std::vector<std::string> args;
  std::string secret_env; // "NAME=value" added to the environment
};
long run_client(const Client& client) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(client.program.c_str()));
  for (const auto& arg : client.args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    envp.push_back(*entry);
  }
  envp.push_back(const_cast<char*>(client.secret_env.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned =
      posix_spawnp(&pid, client.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return -1;
  }
  long peak = 0;
  siginfo_t info{};
  for (;;) {
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return -1;
    }
    if (info.si_pid == pid) {
      break;
    }
    peak = std::max(peak, status_kib(std::to_string(pid), "VmHWM"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return peak;
}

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

void measure_client(benchmark::State& state, const std::string& name, const Client& client) {
  if (run_client(client) < 0) { // warm-up
    state.SkipWithError("the command-line client failed");
    return;
  }
  long peak = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const long used = run_client(client);
    if (used < 0) {
      state.SkipWithError("the command-line client failed");
      return;
    }
    peak = std::max(peak, used);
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
  lanternix::testing::MariaDbServer mariadb;
  std::optional<engines::PgClient> pg;
  std::optional<engines::MysqlClient> my;
  if (auto started = postgres.start(); !started) {
    std::fprintf(stderr, "PostgreSQL: %s\n", started.error().message.c_str());
  } else {
    pg.emplace();
    pg->options = {{"host", "127.0.0.1"},
                   {"port", std::to_string(postgres.port())},
                   {"user", postgres.user()},
                   {"password", postgres.password()},
                   {"sslmode", "disable"}};
    if (auto made = run_on(io, engines::pg_run(*pg, "", pg_table, all_rows, {})); !made) {
      std::fprintf(stderr, "PostgreSQL: %s\n", engines::engine_error_text(made.error()).c_str());
      return 1;
    }
    benchmark::RegisterBenchmark(
        "postgres/pg_run+json",
        [&](benchmark::State& state) {
          measure(state, "postgres", [&] {
            return run_on(io, engines::pg_run(*pg, "", select_all, all_rows, AutoLimit{}));
          });
        })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0);
    const Client psql{psql_program,
                      {"-X", "-At", "-h", "127.0.0.1", "-p", std::to_string(postgres.port()), "-U",
                       postgres.user(), "-d", "postgres", "-c", select_all},
                      "PGPASSWORD=" + postgres.password()};
    benchmark::RegisterBenchmark(
        "postgres/psql",
        [&, psql](benchmark::State& state) { measure_client(state, "psql", psql); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0);
  }
  if (auto started = mariadb.start(); !started) {
    std::fprintf(stderr, "MariaDB: %s\n", started.error().message.c_str());
  } else {
    engines::MysqlConnectOptions options;
    options.host = "127.0.0.1";
    options.port = mariadb.port();
    options.user = mariadb.user();
    options.password = mariadb.password();
    my.emplace();
    my->pool = engines::mysql_pool(options, {}, false);
    my->read_only_pool = engines::mysql_pool(options, {}, true);
    auto made = run_on(io, engines::mysql_run(*my, std::nullopt, "CREATE DATABASE IF NOT EXISTS lx",
                                              all_rows, {}));
    if (made) {
      made = run_on(io, engines::mysql_run(*my, "lx", mysql_table, all_rows, {}));
    }
    if (!made) {
      std::fprintf(stderr, "MariaDB: %s\n", engines::engine_error_text(made.error()).c_str());
      return 1;
    }
    benchmark::RegisterBenchmark(
        "mariadb/mysql_run+json",
        [&](benchmark::State& state) {
          measure(state, "mariadb", [&] {
            return run_on(io, engines::mysql_run(*my, "lx", select_all, all_rows, AutoLimit{}));
          });
        })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0);
    const Client client{mariadb_program,
                        {"-B", "-h", "127.0.0.1", "-P", std::to_string(mariadb.port()), "-u",
                         mariadb.user(), "lx", "-e", select_all},
                        "MYSQL_PWD=" + mariadb.password()};
    benchmark::RegisterBenchmark(
        "mariadb/mariadb-client",
        [&, client](benchmark::State& state) { measure_client(state, "mariadb-client", client); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratio("postgres", "psql", "the command-line client's");
  print_ratio("mariadb", "mariadb-client", "the command-line client's");
  pg.reset();
  my.reset();
  return 0;
}
