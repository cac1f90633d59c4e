// The MCP server's settings in the running core host: "prefs.set" moves the server as the settings
// screen expects, lanx's profile follows the new port, and the real `lanx` goes on working.
#include "base/files.hpp"
#include "base/process.hpp"
#include "testing/core_host/tests/host_client.hpp"
#include "testing/harness/build_locations.hpp"
#include "testing/harness/loopback.hpp"
#include "testing/harness/port_lease.hpp"
#include "testing/harness/temp_dir.hpp"
#include "testing/harness/tools.hpp"

#include <boost/json/parse.hpp>
#include <chrono>
#include <csignal>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <thread>

namespace {

namespace http = boost::beast::http;
namespace json = boost::json;
namespace fs = std::filesystem;
using lanternix::testing::host::first_line;
using lanternix::testing::host::http_call;
using lanternix::testing::host::rpc_body;

// Holds the bridge's address only; the process and its output pipe belong to the test, which must
// keep both alive while it makes calls.
struct SettingsHost {
  std::uint16_t port = 0;
  std::string secret;

  json::value rpc(const std::string& method, const std::string& params = "{}") const {
    auto answer =
        http_call(port, http::verb::post, "/" + secret + "/rpc", rpc_body(method, params));
    // The checks do not stop the test, so a refused call is reported with its method and the run
    // goes on. The whole answer is returned, with "result" still around the value.
    EXPECT_EQ(answer.status, 200u) << method;
    auto parsed = json::parse(answer.body);
    EXPECT_TRUE(parsed.as_object().contains("result")) << method << " " << answer.body;
    return parsed;
  }
};

// Polls `done` for at most about 20 seconds; no timing is asserted.
template <typename Done> bool eventually(Done done) {
  // Up to 2000 waits of 10 ms, ending early once the condition holds. It is then evaluated once
  // more for the return value, so it must be repeatable and free of side effects.
  for (int i = 0; i < 2000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::string profile_url(const fs::path& file) {
  // A file that cannot be read gives an empty address, which lets a poll go on, while malformed
  // JSON or a missing key throws. The address is found in two steps: with "space" set to "a", it
  // is the "url" under "profiles", "a".
  auto text = lanternix::base::read_file(file);
  if (!text) {
    return {};
  }
  const auto parsed = json::parse(*text);
  const auto& space = parsed.at("space").as_string();
  return std::string(parsed.at("profiles").at(space).at("url").as_string());
}

TEST(CoreHostMcpSettings, APortChangeMovesTheServerAndLanxFollowsIt) {
  auto dir = lanternix::testing::TempDir::create("host-mcp").value();
  const fs::path config = dir.path() / "config";
  // The host and the lanx run below get this same list, so lanx looks for its profile in the
  // configuration folder where the host wrote it.
  const std::vector<std::string> environment = {"LANTERNIX_VAULT=file",
                                                "HOME=" + dir.path().string(),
                                                "PATH=/usr/bin:/bin",
                                                "XDG_CONFIG_HOME=" + config.string(),
                                                "LANTERNIX_ALLOW_ENV=1",
                                                "LANTERNIX_RUNTIME_FILE=" +
                                                    (dir.path() / "run" / "runtime.json").string()};
  lanternix::base::Command command;
  command.program = lanternix::testing::built_program("lanternix-core-host");
  // Port 0 lets the system pick the bridge's port, which is then learned from the first line
  // printed. The MCP port is a separate setting.
  command.args = {"--data", (dir.path() / "data").string(), "--port", "0", "--agent"};
  command.environment = environment;
  auto child = lanternix::base::ChildProcess::spawn(command);
  ASSERT_TRUE(child) << child.error();
  auto out = child->take_stdout();
  const std::string line = first_line(out.get());
  const auto address = lanternix::testing::host::bridge_address(line);
  ASSERT_TRUE(address) << line;
  const SettingsHost host{address->port, address->secret};

  const auto first_lease = lanternix::testing::PortLease::take().value();
  const std::uint16_t first = first_lease.port();
  // The port is stored before the server is turned on, so that it first listens on the leased one.
  // Doubled braces are literal in fmt: port 5000 gives {"patch":{"mcpPort":5000}}.
  host.rpc("prefs.set", fmt::format(R"({{"patch":{{"mcpPort":{}}}}})", first));
  host.rpc("cli.setup"); // turns the server on and writes lanx's profile
  const fs::path file = config / "lanternix" / "lanx.json";
  ASSERT_EQ(profile_url(file), fmt::format("http://127.0.0.1:{}/mcp/personal", first));
  ASSERT_TRUE(lanternix::testing::port_accepts(first));

  // The first lease is still held here, which keeps the old port reserved while the test checks
  // that nothing answers there any more.
  const auto second_lease = lanternix::testing::PortLease::take().value();
  const std::uint16_t second = second_lease.port();
  host.rpc("prefs.set", fmt::format(R"({{"patch":{{"mcpPort":{}}}}})", second));
  const std::string moved = fmt::format("http://127.0.0.1:{}/mcp/personal", second);
  // Only the profile is waited for. Once it names the new port, the server must already accept
  // there and have left the old one, so those two checks do not poll.
  EXPECT_TRUE(eventually([&] { return profile_url(file) == moved; })) << profile_url(file);
  EXPECT_TRUE(lanternix::testing::port_accepts(second));
  EXPECT_FALSE(lanternix::testing::port_accepts(first));
  // The address stands in the file twice: inside the space's profile, checked above, and at the
  // top level, checked here.
  auto text = lanternix::base::read_file(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(json::parse(*text).at("url"), json::value(moved));

  lanternix::testing::ToolRun run;
  // Neither address nor token is passed, so lanx depends on what the host set up. The data folder
  // is new and has no environments, hence a header line alone.
  run.program = lanternix::testing::built_program("lanx");
  run.args = {"ls"};
  run.environment = environment;
  auto listed = lanternix::testing::run_tool(run);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->status.code, 0) << listed->err;
  EXPECT_EQ(listed->out, "ref,engine,database,environment\n");
  // The call is the token's last use, as the tokens list shows it.
  const auto tokens = host.rpc("mcp.tokens", R"({"all":true})").at("result").as_array();
  // One token in total: moving the port did not create a second one.
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens.at(0).at("kind"), "cli");
  EXPECT_TRUE(tokens.at(0).at("lastUsedAt").is_string()) << tokens.at(0);

  // Switched off through the settings, the server stops.
  host.rpc("prefs.set", R"({"patch":{"mcpEnabled":false}})");
  EXPECT_TRUE(eventually([&] { return !lanternix::testing::port_accepts(second); }));
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  EXPECT_EQ(child->wait().code, 0);
}

} // namespace
