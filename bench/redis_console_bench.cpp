// The Redis console and key browser end to end through the core, against a local redis-server
// holding 1,000,000 keys, beside plain clients doing the same commands:
// - one console "run" of 10,000 GETs (the core's answer text as the page's bridge receives it),
//   beside `redis-cli` (the binary itself) reading the same 10,000 lines from its standard input;
// - the key browser's whole walk over the keyspace, "redis.scan" pages of 200 until the cursor
//   comes back to 0, beside a plain RESP client doing the same SCAN steps and, for every page,
//   TYPE, TTL and MEMORY USAGE of each key in one pipeline. The engine's own pages on the same
//   pooled handle, each asked for from this thread and written as text on a worker as the core
//   writes its answer, run as well: the gap between them and the core is the core's share (the
//   method's dispatch, access check and pooled handle), the rest the engine's and the hand-off's.
// Goals: both within 1.2x of the plain client.
//
// The sides alternate (bench/alternate.hpp) after a warm-up run each; the figures are medians
// of wall time. The workspace is a team one, audit off, so that the core's share is the gate's,
// the pool's and the answer's.
#include "base/json_text.hpp"
#include "bench/alternate.hpp"
#include "bench/bench_core.hpp"
#include "bench/bench_support.hpp"
#include "bench/child_run.hpp"
#include "bench/core_bench_support.hpp"
#include "bench/plain_clients.hpp"
#include "engines/engine.hpp"
#include "engines/redis/browse.hpp"
#include "testing/harness/redis_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace lanternix::bench {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t key_count = 1000000;
constexpr std::uint64_t get_count = 10000;
constexpr std::uint64_t scan_page = 200;

double seconds_since(Clock::time_point started) {
  return std::chrono::duration<double>(Clock::now() - started).count();
}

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
  BenchCore bench(2, row_count);
  boost::asio::thread_pool& workers = bench.workers();
  const std::string conn_id = bench.add_connection(conn_body("redis", "redis", server));
  const auto plain = populated_redis(workers, server, key_count);

  std::string gets;
  for (std::uint64_t i = 0; i < get_count; ++i) {
    gets += "GET key:" + std::to_string(i * 97 % key_count) + "\n";
  }
  const auto commands_file = bench.folder() / "gets.txt";
  std::ofstream(commands_file) << gets;
  const Side console{
      "core", [&] {
        const auto started = Clock::now();
        const std::string text = bench.call_text("run", json::object{{"tabId", "bench"},
                                                                     {"connId", conn_id},
                                                                     {"stmt", gets},
                                                                     {"autoLimit", false}});
        Sample sample{seconds_since(started), 0, 0, false};
        boost::system::error_code error;
        const json::value answer = json::parse(text, error);
        const auto* results = error ? nullptr : answer.find_pointer("/results", error);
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
                       const auto started = Clock::now();
                       std::string cursor = "0";
                       std::uint64_t keys = 0;
                       do {
                         json::monotonic_resource memory(page_memory.data(), page_memory.size());
                         const json::value page = json::parse(
                             bench.call_text("redis.scan", json::object{{"connId", conn_id},
                                                                        {"cursor", cursor},
                                                                        {"count", scan_page}}),
                             &memory);
                         cursor = std::string(page.at("cursor").as_string());
                         keys += page.at("keys").as_array().size();
                       } while (cursor != "0");
                       return Sample{seconds_since(started), 0, 0, keys >= key_count};
                     }};
  const core::PooledEngine pooled = bench.pooled(conn_id);
  const auto& client = std::get<engines::RedisClient>(pooled.engine->client);
  const Side engine{"engine", [&] {
                      const auto started = Clock::now();
                      std::string cursor = "0";
                      std::uint64_t keys = 0;
                      do {
                        auto [next, found] = run_on(workers, engine_page(client, cursor));
                        cursor = std::move(next);
                        keys += found;
                      } while (cursor != "0");
                      return Sample{seconds_since(started), 0, 0, keys >= key_count};
                    }};
  const Side plain_side{"plain", [&] {
                          const auto started = Clock::now();
                          const std::uint64_t keys = run_on(workers, plain_walk(*plain));
                          return Sample{seconds_since(started), 0, 0, keys >= key_count};
                        }};
  const std::string browser_title = "redis key browser over 1,000,000 keys, pages of 200";
  benchmark::RegisterBenchmark(browser_title.c_str(),
                               [&](benchmark::State& state) {
                                 alternate(state, browser_title, {browser, engine, plain_side});
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  return 0;
}
