// The engine's RESP client alone: pipelined GETs and a whole-keyspace SCAN over 1,000,000 keys of
// a local redis-server, beside redis-benchmark and redis-cli --scan doing the same commands. The
// sides alternate after a warm-up run each (bench/alternate.hpp); the figures are medians of wall
// time, with the ratio of ours to the tool's.
#include "bench/alternate.hpp"
#include "bench/bench_support.hpp"
#include "bench/child_run.hpp"
#include "bench/plain_clients.hpp"
#include "testing/harness/redis_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::bench {
namespace {

namespace asio = boost::asio;
using engines::RespArgs;
using engines::RespReply;

constexpr std::uint64_t key_count = 1000000;
constexpr std::uint64_t get_count = 100000;
constexpr std::uint64_t pipeline_depth = 100;

// GETs of existing keys, `pipeline_depth` per flush, on one connection.
asio::awaitable<std::uint64_t> pipelined_gets(engines::RespConn& conn) {
  std::uint64_t found = 0;
  for (std::uint64_t from = 0; from < get_count; from += pipeline_depth) {
    std::vector<RespArgs> commands;
    for (std::uint64_t i = from; i < from + pipeline_depth; ++i) {
      commands.push_back({"GET", "key:" + std::to_string(i % key_count)});
    }
    auto replies = co_await engines::redis_read_replies(conn, commands);
    if (!replies) {
      co_return 0;
    }
    for (const auto& reply : *replies) {
      found += reply.nil ? 0 : 1;
    }
  }
  co_return found;
}

// Every key of the database through "SCAN {cursor}", the command redis-cli --scan sends.
asio::awaitable<std::uint64_t> scan_all(engines::RespConn& conn) {
  std::uint64_t keys = 0;
  std::string cursor = "0";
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

// Our side: one run of `body`, which answers how many answers it read.
template <typename Body> Side ours(Body body, std::uint64_t expected) {
  return {"ours", [body, expected] {
            const auto started = std::chrono::steady_clock::now();
            const std::uint64_t got = body();
            Sample sample;
            sample.seconds = seconds_since(started);
            sample.ok = got >= expected;
            return sample;
          }};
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
  const auto conn = populated_redis(io, server, key_count);
  const std::vector<std::string> target{"-h", "127.0.0.1", "-p", std::to_string(server.port())};
  const auto tool = [&](std::string program, std::vector<std::string> args) {
    args.insert(args.begin(), target.begin(), target.end());
    return child_side("tool", ChildCommand{std::move(program), std::move(args), {}, std::nullopt});
  };

  register_alternating(
      "redis pipelined GET, engine alone",
      {ours([&] { return run_on(io, pipelined_gets(*conn)); }, get_count),
       tool(redis_benchmark_program,
            {"-c", "1", "-n", std::to_string(get_count), "-P", std::to_string(pipeline_depth), "-r",
             std::to_string(key_count), "-t", "get", "-q"})},
      3.0);
  register_alternating("redis SCAN of 1,000,000 keys, engine alone",
                       {ours([&] { return run_on(io, scan_all(*conn)); }, key_count),
                        tool(redis_cli_program, {"--scan"})},
                       3.0);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  return 0;
}
