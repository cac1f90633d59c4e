// Real outside clients calling the query tool of the core's own MCP server with a personal
// token: the official MCP SDK, and the Claude Code program driven by the Messages API stand-in
// with a scripted tool call. Both pinned in testing/npm.
#include "core/mcp/tools/tests/sdk_call.hpp"
#include "core/mcp/tools/tests/tools_fixture.hpp"
#include "testing/harness/build_locations.hpp"
#include "testing/harness/required.hpp"
#include "testing/harness/temp_dir.hpp"
#include "testing/harness/tools.hpp"
#include "testing/peers/messages/messages_standin.hpp"

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace lanternix::core::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using base::to_json_text;

using lanternix::testing::source_root;
const fs::path npm_root = source_root() / "testing" / "npm" / "node_modules";
constexpr std::string_view statement = "SELECT 6 * 7 AS answer";

struct OutsideTools : ToolsFixture {
  void SetUp() override {
    server = postgres();
    LANTERNIX_REQUIRE_PROGRAM(server != nullptr, "the database server cannot run here");
    LANTERNIX_REQUIRE_PROGRAM(lanternix::testing::find_program("node") && fs::exists(npm_root),
                              "node or testing/npm is not installed: run setup/install-test-peers");
    new_env("dev", false);
    conn = postgres_conn(*server);
    start_server();
    new_token();
    url = fmt::format("http://127.0.0.1:{}/mcp/personal", port);
  }

  // What the SDK client saw calling one tool; the whole answer line as JSON.
  json::value sdk_call(const std::string& tool, const std::string& arguments) {
    return sdk_tool_call(url, token, tool, arguments);
  }

  lanternix::testing::PostgresServer* server = nullptr;
  std::string url;
  std::string conn;
};

TEST_F(OutsideTools, TheOfficialSdkRunsAQueryOnPostgres) {
  lanternix::testing::ToolRun run;
  run.program = "node";
  run.args = {(source_root() / "testing" / "mcp_client" / "sdk_client.mjs").string(), url, token,
              "query", R"({"connection":"dev/pg","statement":)" + json_quoted(statement) + "}"};
  auto ran = lanternix::testing::run_tool(run);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  auto seen = json::parse(ran->out);
  ASSERT_EQ(seen.at("ok"), true) << ran->out << ran->err;
  EXPECT_EQ(seen.at("tools").as_array().size(), 7u);
  const auto& call = seen.at("call");
  EXPECT_EQ(call.at("isError"), false) << call;
  EXPECT_EQ(to_json_text(call.at("structuredContent").at("results").at(0).at("rows")), "[[42]]");
  EXPECT_EQ(history_of(std::string(statement)),
            std::vector<std::string>{"personal mcp 1 1 NULL NULL"});
}

TEST_F(OutsideTools, ClaudeCodeCallsTheQueryToolAndGetsTheRows) {
  const fs::path claude = npm_root / ".bin" / "claude";
  LANTERNIX_REQUIRE_PROGRAM(fs::exists(claude), "Claude Code is not installed in testing/npm");
  lanternix::testing::MessagesStandIn api;
  api.push(lanternix::testing::tool_use_reply("msg_t", "toolu_1", "mcp__lanx__query",
                                              R"({"connection":"dev/pg","statement":)" +
                                                  json_quoted(statement) + "}"));
  api.push(lanternix::testing::text_reply("msg_after", {"It is 42."}));

  auto home = lanternix::testing::TempDir::create("claude-home").value();
  const fs::path config = home.path() / "mcp.json";
  std::ofstream(config) << fmt::format(
      R"({{"mcpServers":{{"lanx":{{"type":"http","url":"{}","headers":{{"Authorization":"Bearer {}"}}}}}}}})",
      url, token);
  lanternix::testing::ToolRun run;
  run.program = claude.string();
  // The prompt comes first: the program reads every word after --allowedTools as a tool name.
  run.args = {"-p",
              "what is six times seven?",
              "--output-format",
              "stream-json",
              "--verbose",
              "--mcp-config",
              config.string(),
              "--strict-mcp-config",
              "--allowedTools",
              "mcp__lanx"};
  run.environment = {"HOME=" + home.path().string(),
                     "ANTHROPIC_BASE_URL=" + api.base_url(),
                     "ANTHROPIC_API_KEY=sk-test-dummy",
                     "DISABLE_AUTOUPDATER=1",
                     "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
                     "DISABLE_TELEMETRY=1"};
  run.directory = home.path();
  run.timeout = std::chrono::seconds(120);
  auto ran = lanternix::testing::run_tool(run);
  ASSERT_TRUE(ran.has_value()) << ran.error();

  // The tool result line of the stream carries the rows PostgreSQL answered.
  std::optional<json::value> result;
  std::istringstream lines(ran->out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(R"("type":"tool_result")") != std::string::npos) {
      result = json::parse(line);
    }
  }
  ASSERT_TRUE(result.has_value()) << ran->out << ran->err;
  const std::string shown = to_json_text(*result);
  EXPECT_NE(shown.find(R"(\"rows\":[[42]])"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(R"("is_error":true)"), std::string::npos) << shown;
  EXPECT_EQ(history_of(std::string(statement)),
            std::vector<std::string>{"personal mcp 1 1 NULL NULL"});
  // The model was sent the same result in its next request.
  ASSERT_TRUE(api.wait_for_messages(2, std::chrono::seconds(5)));
  EXPECT_NE(api.message_requests().back().body.find("42"), std::string::npos);
}

