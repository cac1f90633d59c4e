// Pipelined GETs and a whole-keyspace SCAN over 1,000,000 keys of a local redis-server through
// our RESP client, beside redis-benchmark and redis-cli --scan doing the same commands. Prints
// the ratio of our time to the tool's.
#include "bench/bench_support.hpp"
#include "bench/plain_clients.hpp"
#include "testing/harness/redis_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace lanternix::bench {
namespace {

namespace asio = boost::asio;
using engines::RespArgs;
using engines::RespReply;

constexpr std::uint64_t key_count = 1000000;
constexpr std::uint64_t get_count = 100000;
// Has to divide `get_count`, since batches are always full: 100,000 GETs make 1,000 batches, but
// 250 would be sent as 300.
constexpr std::uint64_t pipeline_depth = 100;

// GETs of existing keys, `pipeline_depth` per flush, on one connection.
asio::awaitable<std::uint64_t> pipelined_gets(engines::RespConn& conn) {
  std::uint64_t found = 0;
  for (std::uint64_t from = 0; from < get_count; from += pipeline_depth) {
    std::vector<RespArgs> commands;
    for (std::uint64_t i = from; i < from + pipeline_depth; ++i) {
      // The names match those DEBUG POPULATE made, "key:0" onwards. The remainder would keep them
      // inside the keyspace if `get_count` ever exceeded `key_count`.
      commands.push_back({"GET", "key:" + std::to_string(i % key_count)});
    }
    auto replies = co_await engines::redis_read_replies(conn, commands);
    if (!replies) {
      // A count of 0 falls short of what `measure` expects, so a failed batch ends the benchmark
      // with an error.
      co_return 0;
    }
    for (const auto& reply : *replies) {
      // A nil reply means the key does not exist, so it is not counted as found.
      found += reply.nil ? 0 : 1;
    }
  }
  co_return found;
}

// Every key of the database through "SCAN {cursor}", the command redis-cli --scan sends.
asio::awaitable<std::uint64_t> scan_all(engines::RespConn& conn) {
  std::uint64_t keys = 0;
  std::string cursor = "0";
  // Cursor "0" both starts a scan and marks its end, so the test comes after the first call. A
  // page may be empty while the cursor is not yet "0", so the key count cannot end the loop.
  do {
    const engines::RespArgs command{"SCAN", cursor};
    auto reply = co_await engines::redis_roundtrip(conn, command);
    if (!reply || reply->elements.size() < 2) {
      co_return 0;
    }
    cursor = engines::resp_text(reply->elements[0]).value_or("0");
    keys += reply->elements[1].elements.size();
  } while (cursor != "0");
  co_return keys;
}

// Runs `body` once an iteration and stores the mean seconds under `name` for the ratios: 4
// iterations in 2.4 seconds store 0.6. The library may call a benchmark several times while it
// settles the iteration count; each call overwrites the last.
template <typename Body>
void measure(benchmark::State& state, const std::string& name, std::uint64_t expected, Body body) {
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::uint64_t got = body();
    // More than expected is accepted, because SCAN may return a key twice.
    if (got < expected) {
      state.SkipWithError("fewer answers than expected");
      return;
    }
  }
  timings()[name] =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
      static_cast<double>(state.iterations());
}

void measure_tool(benchmark::State& state, const std::string& name, const std::string& command) {
  // An exit status of 0 becomes 1, the expected count, and anything else 0. The time includes
  // starting the shell and the tool.
  measure(state, name, 1, [&] { return std::system(command.c_str()) == 0 ? 1 : 0; });
}

} // namespace
} // namespace lanternix::bench

int main(int argc, char** argv) {
  using namespace lanternix;
  using namespace lanternix::bench;
  benchmark::Initialize(&argc, argv);

  lanternix::testing::RedisServer server(populatable_redis);
  start_or_exit(server, "redis-server");
  asio::io_context io;
  // Both of our benchmarks use this one connection, which is bound to `io`; declared after it, the
  // connection is destroyed first.
  const auto conn = populated_redis(io, server, key_count);
  const std::string target = " -h 127.0.0.1 -p " + std::to_string(server.port());

  benchmark::RegisterBenchmark("redis/pipelined_get", [&](benchmark::State& state) {
    measure(state, "ours_get", get_count, [&] { return run_on(io, pipelined_gets(*conn)); });
  })->Unit(benchmark::kMillisecond);
  // One client, with the same number of requests and the same pipeline depth as `pipelined_gets`.
  const std::string bench_get = "redis-benchmark" + target + " -c 1 -n " +
                                std::to_string(get_count) + " -P " +
                                std::to_string(pipeline_depth) + " -r " +
                                std::to_string(key_count) + " -t get -q > /dev/null";
  benchmark::RegisterBenchmark("redis/redis-benchmark_get", [&](benchmark::State& state) {
    measure_tool(state, "tool_get", bench_get);
  })->Unit(benchmark::kMillisecond);

  benchmark::RegisterBenchmark("redis/scan_1m", [&](benchmark::State& state) {
    measure(state, "ours_scan", key_count, [&] { return run_on(io, scan_all(*conn)); });
  })->Unit(benchmark::kMillisecond);
  const std::string cli_scan = "redis-cli" + target + " --scan > /dev/null";
  benchmark::RegisterBenchmark("redis/redis-cli_scan", [&](benchmark::State& state) {
    measure_tool(state, "tool_scan", cli_scan);
  })->Unit(benchmark::kMillisecond);

  // The registered lambdas hold references to locals of main, so they have to run before it
  // returns. The ratios come afterwards, as the runs are what fill in the timings.
  benchmark::RunSpecifiedBenchmarks();
  print_ratio("ours_get", "tool_get", "the tool's");
  print_ratio("ours_scan", "tool_scan", "the tool's");
  benchmark::Shutdown();
  return 0;
}
