// The Redis console and key browser end to end through the core host program (each request on
// the page's kept-alive bridge connection, the reply read to its last byte), against a local
// redis-server holding 1,000,000 keys, beside plain clients doing the same commands:
// - one console "run" of 10,000 GETs, beside `redis-cli` (the binary itself) reading the same
//   10,000 lines from its standard input;
// - the key browser's whole walk over the keyspace, "redis.scan" pages of 200 until the cursor
//   comes back to 0, each page parsed as the page parses it, beside a plain RESP client doing the
//   same SCAN steps and, for every page, TYPE, TTL and MEMORY USAGE of each key in one pipeline.
//   The engine alone, in this process, its pages written as text as the core writes its answer,
//   runs as well: the gap between it and the core is the core's and the bridge's share (the
//   request's two hops, the method's dispatch, access check and pooled handle), the rest the
//   engine's.
// Goals: the console within 1.2x of redis-cli, the key browser within 1.3x of the plain client.
//
// The sides alternate (bench/alternate.hpp) after a warm-up run each; the figures are medians
// of wall time, and the core's side also gives the host's CPU time for a run. The workspace is a
// team one, audit off, so that the core's share is the gate's, the pool's and the answer's.
#include "base/json_text.hpp"
#include "bench/alternate.hpp"
#include "bench/bench_core.hpp"
#include "bench/bench_support.hpp"
#include "bench/child_run.hpp"
#include "bench/core_host.hpp"
#include "bench/plain_clients.hpp"
#include "engines/redis/browse.hpp"
#include "engines/redis/connect.hpp"
#include "testing/harness/build_locations.hpp"
#include "testing/harness/redis_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace lanternix::bench {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t key_count = 1000000;
constexpr std::uint64_t get_count = 10000;
constexpr std::uint64_t scan_page = 200;

// The whole keyspace as the key browser's plain twin walks it; answers the keys seen.
asio::awaitable<std::uint64_t> plain_walk(engines::RespConn& conn) {
  std::uint64_t keys = 0;
  std::string cursor = "0";
  do {
    const engines::RespArgs scan{"SCAN", cursor, "COUNT", std::to_string(scan_page)};
    auto reply = co_await engines::redis_roundtrip(conn, scan);
    if (!reply || reply->elements.size() < 2) {
      co_return 0;
    }
    cursor = engines::resp_text(reply->elements[0]).value_or("0");
    std::vector<engines::RespArgs> lookups;
    for (const auto& key : reply->elements[1].elements) {
      const std::string name = engines::resp_text(key).value_or("");
      lookups.push_back({"TYPE", name});
      lookups.push_back({"TTL", name});
      lookups.push_back({"MEMORY", "USAGE", name});
    }
    if (!lookups.empty() && !co_await engines::redis_read_replies(conn, lookups)) {
      co_return 0;
    }
    keys += reply->elements[1].elements.size();
  } while (cursor != "0");
  co_return keys;
}

// The engine alone, connected as the core's pool connects it.
engines::RedisClient redis_engine(asio::io_context& io, const testing::RedisServer& server) {
  engines::ConnParams params;
  params.host = "127.0.0.1";
  params.port = server.port();
  params.kind = engines::EngineKind::Redis;
  params.tls_mode = engines::TlsMode::Disable;
  auto connected = run_on(io, engines::redis_connect_engine(params));
  if (!connected) {
    exit_with("redis engine", engines::engine_error_text(connected.error()));
  }
  return std::move(connected->client);
}

// One page of the engine's own walk: its cursor and its keys.
asio::awaitable<std::pair<std::string, std::size_t>> engine_page(const engines::RedisClient& client,
                                                                 std::string cursor) {
  auto page =
      co_await engines::redis_scan(client, "0", std::move(cursor), "*", std::nullopt, scan_page);
  if (!page) {
    co_return std::pair{std::string("0"), std::size_t{0}};
  }
  base::JsonTextWriter text;
  text.put('{');
  engines::write_scan_page_members(text, *page);
  text.put('}');
  benchmark::DoNotOptimize(std::move(text).finish());
  co_return std::pair{page->cursor, page->keys.size()};
}

} // namespace
} // namespace lanternix::bench

