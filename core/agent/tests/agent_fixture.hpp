// A core whose agent talks to the real Claude Code program aimed at the Messages API stand-in
// through a custom endpoint with the runner "claude", with the agent's own MCP server running and
// connections to the shared PostgreSQL and MariaDB servers.
#pragma once

#include "core/agent/agent_tools.hpp"
#include "core/mcp/lifecycle.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"
#include "core/mcp/tokens.hpp"
#include "core/tests/gate_fixture.hpp"
#include "testing/harness/build_locations.hpp"
#include "testing/harness/required.hpp"
#include "testing/harness/temp_dir.hpp"
#include "testing/peers/messages/messages_standin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

namespace lanternix::core::test {

inline const std::filesystem::path claude_program = lanternix::testing::claude_program();

struct AgentFixture : McpServerFixture<GateFixture> {
  AgentFixture() {
    old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.path().c_str(), 1);
    setenv("DISABLE_AUTOUPDATER", "1", 1);
    setenv("DISABLE_TELEMETRY", "1", 1);
  }
  ~AgentFixture() override { setenv("HOME", old_home.c_str(), 1); }

  // Starts the agent's MCP server and waits until it listens.
  void start_agent_server() {
    mcp_boot_task().start(core, pool.get_executor());
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(core->mcp.mutex);
      return core->mcp.agent_url.has_value();
    }));
  }

  // Claude Code as installed, and the custom endpoint "m1" of the stand-in run through it.
  void use_claude_code_on_the_stand_in() {
    claude_installed();
    save_stand_in_endpoint();
  }

  void claude_installed() {
    std::unique_lock lock(core->claude_status.mutex);
    core->claude_status.status = boost::json::object{
        {"installed", true}, {"path", claude_program.string()}, {"loggedIn", false}};
  }

  // The custom endpoint "m1": the stand-in, run through Claude Code.
  void save_stand_in_endpoint() {
    const std::string saved =
        call("models.save", R"({"model":{"id":"m1","name":"Stand-in","baseUrl":)" +
                                json_quoted(api.base_url()) +
                                R"(,"model":"stand-in-model","runner":"claude",)"
                                R"("authEnv":"ANTHROPIC_API_KEY"},"apiKey":"sk-stand-in"})");
    ASSERT_TRUE(saved.starts_with(R"({"result")")) << saved;
  }

  // The program stops and starts again on the same data folder: its servers and children are
  // stopped, the record goes, a new one opens, and the agent's server and program are back.
  void restart_core() {
    boost::asio::co_spawn(pool, stop_mcp_servers(core), boost::asio::use_future).get();
    {
      std::lock_guard lock(core->sessions.mutex);
      core->sessions.by_tab.clear();
    }
    core.reset();
    auto opened = open_core(dir.path() / "data", sink, desktop);
    ASSERT_TRUE(opened) << opened.error();
    core = *opened;
    start_agent_server();
    claude_installed();
  }

  // agent.send of a full-screen conversation (no connection) through the endpoint "m1".
  std::string ask(const std::string& tab, const std::string& text) {
    return call("agent.send", ask_params(tab, text));
  }
  static std::string ask_params(const std::string& tab, const std::string& text) {
    return R"({"tabId":)" + json_quoted(tab) + R"(,"text":)" + json_quoted(text) +
           R"(,"model":{"kind":"custom","id":"m1"}})";
  }

  // agent.send of a tab conversation on the connection through the endpoint "m1".
  std::string send(const std::string& tab, const std::string& text, const std::string& conn,
                   const std::string& extra_context = "") {
    return call("agent.send", R"({"tabId":)" + json_quoted(tab) + R"(,"text":)" +
                                  json_quoted(text) + R"(,"context":{"connId":)" +
                                  json_quoted(conn) + extra_context +
                                  R"(},"model":{"kind":"custom","id":"m1"}})");
  }

  // Polls until the condition holds; false after two minutes (a hung program, never a timing
  // expectation).
  static bool wait_until(const std::function<bool()>& holds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!holds()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The "agent" events of the tab so far, parsed.
  std::vector<boost::json::value> agent_events(const std::string& tab) const {
    std::vector<boost::json::value> events;
    for (const auto& line : sink->seen()) {
      if (!line.starts_with("agent ")) {
        continue;
      }
      auto event = boost::json::parse(line.substr(6));
      if (event.at("tabId") == tab.c_str()) {
        events.push_back(std::move(event));
      }
    }
    return events;
  }

  bool turn_ended(const std::string& tab) const {
    for (const auto& event : agent_events(tab)) {
      const auto& type = event.at("type");
      if (type == "done" || type == "error") {
        return true;
      }
    }
    return false;
  }

  bool running(const std::string& tab) {
    std::lock_guard lock(core->agent.mutex);
    return core->agent.running.contains(tab);
  }

  boost::json::value history(const std::string& tab) {
    return boost::json::parse(call("agent.history", R"({"tabId":)" + json_quoted(tab) + "}"))
        .at("result");
  }

  // One tool call of the tab's agent session, as "code: message" or the answer's JSON text.
  std::string agent_tool(const std::string& token, const std::string& name,
                         const std::string& input) {
    auto answer =
        boost::asio::co_spawn(pool, agent_tool_call(core, token, name, boost::json::parse(input)),
                              boost::asio::use_future)
            .get();
    if (!answer) {
      return answer.error().code + ": " + answer.error().message;
    }
    return base::to_json_text(*answer);
  }

  // A token of an agent session bound to the connection for the tab, with a live transcript.
  std::string agent_session(const std::string& tab, const std::string& conn) {
    RunOrigin origin;
    origin.workspace = "personal";
    origin.label = "Agent";
    origin.bound_conn = conn;
    origin.tab_id = tab;
    origin.read_only = true;
    origin.source = RunSource::agent;
    {
      std::lock_guard lock(core->agent.live_mutex);
      core->agent.live[tab] = LiveTranscript{"msg-" + tab, {}};
    }
    return agent_session_token(*core, origin);
  }

  lanternix::testing::TempDir home = lanternix::testing::TempDir::create("agent-home").value();
  std::string old_home;
  lanternix::testing::MessagesStandIn api;
};

// The agent through the real Claude Code program against the Messages stand-in, with one
// PostgreSQL connection (`conn`) in the environment "dev".
struct ClaudeCodeOnPostgres : AgentFixture {
  void SetUp() override {
    server = postgres();
    CONN_SERVER_OR_SKIP(server);
    LANTERNIX_REQUIRE_PROGRAM(std::filesystem::exists(claude_program),
                              "Claude Code is not installed in testing/npm");
    set_language_english(true);
    new_env("dev", false);
    conn = postgres_conn(*server);
    start_agent_server();
    use_claude_code_on_the_stand_in();
  }

  lanternix::testing::PostgresServer* server = nullptr;
  std::string conn;
};

} // namespace lanternix::core::test