TEST_F(OutsideTools, AWriteThroughExecuteWaitsForTheWindowsAnswer) {
  set_language_english(true);
  run_sql(conn, "postgres",
          "DROP TABLE IF EXISTS sdk_rows; "
          "CREATE TABLE sdk_rows AS SELECT g AS n FROM generate_series(1, 3) g");
  const std::string update = "UPDATE sdk_rows SET n = n + 1";
  const std::string arguments =
      R"({"connection":"dev/pg","statement":)" + json_quoted(update) + "}";
  struct Case {
    std::string name;
    std::optional<bool> allow; // none: nobody answers
    std::string shown;         // a part of the call's structured answer
  };
  const std::vector<Case> cases = {
      {"allowed", true, R"("summary":"3 rows affected · )"},
      {"denied", false, R"("message":"The user denied this write in Lanternix")"},
      {"expired", std::nullopt, R"("code":"approval_expired")"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    core->approvals.set_approval_wait(each.allow ? std::chrono::milliseconds(60000)
                                                 : std::chrono::milliseconds(300));
    auto calling = std::async(std::launch::async, [&] { return sdk_call("execute", arguments); });
    if (each.allow) {
      const std::string id = first_pending_id();
      EXPECT_EQ(
          call("approval.respond", R"({"id":)" + json_quoted(id) +
                                       (*each.allow ? R"(,"allow":true})" : R"(,"allow":false})")),
          R"({"result":{}})");
    }
    const json::value seen = calling.get();
    const auto& result = seen.at("call");
    EXPECT_EQ(result.at("isError"), json::value(each.name != "allowed")) << result;
    const std::string shown = to_json_text(result.at("structuredContent"));
    EXPECT_NE(shown.find(each.shown), std::string::npos) << shown;
  }
  // The approval event reached the window once per call.
  const auto names = sink->names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "approval"), 3);
  EXPECT_EQ(history_of(update),
            (std::vector<std::string>{"personal mcp 1 3 NULL NULL",
                                      "personal mcp 0 NULL Approval denied NULL",
                                      "personal mcp 0 NULL Approval expired NULL"}));
}

TEST_F(OutsideTools, TheLookingToolsAnswerAnOutsideClient) {
  set_language_english(true);
  struct Case {
    std::string tool;
    std::string arguments;
    std::string shown; // a part of the structured answer
  };
  const std::vector<Case> cases = {
      {"list_environments", "{}", R"("name":"dev","access":"write")"},
      {"list_environments", "{}", R"("summary":"1 environment")"},
      {"list_connections", "{}", R"("ref":"dev/pg")"},
      {"list_connections", R"({"environment":"dev"})", R"("summary":"1 connections")"},
      {"explain", R"({"connection":"dev/pg","statement":"SELECT 1"})", R"("summary":"Plan")"},
      // A personal workspace keeps no audit log: an empty answer that says so.
      {"audit_query", R"({"text":"SELECT 1"})",
       R"("records":[],"more":false,"summary":"0 records","note":"Personal workspaces have no audit log")"},
  };
  for (const auto& each : cases) {
    const json::value seen = sdk_call(each.tool, each.arguments);
    const auto& result = seen.at("call");
    EXPECT_EQ(result.at("isError"), false) << each.tool << " " << result;
    const std::string shown = to_json_text(result.at("structuredContent"));
    EXPECT_NE(shown.find(each.shown), std::string::npos) << each.tool << " " << shown;
  }
}

} // namespace
} // namespace lanternix::core::test
