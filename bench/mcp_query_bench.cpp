// MCP `tools/call query` of `SELECT 1` through the MCP server of the core host program, the core
// as the running program serves it (token check, session, the tool's access checks, the write
// gate, the pooled PostgreSQL handle, the history row, the answer), from 1, 12 and 64 concurrent
// clients, each on a kept-alive connection with a session of its own, beside a raw wire-protocol
// client (libpq, one connection per client) doing `SELECT 1` round trips with the same number of
// clients. Goals: at 12 and 64 clients at least an eighth of the raw client's rate (a third in
// the end) and a p99 under 5 ms at 12; at 64 no lower a rate than at 12.
//
// Each side runs for one second of wall time per turn, the sides alternating (bench/alternate.hpp)
// after a warm-up turn each. Figures: calls per second, the p99 of a call's latency, and the core
// host's own CPU time a call.
#include "bench/alternate.hpp"
#include "bench/bench_core.hpp"
#include "bench/bench_support.hpp"
#include "bench/core_host.hpp"
#include "bench/http_post_client.hpp"
#include "bench/plain_clients.hpp"
#include "testing/harness/build_locations.hpp"
#include "testing/harness/postgres_server.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <functional>
#include <thread>
#include <vector>

namespace lanternix::bench {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr auto turn_length = std::chrono::seconds(1);

// What one client thread did in a turn.
struct ClientTurn {
  std::vector<double> latencies_ms;
  bool ok = true;
};

// One kept-alive MCP client with its session.
class McpCaller {
public:
  McpCaller(std::uint16_t port, std::string path, std::string token)
      : client_(port, std::move(path), std::move(token)) {
    auto opened = client_.post(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})",
        "");
    session_ = std::string(opened["mcp-session-id"]);
  }
  bool call() {
    auto answer =
        client_.post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"query",)"
                     R"("arguments":{"connection":"env/pg","statement":"SELECT 1"}}})",
                     session_);
    const bool ok = answer.result() == http::status::ok &&
                    answer.body().find(R"("isError":false)") != std::string::npos;
    if (!ok) {
      std::fprintf(stderr, "tools/call answered %d: %.300s\n", answer.result_int(),
                   answer.body().c_str());
    }
    return ok;
  }

private:
  HttpPostClient client_;
  std::string session_;
};

// Runs `clients` threads, each calling on its own client until the turn ends; with
// `server_cpu`, the server's CPU time a call goes to `cpu_per_call`.
template <typename Client, typename Make>
Sample turn_of(std::vector<std::unique_ptr<Client>>& pool, std::size_t clients, Make make,
               std::vector<double>& p99s, const std::function<double()>& server_cpu = {},
               std::vector<double>* cpu_per_call = nullptr) {
  while (pool.size() < clients) {
    pool.push_back(make());
  }
  std::vector<ClientTurn> turns(clients);
  std::vector<std::thread> threads;
  const double cpu_before = server_cpu ? server_cpu() : 0;
  const auto started = Clock::now();
  const auto until = started + turn_length;
  for (std::size_t i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      for (auto now = Clock::now(); now < until && turns[i].ok;) {
        turns[i].ok = pool[i]->call();
        const auto done = Clock::now();
        turns[i].latencies_ms.push_back(
            std::chrono::duration<double, std::milli>(done - now).count());
        now = done;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> latencies;
  Sample sample;
  sample.ok = true;
  for (const ClientTurn& turn : turns) {
    latencies.insert(latencies.end(), turn.latencies_ms.begin(), turn.latencies_ms.end());
    sample.ok = sample.ok && turn.ok;
  }
  if (latencies.empty()) {
    sample.ok = false;
    return sample;
  }
  std::sort(latencies.begin(), latencies.end());
  p99s.push_back(latencies[latencies.size() * 99 / 100]);
  const auto calls = static_cast<double>(latencies.size());
  if (server_cpu && cpu_per_call != nullptr) {
    cpu_per_call->push_back(1000 * (server_cpu() - cpu_before) / calls);
  }
  sample.seconds = seconds / calls; // a call's share of the turn: the ratio compares rates
  return sample;
}

// One raw client: a libpq connection doing `SELECT 1`.
struct WireCaller : LibpqSession {
  using LibpqSession::LibpqSession;
  bool call() { return query("SELECT 1"); }
};

} // namespace
} // namespace lanternix::bench

int main(int argc, char** argv) {
  using namespace lanternix;
  using namespace lanternix::bench;
  benchmark::Initialize(&argc, argv);

  lanternix::testing::PostgresServer postgres;
  start_or_exit(postgres, "PostgreSQL");
  BenchCore bench(4, row_count);
  bench.add_connection(conn_body("pg", "postgres", postgres));
  bench.close_core();
  CoreHost host(lanternix::testing::built_program("lanternix-core-host"), bench);
  // The address and token lanx would use.
  const BenchCore::McpAddress mcp = host.serve_mcp();
  const std::function<double()> host_cpu = [&host] { return host.cpu_seconds(); };
  const std::string conninfo =
      fmt::format("host=127.0.0.1 port={} user={} password={} dbname=postgres sslmode=disable",
                  postgres.port(), postgres.user(), postgres.password());

  std::vector<std::unique_ptr<McpCaller>> mcp_clients;
  std::vector<std::unique_ptr<WireCaller>> wire_clients;
  for (const std::size_t clients : {1, 12, 64}) {
    const std::string title = fmt::format("mcp query SELECT 1, {} clients", clients);
    benchmark::RegisterBenchmark(
        title.c_str(),
        [&, clients, title](benchmark::State& state) {
          std::vector<double> mcp_p99;
          std::vector<double> wire_p99;
          std::vector<double> cpu_ms;
          alternate(
              state, title,
              {{"mcp",
                [&] {
                  return turn_of(
                      mcp_clients, clients,
                      [&] { return std::make_unique<McpCaller>(mcp.port, mcp.path, mcp.token); },
                      mcp_p99, host_cpu, &cpu_ms);
                }},
               {"wire", [&] {
                  return turn_of(
                      wire_clients, clients, [&] { return std::make_unique<WireCaller>(conninfo); },
                      wire_p99);
                }}});
          state.counters["mcp_calls_per_s"] = 1 / (state.counters["mcp_ms"] / 1000);
          state.counters["wire_calls_per_s"] = 1 / (state.counters["wire_ms"] / 1000);
          state.counters["mcp_p99_ms"] = median(mcp_p99);
          state.counters["wire_p99_ms"] = median(wire_p99);
          state.counters["mcp_host_cpu_ms_per_call"] = median(cpu_ms);
        })
        ->Iterations(5)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  mcp_clients.clear();
  wire_clients.clear();
  return 0;
}
