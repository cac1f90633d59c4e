// A full team pull that applies a sync document of 5,000 objects (and 20 environments) to a
// team workspace, through the core host program as the page's "Sync now" asks for it: the bridge
// request, the download from the cloud stand-in on loopback, the parse, the one store transaction
// that replaces the workspace's rows with the document's, the key grants and the reload of the
// record. Each pull is forced, so each applies the whole document. Goal: under 2 s. The core
// host's CPU time a pull is given too.
#include "bench/alternate.hpp"
#include "bench/bench_core.hpp"
#include "bench/bench_support.hpp"
#include "bench/core_host.hpp"
#include "core/teams/account/device_identity.hpp"
#include "core/teams/account/session.hpp"
#include "testing/harness/build_locations.hpp"
#include "testing/peers/cloud/cloud_standin.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <vector>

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

} // namespace
} // namespace lanternix::bench

int main(int argc, char** argv) {
  using namespace lanternix;
  using namespace lanternix::bench;
  benchmark::Initialize(&argc, argv);

  lanternix::testing::CloudStandIn cloud;
  // The account and the team workspace "bench" the bench core signed in with and made.
  cloud.add_account({"t", "u1", "B", "b@x", std::nullopt, json::array{}});
  cloud.set_sync_document("bench", big_document());
  const std::vector<std::string> cloud_environment = {"LANTERNIX_CLOUD=" + cloud.base_url(),
                                                      "LANTERNIX_SITE=" + cloud.base_url()};
  setenv("LANTERNIX_CLOUD", cloud.base_url().c_str(), 1);
  setenv("LANTERNIX_SITE", cloud.base_url().c_str(), 1);
  BenchCore bench(2, row_count);
  // The pull asks for the keys granted to this device, which the cloud answers only for a device
  // registered to the account.
  core::attach_cloud_links(bench.core->workspaces.links);
  if (auto registered = run_on(bench.workers(), core::register_device(bench.core)); !registered) {
    fail(registered.error().message);
  }
  bench.close_core();
  // With --teams the host reaches the cloud as the program does; its refresh loop's first round
  // pulls at boot and the next comes a minute later, unforced: a version check that finds the
  // document unchanged.
  CoreHost host(lanternix::testing::built_program("lanternix-core-host"), bench, {"--teams"},
                cloud_environment);
  const auto pull = [&host] {
    const std::string reply = host.call_text("sync.now", "{}");
    if (reply.find(R"("changed":true)") == std::string::npos) {
      fail("the pull applied nothing: " + reply.substr(0, 300));
    }
  };
  pull(); // warm-up: the session ticket, the store's pages

  benchmark::RegisterBenchmark("team pull of 5,000 objects through the core host",
                               [&](benchmark::State& state) {
                                 std::vector<double> cpu_ms;
                                 for (auto _ : state) {
                                   const double cpu_before = host.cpu_seconds();
                                   pull();
                                   cpu_ms.push_back(1000 * (host.cpu_seconds() - cpu_before));
                                 }
                                 state.counters["host_cpu_ms"] = median(std::move(cpu_ms));
                               })
      ->Unit(benchmark::kMillisecond)
      ->MinTime(5.0)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