int main(int argc, char** argv) {
  using namespace lanternix;
  using namespace lanternix::bench;
  benchmark::Initialize(&argc, argv);

  lanternix::testing::RedisServer server(populatable_redis);
  start_or_exit(server, "redis-server");
  // The plain client's and the engine's sides run here, one thread.
  asio::io_context io;
  const auto plain = populated_redis(io, server, key_count);
  const engines::RedisClient engine = redis_engine(io, server);
  BenchCore bench(2, row_count);
  const std::string conn_id = bench.add_connection(conn_body("redis", "redis", server));
  bench.close_core();
  CoreHost host(lanternix::testing::built_program("lanternix-core-host"), bench);

  std::string gets;
  for (std::uint64_t i = 0; i < get_count; ++i) {
    gets += "GET key:" + std::to_string(i * 97 % key_count) + "\n";
  }
  const auto commands_file = bench.folder() / "gets.txt";
  std::ofstream(commands_file) << gets;
  const std::string console_params = json::serialize(
      json::object{{"tabId", "bench"}, {"connId", conn_id}, {"stmt", gets}, {"autoLimit", false}});
  const Side console{
      "core", [&] {
        const double cpu_before = host.cpu_seconds();
        const auto started = Clock::now();
        const std::string reply = host.call_text("run", console_params);
        Sample sample{seconds_since(started), 0, 0, false, host.cpu_seconds() - cpu_before};
        boost::system::error_code error;
        const json::value answer = json::parse(reply, error);
        const auto* results = error ? nullptr : answer.find_pointer("/result/results", error);
        sample.ok = results && results->is_array() && results->get_array().size() == get_count;
        return sample;
      }};
  const ChildCommand cli = redis_cli_command(server, commands_file.string());
  const std::string console_title = "redis console run of 10,000 GETs";
  benchmark::RegisterBenchmark(
      console_title.c_str(),
      [&](benchmark::State& state) {
        alternate(state, console_title, {console, child_side("redis-cli", cli)});
      })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(5.0);

  // Each page is read into one block kept from page to page, as a page's reader would keep its
  // memory, so that this side's own reading weighs little beside the core's work.
  std::vector<unsigned char> page_memory(1 << 20);
  const Side browser{"core", [&] {
                       const double cpu_before = host.cpu_seconds();
                       const auto started = Clock::now();
                       std::string cursor = "0";
                       std::uint64_t keys = 0;
                       do {
                         json::monotonic_resource memory(page_memory.data(), page_memory.size());
                         const std::string reply = host.call_text(
                             "redis.scan",
                             json::serialize(json::object{
                                 {"connId", conn_id}, {"cursor", cursor}, {"count", scan_page}}));
                         boost::system::error_code error;
                         const json::value answer = json::parse(reply, error, &memory);
                         const auto* page = error ? nullptr : answer.find_pointer("/result", error);
                         if (page == nullptr || !page->is_object()) {
                           return Sample{};
                         }
                         cursor = std::string(page->at("cursor").as_string());
                         keys += page->at("keys").as_array().size();
                       } while (cursor != "0");
                       return Sample{seconds_since(started), 0, 0, keys >= key_count,
                                     host.cpu_seconds() - cpu_before};
                     }};
  const Side engine_side{"engine", [&] {
                           const auto started = Clock::now();
                           std::string cursor = "0";
                           std::uint64_t keys = 0;
                           do {
                             auto [next, found] = run_on(io, engine_page(engine, cursor));
                             cursor = std::move(next);
                             keys += found;
                           } while (cursor != "0");
                           return Sample{seconds_since(started), 0, 0, keys >= key_count};
                         }};
  const Side plain_side{"plain", [&] {
                          const auto started = Clock::now();
                          const std::uint64_t keys = run_on(io, plain_walk(*plain));
                          return Sample{seconds_since(started), 0, 0, keys >= key_count};
                        }};
  const std::string browser_title = "redis key browser over 1,000,000 keys, pages of 200";
  benchmark::RegisterBenchmark(
      browser_title.c_str(),
      [&](benchmark::State& state) {
        alternate(state, browser_title, {browser, engine_side, plain_side});
      })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  return 0;
}
