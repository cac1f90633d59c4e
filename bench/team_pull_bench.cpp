// A full team pull that applies a sync document of 5,000 objects (and 20 environments) to a
// team workspace this computer has not pulled yet: the download from the cloud stand-in on
// loopback, the parse, the one store transaction and the reload of the record. Before each
// iteration the workspace is made fresh again (a placeholder row, nothing else); that part is
// not timed. Goal: under 2 s.
#include "bench/bench_core.hpp"
#include "bench/bench_support.hpp"
#include "core/core.hpp"
#include "core/core_stop.hpp"
#include "core/store/secrets.hpp"
#include "core/teams/account/device_identity.hpp"
#include "core/teams/account/session.hpp"
#include "core/teams/team/team_pull.hpp"
#include "testing/harness/temp_dir.hpp"
#include "testing/peers/cloud/cloud_standin.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

namespace lanternix::bench {
namespace {

namespace json = boost::json;

constexpr int object_count = 5000;
constexpr int env_count = 20;

json::object big_document() {
  json::array envs;
  for (int e = 0; e < env_count; ++e) {
    envs.push_back(json::object{{"id", fmt::format("e{}", e)},
                                {"name", fmt::format("Env {}", e)},
                                {"order", e},
                                {"version", 1}});
  }
  json::array objects;
  for (int i = 0; i < object_count; ++i) {
    // A sealed body of the size a saved connection has (about 300 bytes of Base64).
    objects.push_back(json::object{{"id", fmt::format("c{}", i)},
                                   {"envId", fmt::format("e{}", i % env_count)},
                                   {"type", "connection"},
                                   {"epoch", 1},
                                   {"sealedRead", std::string(300, 'A')},
                                   {"sealedWrite", std::string(120, 'B')},
                                   {"updatedBy", "m1"},
                                   {"ownerId", "m1"},
                                   {"shareAll", "read"},
                                   {"shares", json::object{{"m2", "write"}}},
                                   {"version", i}});
  }
  return json::object{{"version", 10},
                      {"workspace", json::object{{"name", "Bench"}}},
                      {"me", json::object{{"memberId", "m1"},
                                          {"roleId", "admin"},
                                          {"isAdmin", true},
                                          {"email", "b@x"},
                                          {"userId", "u1"}}},
                      {"roles", json::array{json::object{{"id", "admin"},
                                                         {"name", "Admin"},
                                                         {"builtin", true},
                                                         {"export", true},
                                                         {"access", json::object{}},
                                                         {"version", 1}}}},
                      {"members", json::array{json::object{{"id", "m1"},
                                                           {"userId", "u1"},
                                                           {"email", "b@x"},
                                                           {"roleId", "admin"},
                                                           {"status", "active"},
                                                           {"devices", json::array{}}}}},
                      {"envs", std::move(envs)},
                      {"objects", std::move(objects)}};
}

[[noreturn]] void fail(const std::string& what) {
  exit_with("team pull bench", what);
}

void BM_FullPullOf5000Objects(benchmark::State& state) {
  testing::CloudStandIn cloud;
  cloud.add_account({"account-token", "u1", "B", "b@x", std::nullopt, json::array{}});
  cloud.set_sync_document("w1", big_document());
  setenv("LANTERNIX_CLOUD", cloud.base_url().c_str(), 1);
  setenv("LANTERNIX_SITE", cloud.base_url().c_str(), 1);
  auto dir = testing::TempDir::create("team-pull-bench").value();
  // Made before the core and destroyed after it: the core's clients live on it.
  boost::asio::thread_pool workers(2);
  auto core = open_quiet_core(dir.path() / "data");
  core::attach_cloud_links(core->workspaces.links);
  if (!core::secret_write(core->store, core->vault_key.bytes(), "account",
                          R"({"token":"account-token","name":"B","email":"b@x","user_id":"u1"})")) {
    fail("account");
  }
  // The pull asks for the keys granted to this device, which the cloud answers only for a
  // device registered to the account.
  if (auto registered = run_on(workers, core::register_device(core)); !registered) {
    fail(registered.error().message);
  }
  core::RequestScope scope;
  scope.workspace = "w1";
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* clear :
         {"DELETE FROM envs WHERE ws = 'w1'", "DELETE FROM objects WHERE ws = 'w1'"}) {
      if (!core->store.execute(clear)) {
        fail("clear");
      }
    }
    if (!core->store.execute(
            "INSERT OR REPLACE INTO workspaces (id, team, data, version) VALUES ('w1', 1, "
            "'{\"name\":\"Bench\",\"me\":{\"memberId\":\"m1\",\"roleId\":\"admin\","
            "\"isAdmin\":true,\"email\":\"b@x\",\"userId\":\"u1\"}}', -1)")) {
      fail("placeholder");
    }
    core->workspaces.evict("w1");
    state.ResumeTiming();
    auto pulled = run_on(workers, core::team_sync(core, scope, true));
    if (!pulled || !*pulled) {
      fail(pulled ? "nothing applied" : pulled.error().message);
    }
    benchmark::DoNotOptimize(pulled);
  }
  auto count =
      core->store.query("SELECT count(*) FROM objects WHERE ws = 'w1'",
                        [](const core::sqlite::Statement& row) { return row.column_int(0); });
  if (!count || count->front() != object_count) {
    fail("object count");
  }
  core::end_core_on(workers, core);
}

BENCHMARK(BM_FullPullOf5000Objects)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

} // namespace
} // namespace lanternix::bench

BENCHMARK_MAIN();
