// "run" of SELECT * over 100,000 rows of 10 mixed columns from a local PostgreSQL, end to end
// through the core (dispatcher, write gate with its access checks and history row, pooled
// handle, the answer's JSON text as the page's bridge receives it), beside the engine's own run
// of the same statement on the same pooled handle with its results written as JSON text.
// Reports the medians of both and the core's overhead.
//
// Both sides run on the same two workers, are warmed up once and alternate within each
// iteration for at least ten seconds of wall time. Beside the times, each side's heap peak
// above what was in use before its run (counted at the allocator, bench/heap_count.hpp) is
// given against the answer's JSON text, which that peak includes. The
// workspace is a team one whose row cap admits all 100,000 rows, with audit off, so the core's
// extra work is the gate's and the history row's, nothing else.
#include "bench/bench_support.hpp"
#include "bench/core_bench_support.hpp"
#include "bench/heap_count.hpp"
#include "core/connections/pool.hpp"
#include "core/core.hpp"
#include "core/core_stop.hpp"
#include "core/dispatch.hpp"
#include "core/gate/gate.hpp"
#include "core/store/records.hpp"
#include "core/store/secrets.hpp"
#include "core/workspaces/bodies.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/text.hpp"
#include "engines/run.hpp"
#include "engines/sql/postgres_run.hpp"
#include "testing/harness/postgres_server.hpp"
#include "testing/harness/temp_dir.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

