// Real outside clients against the server: the official MCP SDK and the Claude Code program, both
// pinned in testing/npm.
#include "base/process.hpp"
#include "mcp/server.hpp"
#include "testing/harness/build_locations.hpp"
#include "testing/harness/loopback.hpp"
#include "testing/harness/required.hpp"
#include "testing/harness/temp_dir.hpp"
#include "testing/harness/tools.hpp"

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

namespace lanternix::mcp::test {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

using lanternix::testing::source_root;
const fs::path npm_root = source_root() / "testing" / "npm" / "node_modules";

// One tool, "echo"; only the token "secret-token" is admitted.
class TokenHost : public McpHost {
public:
  std::vector<ToolDef> list_tools(const McpCaller&) override {
    return {tool_def("echo", "Answers its arguments.",
                     json::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})"))};
  }
  asio::awaitable<ToolOutcome> invoke_tool(McpCaller, std::string, json::value arguments,
                                           AnswerPieces*) override {
    // Returning the arguments unchanged lets a test compare the call's structuredContent with
    // exactly what it sent.
    co_return arguments;
  }
  asio::awaitable<AuthOutcome> authenticate(std::optional<std::string> token,
                                            RequestContext context) override {
    // A missing token compares unequal to the text, so a request without one is refused in the
    // same way as a wrong one.
    if (token == "secret-token") {
      co_return McpCaller{"k", "Test", std::nullopt, std::nullopt, CallerSource::mcp};
    }
    co_return std::unexpected(mcp_unauthorized_error(context.path != "/mcp"));
  }
};

// Gives each test its own server on a port the system chooses, which is why url is built only
// after the start. The pool is declared before the server so that it is destroyed after it: the
// handle can still send its stop signal while the threads that serve it exist.
struct OutsideClients : ::testing::Test {
  void SetUp() override {
    LANTERNIX_REQUIRE_PROGRAM(fs::exists(npm_root / "@modelcontextprotocol" / "sdk") &&
                                  lanternix::testing::find_program("node"),
                              "node or testing/npm is not installed: run setup/install-test-peers");
    ServerConfig config;
    config.version = "1.2.3";
    auto started = start_server(pool.get_executor(), std::make_shared<TokenHost>(), 0, config);
    ASSERT_TRUE(started.has_value());
    server = std::move(*started);
    url = fmt::format("http://127.0.0.1:{}/mcp", server->port());
  }

  asio::thread_pool pool{2};
  std::unique_ptr<McpServerHandle> server;
  std::string url;
};

TEST_F(OutsideClients, OfficialSdkInitialisesListsCallsAndTerminates) {
  lanternix::testing::ToolRun run;
  run.program = "node";
  run.args = {(source_root() / "testing" / "mcp_client" / "sdk_client.mjs").string(), url,
              "secret-token", "echo", R"({"text":"hi"})"};
  auto ran = lanternix::testing::run_tool(run);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  auto seen = json::parse(ran->out);
  EXPECT_EQ(seen.at("ok"), true) << ran->out << ran->err;
  EXPECT_EQ(seen.at("server"),
            json::parse(R"({"name":"lanx","title":"Lanternix","version":"1.2.3"})"));
  EXPECT_EQ(seen.at("capabilities"), json::parse(R"({"tools":{"listChanged":false}})"));
  EXPECT_EQ(seen.at("tools"), json::parse(R"(["echo"])"));
  EXPECT_EQ(seen.at("call").at("structuredContent"), json::parse(R"({"text":"hi"})"));
  EXPECT_EQ(seen.at("terminated"), true);
  EXPECT_FALSE(seen.as_object().contains("transportErrors")) << ran->out;

  // Index 2 is the token: the arguments are script, url, token, tool and tool arguments. The
  // second run differs from the first in nothing else, so "ok" turning false is down to the token.
  run.args[2] = "wrong";
  auto refused = lanternix::testing::run_tool(run);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(json::parse(refused->out).at("ok"), false) << refused->out;
}

// The first line of the child's stdout for which `wanted` holds, within the time limit.
std::optional<std::string> wait_for_line(int fd, std::chrono::seconds limit,
                                         const std::function<bool(const std::string&)>& wanted,
                                         std::string& everything) {
  // Returns nullopt at the deadline, at the end of the child's output or on a read error. A last
  // line without a newline is not offered to `wanted`.
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string pending;
  while (std::chrono::steady_clock::now() < end) {
    pollfd ready{fd, POLLIN, 0};
    // Waiting in slices of 500 ms lets the loop look at the deadline even when the child prints
    // nothing, so the limit can be overrun by about half a second. An interrupted poll is simply
    // tried again.
    if (::poll(&ready, 1, 500) <= 0) {
      continue;
    }
    char buffer[4096];
    auto n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      return std::nullopt;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    // `everything` keeps the raw output across lines, so that a failing test can print what the
    // child really said.
    everything.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    // One read may bring several lines or only part of one; the unfinished rest stays in `pending`
    // for the next read.
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (wanted(line)) {
        return line;
      }
    }
  }
  return std::nullopt;
}

