// The core host's MCP server under load: many plain HTTP clients and official SDK clients at
// once, with clients that go away in the middle of a request among them. Every whole request is
// answered, and the host ends cleanly afterwards (in the sanitizer build: with no report).
#include "mcp/tests/http_client.hpp"
#include "testing/core_host/tests/host_process.hpp"
#include "testing/harness/build_locations.hpp"
#include "testing/harness/loopback.hpp"
#include "testing/harness/port_lease.hpp"
#include "testing/harness/required.hpp"
#include "testing/harness/temp_dir.hpp"
#include "testing/harness/tools.hpp"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace lanternix;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using lanternix::testing::host::start_host;
using lanternix::testing::host::stop_host;

namespace {

// Sixteen plain clients with 25 calls each make 400 expected answers. With the 8 dropping and 4
// SDK clients, 28 threads run against one host.
constexpr int plain_clients = 16;
constexpr int calls_per_client = 25;
constexpr int dropping_clients = 8;
constexpr int sdk_clients = 4;
const fs::path sdk_client = lanternix::testing::source_root() / "testing/mcp_client/sdk_client.mjs";

// One tools/call of the personal server's list_environments; true when its answer is a result.
bool list_environments(std::uint16_t port, const std::string& token, int id) {
  // The id goes in unquoted, so it is a JSON number. A JSON-RPC error can also come with status
  // 200, so the body must hold "result" too. It is searched as text because the Accept header
  // allows both plain JSON and an event stream.
  const auto answer = mcp::test::send(
      port, mcp::test::Sent{"POST",
                            "/mcp",
                            R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                R"(,"method":"tools/call","params":{"name":"list_environments",)"
                                R"("arguments":{}}})",
                            {{"Authorization", "Bearer " + token},
                             {"Accept", "application/json, text/event-stream"},
                             {"Content-Type", "application/json"}}});
  return answer.status == 200 && answer.body.find(R"("result")") != std::string::npos;
}

// A client that sends the head of a request and half its body, then goes away.
void drop_mid_request(std::uint16_t port) {
  // Connect and write report into an error code that is left unread: a host that closes first is
  // no failure here, and an exception leaving this thread would end the whole test program.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
  // The head promises 200 body bytes but only 11 follow, so the request stays incomplete; the
  // socket closes when the function returns.
  const std::string half = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                           "application/json\r\nContent-Length: 200\r\n\r\n{\"jsonrpc\":";
  asio::write(socket, asio::buffer(half), error);
}

// The official SDK's client: initialise, list, call list_environments, end the session.
bool sdk_round(const std::string& url, const std::string& token) {
  lanternix::testing::ToolRun run;
  run.program = "node";
  run.args = {sdk_client.string(), url, token, "list_environments", "{}"};
  run.timeout = std::chrono::seconds(90);
  const auto ran = lanternix::testing::run_tool(run);
  // A program that could not be run is told apart from one that ran and failed, whose two outputs
  // are printed below.
  if (!ran) {
    ADD_FAILURE() << ran.error();
    return false;
  }
  EXPECT_TRUE(ran->status.success()) << ran->out << ran->err;
  // The output is parsed only after a successful exit: json::parse throws on text that is not
  // JSON, and that would escape the client thread.
  return ran->status.success() && json::parse(ran->out).at("ok") == true;
}

} // namespace

TEST(CoreHostMcp, ManyClientsAtOnceAreAnsweredAndTheHostEndsCleanly) {
  LANTERNIX_REQUIRE_PROGRAM(lanternix::testing::find_program("node") &&
                                fs::exists(sdk_client.parent_path().parent_path() / "npm" /
                                           "node_modules" / "@modelcontextprotocol" / "sdk"),
                            "node or testing/npm is not installed: run setup/install-test-peers");
  // Declared before the host, so the folder is destroyed after it.
  auto home = lanternix::testing::TempDir::create("core-host-mcp").value();
  auto host = start_host(home.path(), {});
  ASSERT_TRUE(host);
  // The lease lives to the end of the test, past the host's stop, so the port stays reserved while
  // the server may listen on it.
  const auto lease = lanternix::testing::PortLease::take().value();
  const std::uint16_t port = lease.port();
  const std::string configured =
      host->call("mcp.configure", R"({"enabled":true,"port":)" + std::to_string(port) + "}");
  // The call returns just the body, so success is read from how the JSON begins.
  ASSERT_TRUE(configured.starts_with(R"({"result")")) << configured;
  const auto made = json::parse(host->call("mcp.tokens.create", R"({"name":"Load"})"));
  const std::string token(made.at("result").at("token").as_string());

  std::atomic<int> answered{0};
  std::atomic<int> sdk_done{0};
  std::vector<std::thread> clients;
  for (int client = 0; client < plain_clients; ++client) {
    // The client number is copied because the loop variable changes while the thread runs;
    // everything else is captured by reference and outlives the joins. Ids never repeat among the
    // plain clients: client 3, call 4 sends 3 * 25 + 4 = 79, and the range is 0 to 399.
    clients.emplace_back([&, client] {
      for (int call = 0; call < calls_per_client; ++call) {
        answered += list_environments(port, token, client * calls_per_client + call) ? 1 : 0;
      }
    });
  }
  for (int client = 0; client < dropping_clients; ++client) {
    clients.emplace_back([&] { drop_mid_request(port); });
  }
  for (int client = 0; client < sdk_clients; ++client) {
    clients.emplace_back([&] {
      sdk_done += sdk_round("http://127.0.0.1:" + std::to_string(port) + "/mcp", token) ? 1 : 0;
    });
  }
  // Every thread is joined before the counts are read and the host is stopped. No ASSERT may stand
  // between starting and joining, as its early return would destroy running threads and terminate
  // the program.
  for (auto& client : clients) {
    client.join();
  }
  // Dropping clients add to neither count; they matter through their effect on the others and on
  // the exit status below.
  EXPECT_EQ(answered, plain_clients * calls_per_client);
  EXPECT_EQ(sdk_done, sdk_clients);

  const auto status = stop_host(*host);
  EXPECT_TRUE(status.success()) << "exit code " << status.code << ", signal " << status.signal;
}
