// The MCP server alone, with a trivial tool, under load: tools/call round trips over one session
// from 8 concurrent clients (target: at least 5,000 calls/s, p99 under 5 ms), and the memory an
// idle session and an idle kept-alive connection hold (target: under 64 KiB per session).
#include "bench/bench_support.hpp"
#include "bench/http_post_client.hpp"
#include "mcp/server.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace lanternix::bench {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;

// Answers every callback at once, with no I/O or waiting, so that the measured time and memory
// belong to the server and its clients and not to a tool.
class TrivialHost : public mcp::McpHost {
public:
  std::vector<mcp::ToolDef> list_tools(const mcp::McpCaller&) override {
    return {mcp::tool_def("ping_tool", "Answers at once.", json::object{{"type", "object"}})};
  }
  asio::awaitable<mcp::ToolOutcome> invoke_tool(mcp::McpCaller, std::string, json::value,
                                                mcp::AnswerPieces*) override {
    co_return json::value(json::object{{"ok", true}});
  }
  // The token plays no part: each request gets the same caller.
  asio::awaitable<mcp::AuthOutcome> authenticate(std::optional<std::string>,
                                                 mcp::RequestContext) override {
    co_return mcp::McpCaller{"bench", "Bench", std::nullopt, std::nullopt, mcp::CallerSource::mcp};
  }
};

// The pool is declared before the handle, so the handle is destroyed first, while the threads it
// was started on still exist.
struct Server {
  Server() {
    mcp::ServerConfig config;
    config.version = "bench";
    // Must stay above the 1,000 connections that the idle connection benchmark holds open at once.
    config.max_connections = 4096;
    // Port 0 lets the system pick a free port; clients ask the handle for the real one.
    handle = std::move(
        *mcp::start_server(pool.get_executor(), std::make_shared<TrivialHost>(), 0, config));
  }
  asio::thread_pool pool{4};
  std::unique_ptr<mcp::McpServerHandle> handle;
};

// Made on the first call and shared by the benchmarks. The eight benchmark threads may get here
// together, and C++ lets just one of them initialise a local static while the others wait.
Server& server() {
  static Server shared;
  return shared;
}

// One kept-alive connection of a client of the server.
struct Client : HttpPostClient {
  explicit Client(std::uint16_t port) : HttpPostClient(port, "/mcp", "bench") {}
};

const std::string initialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
const std::string call =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ping_tool","arguments":{}}})";

// Runs once in each of the eight threads, and client, session and latencies are locals, so no
// thread waits for another's connection.
void BM_ToolsCallRoundTrip(benchmark::State& state) {
  Client client(server().handle->port());
  std::string session(client.post(initialize, "")["mcp-session-id"]);
  std::vector<double> latencies;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    auto response = client.post(call, session);
    latencies.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count());
    if (response.result() != http::status::ok) {
      state.SkipWithError("tools/call failed");
      break;
    }
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    // With 1,000 latencies this takes index 990; with one it takes index 0, so the index stays in
    // range. The counter is averaged over the threads: it is the mean of eight p99s, not the p99
    // of all calls pooled.
    state.counters["p99_ms"] =
        benchmark::Counter(latencies[latencies.size() * 99 / 100], benchmark::Counter::kAvgThreads);
  }
  // Iterations are counted per thread and the rate adds them up: eight threads doing 1,000 calls
  // each in 2 seconds give 4,000 calls a second.
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ToolsCallRoundTrip)->Threads(8)->UseRealTime()->MinTime(3.0);

// Server and clients share this process, so its resident size covers both.
std::size_t resident_bytes() {
  return static_cast<std::size_t>(status_kib("self", "VmRSS")) * 1024;
}

// 4,000 sessions made over one connection: the bytes each adds to the process.
void BM_IdleSessionMemory(benchmark::State& state) {
  constexpr int sessions = 4000;
  for (auto _ : state) {
    Client client(server().handle->port());
    const auto before = resident_bytes();
    for (int i = 0; i < sessions; ++i) {
      client.post(initialize, "");
    }
    const auto after = resident_bytes();
    // The sizes are unsigned, so a shrunken process would wrap to a huge difference; it counts as
    // 0 instead. Growth of 40,960,000 bytes gives 10,240 a session.
    state.counters["bytes_per_session"] =
        static_cast<double>(after > before ? after - before : 0) / sessions;
  }
}
// One pass only: a second could reuse memory the process already holds and show less growth.
BENCHMARK(BM_IdleSessionMemory)->Iterations(1);

// 1,000 idle kept-alive connections that each initialised a session.
void BM_IdleConnectionMemory(benchmark::State& state) {
  constexpr int connections = 1000;
  for (auto _ : state) {
    // Keeps the clients alive, and so their connections open, until the second reading. The growth
    // includes the client objects and a session for each connection.
    std::vector<std::unique_ptr<Client>> clients;
    const auto before = resident_bytes();
    for (int i = 0; i < connections; ++i) {
      clients.push_back(std::make_unique<Client>(server().handle->port()));
      clients.back()->post(initialize, "");
    }
    const auto after = resident_bytes();
    state.counters["bytes_per_connection"] =
        static_cast<double>(after > before ? after - before : 0) / connections;
  }
}
BENCHMARK(BM_IdleConnectionMemory)->Iterations(1);

} // namespace
} // namespace lanternix::bench

BENCHMARK_MAIN();