TEST_F(OutsideClients, ClaudeCodeReportsTheServerConnected) {
  const fs::path claude = npm_root / ".bin" / "claude";
  LANTERNIX_REQUIRE_PROGRAM(fs::exists(claude), "Claude Code is not installed in testing/npm");
  auto home = lanternix::testing::TempDir::create("claude-home").value();
  const fs::path config = home.path() / "mcp.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the child is started. The doubled braces are fmt's escape for single ones.
  std::ofstream(config) << fmt::format(
      R"({{"mcpServers":{{"lanternix":{{"type":"http","url":"{}","headers":{{"Authorization":"Bearer secret-token"}}}}}}}})",
      url);
  // The Messages API address is a port nobody listens on: the program prints its init line
  // before it first calls the API, and the test ends it right after that line.
  const auto refusing = lanternix::testing::RefusingPort::open().value();
  const auto unused = refusing.port();
  base::Command command;
  command.program = claude.string();
  command.args = {"-p",           "--output-format", "stream-json",         "--verbose",
                  "--mcp-config", config.string(),   "--strict-mcp-config", "say hi"};
  // HOME is the temporary directory, so whatever the program looks up there does not come from the
  // account that runs the tests.
  command.environment = lanternix::testing::tool_environment(
      {"HOME=" + home.path().string(),
       fmt::format("ANTHROPIC_BASE_URL=http://127.0.0.1:{}", unused),
       "ANTHROPIC_API_KEY=sk-test-dummy", "DISABLE_AUTOUPDATER=1",
       "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_TELEMETRY=1"});
  command.directory = home.path();
  // Only stdout is read by the test. Sending stderr to null means the child cannot block on a
  // second pipe that nobody empties.
  command.out = base::Stdio::pipe;
  command.err = base::Stdio::null;
  auto child = base::ChildProcess::spawn(command);
  ASSERT_TRUE(child.has_value()) << child.error();
  auto out = child->take_stdout();
  std::string everything;
  auto init = wait_for_line(
      out.get(), std::chrono::seconds(90),
      [](const std::string& line) {
        // This is a plain text search, so it relies on the program writing its JSON without spaces
        // around the colons. The line is parsed only after it was found.
        return line.find(R"("type":"system")") != std::string::npos &&
               line.find(R"("subtype":"init")") != std::string::npos;
      },
      everything);
  // The child is ended before the first assertion on its output, because a failing ASSERT leaves
  // the test at once.
  child->kill();
  ASSERT_TRUE(init.has_value()) << everything;
  auto line = json::parse(*init);
  const auto& servers = line.at("mcp_servers").as_array();
  ASSERT_EQ(servers.size(), 1u) << *init;
  EXPECT_EQ(servers[0].at("name"), "lanternix");
  EXPECT_EQ(servers[0].at("status"), "connected") << *init;
  const auto& tools = line.at("tools").as_array();
  // The expected name joins "mcp", the server's key in mcp.json and the tool's name with double
  // underscores, so renaming either the key or the tool changes it.
  EXPECT_NE(std::find(tools.begin(), tools.end(), json::value("mcp__lanternix__echo")), tools.end())
      << *init;
}

} // namespace
} // namespace lanternix::mcp::test
