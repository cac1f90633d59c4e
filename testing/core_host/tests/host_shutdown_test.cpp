// The core host's end after an agent turn through the real Claude Code program (aimed at the
// Messages API stand-in): the turn leaves its child running for the tab's next turn, with pipes
// registered with the host's reactor, and the host must stop it before that reactor goes. Each
// round starts a host on a fresh folder, waits for one turn to end, sends SIGTERM and demands a
// clean exit; a heap damaged at exit fails a round with a signal or glibc's abort, and the
// sanitizer build with its report's exit code.
#include "base/process.hpp"
#include "testing/core_host/tests/host_client.hpp"
#include "testing/harness/required.hpp"
#include "testing/harness/temp_dir.hpp"
#include "testing/peers/messages/messages_standin.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/socket.h>

using namespace lanternix;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using lanternix::testing::host::first_line;
using lanternix::testing::host::http_call;
using lanternix::testing::host::rpc_body;

namespace {

constexpr int rounds = 20;
const std::filesystem::path claude_program = LANTERNIX_CLAUDE_PROGRAM;

struct Host {
  base::ChildProcess child;
  base::UniqueFd out; // held open: the host logs to it, and a closed pipe would end it
  std::uint16_t port = 0;
  std::string secret;

  // The call's JSON answer as text.
  std::string call(const std::string& method, const std::string& params = "{}") const {
    return http_call(port, http::verb::post, "/" + secret + "/rpc", rpc_body(method, params)).body;
  }
};

std::optional<Host> start_host(const std::filesystem::path& home) {
  base::Command command;
  command.program = LANTERNIX_CORE_HOST;
  command.args = {"--data", (home / "data").string(), "--port", "0", "--agent"};
  // glibc fills freed memory with a pattern: a use after free at exit then reads garbage, where
  // it would otherwise often read the old contents and pass.
  command.environment = {"LANTERNIX_VAULT=file",  "HOME=" + home.string(), "PATH=/usr/bin:/bin",
                         "DISABLE_AUTOUPDATER=1", "DISABLE_TELEMETRY=1",   "MALLOC_PERTURB_=165"};
  command.err = base::Stdio::inherit; // a sanitizer's report reaches the test's log
  auto child = base::ChildProcess::spawn(command);
  if (!child) {
    ADD_FAILURE() << child.error();
    return std::nullopt;
  }
  auto out = child->take_stdout();
  const std::string line = first_line(out.get());
  const std::string prefix = "bridge http://127.0.0.1:";
  if (!line.starts_with(prefix)) {
    ADD_FAILURE() << "first line: " << line;
    return std::nullopt;
  }
  const auto slash = line.find('/', prefix.size());
  Host host{std::move(*child), std::move(out),
            static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size(), slash))),
            line.substr(slash + 1)};
  return host;
}

// Subscribes to the host's events, runs `send`, and answers the first agent event that ends a
// turn ("done" or "error", as its JSON text); empty when the stream ends first. A hung turn ends
// the read after two minutes: a guard against a hang, never a timing expectation.
std::string turn_end(const Host& host, const std::function<std::string()>& send) {
  asio::io_context io;
  tcp::socket events(io);
  events.connect(tcp::endpoint(asio::ip::address_v4::loopback(), host.port));
  const timeval guard{120, 0};
  ::setsockopt(events.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  const std::string get = "GET /" + host.secret + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(events, asio::buffer(get));
  std::string seen;
  char chunk[4096];
  boost::system::error_code error;
  while (seen.find("\r\n\r\n") == std::string::npos && !error) {
    seen.append(chunk, events.read_some(asio::buffer(chunk), error));
  }
  const std::string sent = send();
  if (!sent.starts_with(R"({"result")")) {
    return sent;
  }
  while (!error) {
    for (const char* end : {R"("type":"done")", R"("type":"error")"}) {
      if (auto at = seen.find(end); at != std::string::npos) {
        const auto line = seen.rfind("data: ", at);
        return seen.substr(line, seen.find('\n', at) - line);
      }
    }
    seen.append(chunk, events.read_some(asio::buffer(chunk), error));
  }
  return {};
}

} // namespace

TEST(CoreHostShutdown, TwentyShutdownsInARowAfterAnAgentTurnExitCleanly) {
  LANTERNIX_REQUIRE_PROGRAM(std::filesystem::exists(claude_program),
                            "Claude Code is not installed in testing/npm");
  lanternix::testing::MessagesStandIn api;
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto home = lanternix::testing::TempDir::create("core-host-stop").value();
    auto host = start_host(home.path());
    ASSERT_TRUE(host);
    ASSERT_TRUE(
        host->call("prefs.set", R"({"patch":{"claudePath":")" + claude_program.string() + R"("}})")
            .starts_with(R"({"result")"));
    ASSERT_TRUE(host->call("claude.refresh").starts_with(R"({"result")"));
    ASSERT_TRUE(host->call("models.save",
                           R"({"model":{"id":"m1","name":"Stand-in","baseUrl":")" + api.base_url() +
                               R"(","model":"stand-in-model","runner":"claude",)"
                               R"("authEnv":"ANTHROPIC_API_KEY"},"apiKey":"sk-stand-in"})")
                    .starts_with(R"({"result")"));
    const std::string ended = turn_end(*host, [&] {
      return host->call("agent.send", R"({"tabId":"ask:personal:stop","text":"hello",)"
                                      R"("model":{"kind":"custom","id":"m1"}})");
    });
    EXPECT_NE(ended.find(R"("type":"done")"), std::string::npos) << ended;

    ASSERT_EQ(::kill(host->child.pid(), SIGTERM), 0);
    const auto status = host->child.wait();
    ASSERT_TRUE(status.success()) << "exit code " << status.code << ", signal " << status.signal;
  }
}
