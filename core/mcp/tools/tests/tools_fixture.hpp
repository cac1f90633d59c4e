// The database tools over the core's own MCP server: a running user-facing server, a personal
// token made through "mcp.tokens.create", and tools/call requests sent over loopback with it.
#pragma once

#include "base/json_text.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"
#include "core/tests/gate_fixture.hpp"
#include "mcp/tests/http_client.hpp"

#include <boost/json/parse.hpp>
#include <chrono>
#include <fmt/format.h>
#include <string>
#include <thread>

namespace lanternix::core::test {

struct ToolsFixture : McpServerFixture<GateFixture> {
  // Starts the server on the fixture's port.
  void start_server() { ok("mcp.configure", fmt::format(R"({{"port":{}}})", port)); }

  // Revokes every token, then makes the one personal token with these further members.
  std::string new_token(const std::string& members = "") {
    const boost::json::value tokens = ok("mcp.tokens", "{}");
    for (const auto& each : tokens.as_array()) {
      ok("mcp.tokens.revoke",
         R"({"id":)" + json_quoted(std::string(each.at("id").as_string())) + "}");
    }
    const std::string params =
        R"({"name":"Claude Code")" + (members.empty() ? std::string() : "," + members) + "}";
    token = std::string(ok("mcp.tokens.create", params).at("token").as_string());
    return token;
  }

  // The first approval waiting for an answer, once a write announced it.
  boost::json::object first_pending() {
    for (int tries = 0; tries < 3000; ++tries) {
      auto listed = call_raw("approval.pending");
      if (listed && !listed->as_array().empty()) {
        return listed->as_array().at(0).as_object();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no approval came";
    return {};
  }
  std::string first_pending_id() {
    const boost::json::object pending = first_pending();
    return pending.contains("id") ? std::string(pending.at("id").as_string()) : std::string();
  }

  // A "dev" environment with a connection to `server`, the MCP server started and a token
  // made: the connection's id.
  std::string serve_dev_connection(lanternix::testing::PostgresServer& server) {
    new_env("dev", false);
    const std::string id = postgres_conn(server);
    start_server();
    new_token();
    return id;
  }

  // One JSON-RPC request to /mcp/personal with the token; the answer's text as it came, empty
  // when the status was not 200.
  std::string rpc_text(const std::string& method, const std::string& params) {
    auto answer = mcp::test::send(
        port, mcp::test::Sent{"POST",
                              "/mcp/personal",
                              fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"{}","params":{}}})",
                                          method, params),
                              {{"Authorization", "Bearer " + token}}});
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return answer.status == 200 ? answer.body : std::string();
  }
  // The same, the whole answer object.
  boost::json::value rpc(const std::string& method, const std::string& params) {
    const std::string text = rpc_text(method, params);
    return text.empty() ? boost::json::value() : boost::json::parse(text);
  }

  // The tool result of tools/call with these arguments (JSON text).
  // The arguments of a tool call running `statement` on `conn_id`, `extra` members besides.
  static std::string arguments(const std::string& conn_id, const std::string& statement,
                               const std::string& extra = "") {
    return R"({"connection":)" + json_quoted(conn_id) + R"(,"statement":)" +
           json_quoted(statement) + (extra.empty() ? "" : "," + extra) + "}";
  }

  boost::json::value tool(const std::string& name, const std::string& arguments) {
    auto answer =
        rpc("tools/call", fmt::format(R"({{"name":"{}","arguments":{}}})", name, arguments));
    const auto* result = answer.is_object() ? answer.get_object().if_contains("result") : nullptr;
    EXPECT_TRUE(result != nullptr) << answer;
    return result ? *result : boost::json::value();
  }

  // What a successful tool call answered; a failure is reported as the test's failure.
  boost::json::value answer_of(const std::string& name, const std::string& arguments) {
    auto result = tool(name, arguments);
    EXPECT_EQ(result.at("isError"), false) << name << " " << result;
    return result.at("structuredContent");
  }

  // "code: message" of a failed tool call.
  std::string refusal_of(const std::string& name, const std::string& arguments) {
    auto result = tool(name, arguments);
    if (result.at("isError") != true) {
      ADD_FAILURE() << name << " answered " << result;
      return {};
    }
    const auto& error = result.at("structuredContent").at("error");
    return std::string(error.at("code").as_string()) + ": " +
           std::string(error.at("message").as_string());
  }

  std::string token;
};

// The tools over a PostgreSQL and a MariaDB connection of one environment, as a client with a
// read-only token sees them. A test's SetUp sets `pg` and `maria` (failing or skipping where a
// server cannot run), then calls `serve_sql_servers`.
struct SqlToolsFixture : ToolsFixture {
  void serve_sql_servers(const std::string& env, bool is_protected) {
    set_language_english(true);
    new_env(env, is_protected);
    pg_conn = postgres_conn(*pg);
    maria_conn = save_mariadb(*maria);
    start_server();
    new_token(R"("readOnly":true)");
  }

  // The first cell of the last result of a run from the window, as JSON text.
  std::string scalar(const std::string& conn, const std::string& db, const std::string& text) {
    auto ran = run(conn, text, R"("db":)" + json_quoted(db));
    if (!ran) {
      ADD_FAILURE() << text << ": " << error_text(ran);
      return {};
    }
    const auto& results = ran->at("results").as_array();
    return base::to_json_text(results.back().at("rows").at(0).at(0));
  }

  lanternix::testing::PostgresServer* pg = nullptr;
  lanternix::testing::MariaDbServer* maria = nullptr;
  std::string pg_conn;
  std::string maria_conn;
};

} // namespace lanternix::core::test
