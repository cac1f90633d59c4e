/*
 * Tests the core host at three levels: the built program as a child process, a bridge inside the
 * test process around a core with a made-up run method, and the save dialog's naming on its own.
 * The first two talk HTTP over real loopback sockets on ports the system picks, so parallel runs
 * do not collide. Both must learn the port before the first request, one from the program's first
 * output line, the other from the server object.
 */
#include "base/process.hpp"
#include "core/core.hpp"
#include "core/runs.hpp"
#include "testing/core_host/bridge_server.hpp"
#include "testing/core_host/host_desktop.hpp"
#include "testing/core_host/tests/host_client.hpp"
#include "testing/harness/build_locations.hpp"
#include "testing/harness/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace lanternix;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

using lanternix::testing::host::first_line;
using lanternix::testing::host::http_call;
using lanternix::testing::host::rpc_body;

TEST(CoreHost, ServesTheBridgeUnderItsSecretOnly) {
  lanternix::testing::TempDir dir = lanternix::testing::TempDir::create("core-host").value();
  base::Command command;
  command.program = lanternix::testing::built_program("lanternix-core-host");
  command.args = {"--data", (dir.path() / "data").string(), "--port", "0"};
  // HOME lies in the temporary folder; the file vault chosen here is what app.state has to report
  // below.
  command.environment = {"LANTERNIX_VAULT=file", "HOME=" + dir.path().string(),
                         "PATH=/usr/bin:/bin"};
  auto child = base::ChildProcess::spawn(command);
  ASSERT_TRUE(child) << child.error();
  auto out = child->take_stdout();
  // The host prints this line only after its listener is open, so a connection made from here on
  // is queued by the system even if the host's workers are not running yet.
  const std::string line = first_line(out.get());
  const std::string prefix = "bridge http://127.0.0.1:";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  const auto slash = line.find('/', prefix.size());
  const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size(), slash)));
  const std::string secret = line.substr(slash + 1);
  // 32 random bytes, two hexadecimal digits each.
  EXPECT_EQ(secret.size(), 64u);

  auto state = http_call(port, http::verb::post, "/" + secret + "/rpc", rpc_body("app.state"));
  EXPECT_EQ(state.status, 200u);
  auto answer = json::parse(state.body);
  EXPECT_EQ(answer.at("result").at("platform").as_string(), "linux");
  EXPECT_EQ(answer.at("result").at("vault").as_string(), "file");

  // A body past the HTTP library's default limit of 1 MiB (a whole recorded clip) is read.
  const std::string padding(8u << 20, 'a');
  // The padding is 8 << 20 = 8,388,608 bytes, eight times that default limit.
  auto large = http_call(port, http::verb::post, "/" + secret + "/rpc",
                         rpc_body("app.state", R"({"padding":")" + padding + R"("})"));
  EXPECT_EQ(large.status, 200u);
  EXPECT_EQ(json::parse(large.body).at("result").at("platform"), "linux");

  auto unknown = http_call(port, http::verb::post, "/" + secret + "/rpc", rpc_body("nope"));
  EXPECT_EQ(unknown.body, R"({"error":{"code":"not_found","message":"unknown method nope"}})");

  // Near misses of the right path: no secret, a secret one character short, one character long, no
  // last segment, one segment too many. Comparing only the beginning or the end of the path would
  // let some of them through.
  for (const std::string& wrong :
       std::vector<std::string>{"/rpc", "/" + secret.substr(1) + "/rpc", "/x" + secret + "/rpc",
                                "/" + secret, "/" + secret + "/rpc/more"}) {
    EXPECT_EQ(http_call(port, http::verb::post, wrong, rpc_body("app.state")).status, 404u)
        << wrong;
  }
  EXPECT_EQ(http_call(port, http::verb::get, "/events").status, 404u);

  auto from_page = http_call(port, http::verb::post, "/" + secret + "/rpc", rpc_body("app.state"),
                             "http://localhost:5173");
  EXPECT_EQ(from_page.status, 200u);
  // The page's origin comes back exactly, port included, as a browser requires before it lets the
  // page read the answer.
  EXPECT_EQ(from_page.allow_origin, "http://localhost:5173");
  auto preflight =
      http_call(port, http::verb::options, "/" + secret + "/rpc", {}, "http://127.0.0.1:5173");
  EXPECT_EQ(preflight.status, 204u);
  // Two of these hosts merely begin with a loopback name or address, so a plain prefix comparison
  // would accept them. "null" is what browsers send for a page without an origin of its own, such
  // as a sandboxed frame.
  for (const char* foreign : {"https://example.org", "http://localhost.example.org",
                              "http://127.0.0.1.nip.io:80", "null"}) {
    auto refused =
        http_call(port, http::verb::post, "/" + secret + "/rpc", rpc_body("app.state"), foreign);
    EXPECT_EQ(refused.status, 403u) << foreign;
    EXPECT_EQ(refused.allow_origin, "") << foreign;
  }

  ::kill(child->pid(), SIGTERM);
  // The host catches SIGTERM, stops the core and returns 0 from main; dying from the signal itself
  // would not count as success.
  auto status = child->wait();
  EXPECT_TRUE(status.success()) << status.code << " " << status.signal;
}