namespace lanternix::bench {
namespace {

namespace json = boost::json;

// A team workspace "bench" whose row cap is the table's size, with one environment and the
// server's user as the connection's one account; answers the connection id.
std::string add_workspace(core::Core& core, const testing::PostgresServer& server) {
  const auto fail = [](const std::string& what) {
    std::fprintf(stderr, "workspace: %s\n", what.c_str());
    std::exit(1);
  };
  if (!core::secret_write(core.store, core.vault_key.bytes(), "account",
                          R"({"token":"t","name":"B","email":"b@x","user_id":"u1"})")) {
    fail("account");
  }
  const std::string document =
      R"({"name":"Bench","me":{"memberId":"m1","roleId":"dev","isAdmin":false,"email":"b@x",)"
      R"("userId":"u1"},"roles":[{"id":"dev","name":"Developer","access":{"env":"write"}}],)"
      R"("members":[{"id":"m1","email":"b@x","roleId":"dev","status":"active"}],)"
      R"("settings":{"audit":false,"retentionDays":90,"maxRows":100000,"maxExport":100000}})";
  if (!core.store.execute(
          "INSERT INTO workspaces (id, team, data, version) VALUES ('bench', 1, ?, 1)", document)) {
    fail("workspace row");
  }
  core::EnvRec env{"env", "env", false, false, "full", 1, 1};
  if (!core::upsert_env(core.store, "bench", env) ||
      !core::store_key(core, "bench", "", "team", 1, seal::SecretKey::random()) ||
      !core::set_active_workspace(core, std::nullopt, "bench")) {
    fail("environment");
  }
  const std::string id = core::new_id();
  core::ConnBody body;
  body.name = "bench";
  body.kind = "postgres";
  body.host = "127.0.0.1";
  body.port = server.port();
  body.read_user = server.user();
  body.read_password = server.password();
  auto epoch = core::create_object_keys(core, "bench", id);
  if (!epoch) {
    fail(epoch.error().message);
  }
  auto sealed = core::seal_object_bodies(core, "bench", id, "connection", id, *epoch,
                                         core::conn_body_json(body), std::nullopt);
  if (!sealed) {
    fail(sealed.error().message);
  }
  if (!core.store.execute("INSERT INTO objects (ws, id, env_id, type, epoch, sealed_read, meta) "
                          "VALUES ('bench', ?, 'env', 'connection', ?, ?, ?)",
                          id, *epoch, sealed->read, std::string(R"({"owner":"m1"})"))) {
    fail("object row");
  }
  core.workspaces.evict("bench");
  return id;
}

using Fetch = std::function<std::string()>;

// Whether the text of a "run" answer holds the table's rows; read once, outside the timings.
bool answers_every_row(const std::string& text) {
  boost::system::error_code error;
  const json::value answer = json::parse(text, error);
  const auto* results = error ? nullptr : answer.find_pointer("/results/0/rows", error);
  return results && results->is_array() && results->get_array().size() == row_count;
}

// One run of a side: its seconds, the most heap it held beyond what was in use before it, and
// the size of the JSON text it produced.
struct Sample {
  double seconds = 0;
  double peak_kib = 0;
  double text_kib = 0;
};

Sample sample_of(const Fetch& fetch, bool& failed) {
  const std::size_t before = reset_heap_peak();
  const auto started = std::chrono::steady_clock::now();
  const std::string text = fetch();
  Sample sample;
  sample.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  sample.peak_kib = static_cast<double>(heap_peak() - before) / 1024;
  sample.text_kib = static_cast<double>(text.size()) / 1024;
  failed = failed || text.empty();
  return sample;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double median_of(const std::vector<Sample>& samples, double Sample::*figure) {
  std::vector<double> values;
  values.reserve(samples.size());
  for (const Sample& sample : samples) {
    values.push_back(sample.*figure);
  }
  return median(std::move(values));
}

// Each iteration runs both sides, in alternating order, so that the load of a shared machine
// weighs on both alike; the counters are the medians of each side and of their ratios.
void compare(benchmark::State& state, const Fetch& engine, const Fetch& core) {
  bool failed = false;
  sample_of(engine, failed); // warm-up: the connection, the server's caches, the allocator
  sample_of(core, failed);
  std::vector<Sample> engine_runs;
  std::vector<Sample> core_runs;
  std::vector<double> ratios;
  for (auto _ : state) {
    const bool engine_first = engine_runs.size() % 2 == 0;
    const Sample first = sample_of(engine_first ? engine : core, failed);
    const Sample second = sample_of(engine_first ? core : engine, failed);
    engine_runs.push_back(engine_first ? first : second);
    core_runs.push_back(engine_first ? second : first);
    ratios.push_back(core_runs.back().seconds / engine_runs.back().seconds);
  }
  if (failed) {
    state.SkipWithError("a run failed");
    return;
  }
  state.counters["engine_ms"] = 1000 * median_of(engine_runs, &Sample::seconds);
  state.counters["core_ms"] = 1000 * median_of(core_runs, &Sample::seconds);
  state.counters["overhead_pct"] = 100 * (median(ratios) - 1);
  const double text_kib = median_of(core_runs, &Sample::text_kib);
  state.counters["json_kib"] = text_kib;
  state.counters["engine_peak_per_json"] = median_of(engine_runs, &Sample::peak_kib) / text_kib;
  state.counters["core_peak_per_json"] = median_of(core_runs, &Sample::peak_kib) / text_kib;
}

} // namespace
} // namespace lanternix::bench

int main(int argc, char** argv) {
  using namespace lanternix;
  using namespace lanternix::bench;
  benchmark::Initialize(&argc, argv);
  setenv("LANTERNIX_VAULT", "file", 1);

  lanternix::testing::PostgresServer postgres;
  if (auto started = postgres.start(); !started) {
    std::fprintf(stderr, "PostgreSQL: %s\n", started.error().message.c_str());
    return 1;
  }
  auto dir = lanternix::testing::TempDir::create("core-bench");
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().c_str());
    return 1;
  }
  // Made before the core and destroyed after it: the core's clients live on it.
  boost::asio::thread_pool workers{2};
  auto opened = core::open_core(dir->path() / "data", std::make_shared<SilentSink>(),
                                std::make_shared<NoDesktop>());
  if (!opened) {
    std::fprintf(stderr, "core: %s\n", opened.error().c_str());
    return 1;
  }
  std::shared_ptr<core::Core> core = *opened;
  const std::string conn_id = add_workspace(*core, postgres);
  const core::MethodTable table = core::standard_method_table();

  core::RequestScope scope;
  auto pooled = run_on(workers, core::get_pooled(core, scope, conn_id, std::nullopt, false));
  if (!pooled) {
    std::fprintf(stderr, "pool: %s\n", pooled.error().message.c_str());
    return 1;
  }
  engines::RunOptions options;
  options.max_rows = row_count;
  options.timeout_ms = core::gate_timeout_ms;
  options.read_only = true;
  {
    // The pooled handle reads only: the table is made on a client of its own.
    engines::PgClient maker;
    maker.options = {{"host", "127.0.0.1"},
                     {"port", std::to_string(postgres.port())},
                     {"user", postgres.user()},
                     {"password", postgres.password()},
                     {"sslmode", "disable"}};
    engines::RunOptions writing;
    engines::AutoLimit no_limit;
    if (auto made = run_on(workers, engines::pg_run(maker, "", pg_table, writing, no_limit));
        !made) {
      std::fprintf(stderr, "PostgreSQL: %s\n", engines::engine_error_text(made.error()).c_str());
      return 1;
    }
  }
  const json::value run_params = json::object{
      {"tabId", "bench"}, {"connId", conn_id}, {"stmt", select_all}, {"autoLimit", false}};

  // Like the core, the engine's results become JSON text on the worker that ran them.
  const auto direct = [&]() -> boost::asio::awaitable<std::string> {
    engines::AutoLimit no_limit;
    auto results =
        co_await engines::run_statements(pooled->engine, "", select_all, options, no_limit);
    if (!results || results->front().rows.size() != row_count) {
      co_return std::string();
    }
    co_return engines::statement_results_json_text(*results);
  };
  const Fetch engine_run = [&] { return run_on(workers, direct()); };
  // The answer's text as the page's bridge receives it.
  const Fetch core_run = [&] {
    auto answer =
        run_on(workers, core::dispatch_text_in_scope(table, core, std::nullopt, "run", run_params));
    return answer ? std::move(*answer) : std::string();
  };
  if (!answers_every_row(core_run())) {
    std::fprintf(stderr, "core: the run did not answer %zu rows\n", row_count);
    return 1;
  }
  benchmark::RegisterBenchmark(
      "postgres/run: core vs engine",
      [&](benchmark::State& state) { compare(state, engine_run, core_run); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(10.0);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  pooled->engine.reset();
  core::end_core_on(workers, core);
  return 0;
}
