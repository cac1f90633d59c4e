// `lanx query dev/pg "SELECT * FROM bench_rows" --limit 100000 > /dev/null` through a running core
// and its MCP server, beside `psql -X -At` printing the same 100,000 rows of ten mixed columns to
// /dev/null; and the start-up of `lanx help`, which opens no connection.
//
// Both programs are started fresh for every measurement and timed from the start of the child to
// its end (wall time), alternating within each iteration, after one warm-up run each; the
// counters are the medians. The Personal workspace's row cap is raised to the table's size so
// that lanx reads every row.
#include "base/process.hpp"
#include "bench/bench_support.hpp"
#include "bench/core_bench_support.hpp"
#include "core/core_stop.hpp"
#include "core/dispatch.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/workspace_store.hpp"
#include "engines/sql/postgres_run.hpp"
#include "testing/harness/loopback.hpp"
#include "testing/harness/postgres_server.hpp"
#include "testing/harness/temp_dir.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <vector>

namespace lanternix::bench {
namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Seconds from start to end of the program, its output thrown away; negative when it failed.
double seconds_of(const base::Command& command) {
  const auto started = std::chrono::steady_clock::now();
  auto ran = base::run_capture(command, started + std::chrono::minutes(2));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return ran && ran->status.success() ? seconds : -1;
}

void compare(benchmark::State& state, const base::Command& ours, const base::Command& other) {
  if (seconds_of(ours) < 0 || seconds_of(other) < 0) {
    state.SkipWithError("a run failed");
    return;
  }
  std::vector<double> ours_s;
  std::vector<double> other_s;
  for (auto _ : state) {
    const bool ours_first = ours_s.size() % 2 == 0;
    const double first = seconds_of(ours_first ? ours : other);
    const double second = seconds_of(ours_first ? other : ours);
    ours_s.push_back(ours_first ? first : second);
    other_s.push_back(ours_first ? second : first);
  }
  state.counters["lanx_ms"] = 1000 * median(ours_s);
  state.counters["psql_ms"] = 1000 * median(other_s);
  state.counters["ratio"] = median(ours_s) / median(other_s);
}

json::value must(boost::asio::thread_pool& workers, const core::MethodTable& table,
                 const std::shared_ptr<core::Core>& core, const char* method,
                 const std::string& params) {
  auto answer = run_on(
      workers, core::dispatch_in_scope(table, core, std::nullopt, method, json::parse(params)));
  if (!answer) {
    std::fprintf(stderr, "%s: %s\n", method, answer.error().message.c_str());
    std::exit(1);
  }
  return *answer;
}

} // namespace
} // namespace lanternix::bench

int main(int argc, char** argv) {
  using namespace lanternix;
  using namespace lanternix::bench;
  benchmark::Initialize(&argc, argv);
  setenv("LANTERNIX_VAULT", "file", 1);
  setenv("LANTERNIX_ALLOW_ENV", "1", 1);

  lanternix::testing::PostgresServer postgres;
  if (auto started = postgres.start(); !started) {
    std::fprintf(stderr, "PostgreSQL: %s\n", started.error().message.c_str());
    return 1;
  }
  auto dir = lanternix::testing::TempDir::create("lanx-bench");
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().c_str());
    return 1;
  }
  setenv("LANTERNIX_RUNTIME_FILE", (dir->path() / "runtime.json").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir->path() / "config").c_str(), 1);
  // Made before the core and destroyed after it: the core's clients and servers live on it.
  boost::asio::thread_pool workers{4};
  auto opened = core::open_core(dir->path() / "data", std::make_shared<SilentSink>(),
                                std::make_shared<NoDesktop>());
  if (!opened) {
    std::fprintf(stderr, "core: %s\n", opened.error().c_str());
    return 1;
  }
  std::shared_ptr<core::Core> core = *opened;
  const core::MethodTable table = core::standard_method_table();
  {
    engines::PgClient maker;
    maker.options = {{"host", "127.0.0.1"},
                     {"port", std::to_string(postgres.port())},
                     {"user", postgres.user()},
                     {"password", postgres.password()},
                     {"sslmode", "disable"}};
    if (auto made = run_on(workers, engines::pg_run(maker, "", pg_table, {}, {})); !made) {
      std::fprintf(stderr, "PostgreSQL: %s\n", engines::engine_error_text(made.error()).c_str());
      return 1;
    }
  }
  {
    core::Workspace personal = *core::current_workspace(*core, {});
    personal.settings.max_rows = row_count;
    if (!core::save_workspace(*core, personal)) {
      std::fprintf(stderr, "could not raise the row cap\n");
      return 1;
    }
    core->workspaces.evict(personal.id);
  }
  const json::value env = must(workers, table, core, "env.save", R"({"env":{"name":"dev"}})");
  must(workers, table, core, "conn.save",
       fmt::format(R"({{"conn":{{"envId":"{}","name":"pg","kind":"postgres","host":"127.0.0.1",)"
                   R"("port":{},"readUser":"{}"}},"secrets":{{"readPassword":"{}"}}}})",
                   std::string(env.at("id").as_string()), postgres.port(), postgres.user(),
                   postgres.password()));
  const auto port = lanternix::testing::pick_free_port().value();
  must(workers, table, core, "mcp.configure", fmt::format(R"({{"port":{}}})", port));
  must(workers, table, core, "cli.setup", "{}");

  const std::vector<std::string> environment = {
      "PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + (dir->path() / "config").string(),
      "PGPASSWORD=" + postgres.password()};
  base::Command lanx;
  lanx.program = LANTERNIX_LANX_PROGRAM;
  lanx.args = {"query", "dev/pg", select_all, "--limit", std::to_string(row_count)};
  lanx.environment = environment;
  lanx.out = base::Stdio::null;
  base::Command psql;
  psql.program = "psql";
  psql.args = {"-X", "-At",           "-h", "127.0.0.1", "-p", std::to_string(postgres.port()),
               "-U", postgres.user(), "-d", "postgres",  "-c", select_all};
  psql.environment = environment;
  psql.out = base::Stdio::null;
  benchmark::RegisterBenchmark("lanx query vs psql -At, 100,000 rows",
                               [&](benchmark::State& state) { compare(state, lanx, psql); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(10.0);

  base::Command help;
  help.program = LANTERNIX_LANX_PROGRAM;
  help.args = {"help"};
  help.environment = environment;
  help.out = base::Stdio::null;
  benchmark::RegisterBenchmark("lanx help start-up",
                               [&](benchmark::State& state) {
                                 std::vector<double> times;
                                 for (auto _ : state) {
                                   const double seconds = seconds_of(help);
                                   if (seconds < 0) {
                                     state.SkipWithError("lanx help failed");
                                     return;
                                   }
                                   times.push_back(seconds);
                                 }
                                 state.counters["median_ms"] = 1000 * median(times);
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(2.0);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  core::end_core_on(workers, core);
  return 0;
}