TEST(CoreHost, EventsStreamWhatARunEmitsUntilTheBridgeCloses) {
  lanternix::testing::TempDir dir = lanternix::testing::TempDir::create("core-host").value();
  // Set in this process, since the core is opened here and not in a child; it has to come before
  // open_core.
  setenv("LANTERNIX_VAULT", "file", 1);
  // Made before the core and the bridge, destroyed after them.
  asio::io_context io;
  // The core and the bridge share this one sink: what the core emits into it is what the event
  // streams send out.
  auto sink = std::make_shared<lanternix::testing::BridgeSink>();
  auto core = core::open_core(dir.path() / "data", sink,
                              std::make_shared<lanternix::testing::HostDesktop>());
  ASSERT_TRUE(core) << core.error();
  auto table = std::make_shared<core::MethodTable>(core::standard_method_table());
  core::add_run_methods(
      *table,
      [](std::shared_ptr<core::Core> running,
         core::RunRequest request) -> asio::awaitable<core::RpcText> {
        // Echoes the statement as an event, so the text sent with the run can be recognised in the
        // stream.
        running->events->emit(request.scope, "toast", json::object{{"text", request.stmt}});
        co_return R"({"results":[]})";
      });

  auto server =
      lanternix::testing::BridgeServer::start(io.get_executor(), *core, table, sink, "s3cret", 0);
  ASSERT_TRUE(server) << server.error();
  // The server needs a thread of its own, because the client calls below block this one.
  std::thread worker([&io] { io.run(); });
  const auto port = (*server)->port();

  asio::io_context client_io;
  tcp::socket events(client_io);
  events.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  const std::string get = "GET /s3cret/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(events, asio::buffer(get));
  std::string seen;
  char chunk[4096];
  // Reads up to the blank line that ends the response header, so the stream has answered before
  // the run emits anything. Bytes read beyond the header stay in `seen` for the search below.
  while (seen.find("\r\n\r\n") == std::string::npos) {
    seen.append(chunk, events.read_some(asio::buffer(chunk)));
  }
  EXPECT_NE(seen.find("text/event-stream"), std::string::npos);

  auto ran = http_call(port, http::verb::post, "/s3cret/rpc",
                       rpc_body("run", R"({"connId":"c","stmt":"hello"})"));
  EXPECT_EQ(ran.body, R"({"result":{"results":[]}})");
  const std::string wanted = R"(data: {"name":"toast","payload":{"text":"hello"}})";
  // The event travels on another connection than the run's answer and may arrive later or in
  // pieces, so the whole text is searched again after each read.
  while (seen.find(wanted) == std::string::npos) {
    seen.append(chunk, events.read_some(asio::buffer(chunk)));
  }

  // Closing the bridge ends the stream: its end comes before the next heartbeat would.
  (*server)->close();
  std::string after;
  boost::system::error_code read_error;
  // Stops at the end of the stream or at a heartbeat, whichever comes first, so a stream left open
  // fails the test instead of hanging it. The error must be eof: a connection reset would fail
  // too.
  while (!read_error && after.find(": ping") == std::string::npos) {
    after.append(chunk, events.read_some(asio::buffer(chunk), read_error));
  }
  EXPECT_EQ(read_error, asio::error::eof);
  EXPECT_EQ(after.find(": ping"), std::string::npos) << after;

  // The worker is joined before the locals go, since destroying a joinable std::thread ends the
  // process. io.stop() makes run() return even if work is still pending.
  server->reset();
  io.stop();
  worker.join();
}

TEST(CoreHost, SaveDialogAnswersTheProposedNameInsideItsFolder) {
  // Only paths are computed, so "/out" need not exist.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"result.csv", "/out/result.csv"},
      {"../../etc/passwd", "/out/passwd"},
      {"/tmp/x.json", "/out/x.json"},
      {"..", "/out/export"},
      {"", "/out/export"},
      {"dir/", "/out/export"},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(lanternix::testing::save_path_in("/out", name).string(), want) << name;
  }
  lanternix::testing::HostDesktop without_folder;
  EXPECT_EQ(without_folder.save_dialog("a.csv", json::array{}), std::nullopt);
  lanternix::testing::HostDesktop with_folder(std::filesystem::path("/out"));
  EXPECT_EQ(with_folder.save_dialog("a.csv", json::array{}), "/out/a.csv");
}
