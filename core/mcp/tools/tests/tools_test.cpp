// The database tools through the core's own MCP server, called with a real personal token
// against the harness's PostgreSQL, MariaDB and Redis servers: the catalogue as clients see it,
// the row caps, the refusals of writes and of undeclared arguments, the AI policies and the
// structure answers.
#include "base/files.hpp"
#include "core/mcp/tools/catalogue.hpp"
#include "core/mcp/tools/tests/tools_fixture.hpp"
#include "testing/harness/build_locations.hpp"
#include "testing/harness/redis_server.hpp"
#include "testing/harness/test_server.hpp"

#include <boost/json/array.hpp>
#include <thread>

namespace lanternix::core::test {
namespace {

namespace json = boost::json;
namespace harness = lanternix::testing;
using base::to_json_text;

harness::RedisServer* redis() {
  static harness::SharedServer<harness::RedisServer> server;
  return harness::server_for_test(server);
}

using McpTools = ToolsFixture;

TEST_F(McpTools, ToolsListIsTheCatalogueByteForByte) {
  start_server();
  new_token();
  const std::string golden = base::read_file(lanternix::testing::source_root() /
                                             "core/mcp/tools/tests/golden/tools_list.json")
                                 .value();
  EXPECT_EQ(to_json_text(rpc("tools/list", "{}").at("result")) + "\n", golden);

  // The in-app Agent's list: no execute, `connection` never required, its own two tools last.
  std::vector<std::string> names;
  for (const auto& tool : tool_catalogue(true)) {
    names.push_back(tool.name);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"list_environments", "list_connections", "describe", "query",
                                      "explain", "audit_query", "visualize", "propose_query"}));
  const auto agent_tools = tool_catalogue(true);
  EXPECT_EQ(agent_tools[6].input_schema.at("required"), json::value(json::array{"type", "title"}));
  EXPECT_EQ(agent_tools[6].input_schema.at("properties").as_object().size(), 26u);
  EXPECT_EQ(agent_tools[7].input_schema.at("required"),
            json::value(json::array{"statement", "explanation"}));
  std::vector<std::string> proposal_keys;
  for (const auto& [key, value] : agent_tools[7].input_schema.at("properties").as_object()) {
    proposal_keys.emplace_back(key);
  }
  EXPECT_EQ(proposal_keys,
            (std::vector<std::string>{"connection", "statement", "explanation", "database"}));
  EXPECT_EQ(tool_catalogue(true)[2].input_schema.at("required"), json::value(json::array{}));
  EXPECT_EQ(tool_catalogue(true)[3].input_schema.at("required"),
            json::value(json::array{"statement"}));
}

TEST_F(McpTools, QueryCapsRowsAndRefusesWritesWithARejectedRow) {
  auto* server = postgres();
  CONN_SERVER_OR_SKIP(server);
  new_env("dev", false);
  const std::string id = postgres_conn(*server);
  run_sql(id, "postgres",
          "DROP TABLE IF EXISTS tool_items; CREATE TABLE tool_items (n int); "
          "INSERT INTO tool_items VALUES (1), (2), (3)");
  start_server();
  new_token();

  auto capped =
      answer_of("query", arguments(id, "SELECT generate_series(1,500)", R"("limit":500)"));
  const auto& result = capped.at("results").at(0);
  EXPECT_EQ(result.at("rows").as_array().size(), 200u);
  EXPECT_EQ(result.at("truncated"), true);
  EXPECT_EQ(capped.at("account"), "read");
  EXPECT_TRUE(capped.at("summary").as_string().starts_with("200 rows · ")) << capped;

  struct Limit {
    std::string extra;
    std::size_t rows;
  };
  for (const auto& each :
       std::vector<Limit>{{R"("limit":0)", 1}, {"", 50}, {R"("limit":"9")", 50}}) {
    auto answer = answer_of("query", arguments(id, "SELECT generate_series(1,80)", each.extra));
    EXPECT_EQ(answer.at("results").at(0).at("rows").as_array().size(), each.rows) << each.extra;
  }

  const std::string update = "UPDATE tool_items SET n = n + 1";
  EXPECT_EQ(refusal_of("query", arguments(id, update)),
            "read_only: query only runs reads; use execute for writes (the user approves them)");
  EXPECT_EQ(history_of(update),
            std::vector<std::string>{"personal mcp 0 NULL The query tool doesn't run writes NULL"});
  auto unchanged = answer_of("query", arguments(id, "SELECT sum(n) AS total FROM tool_items"));
  EXPECT_EQ(to_json_text(unchanged.at("results").at(0).at("rows")), "[[6]]");
}

// A raw query (lanx's) answers every row: its text item is the structured content's text byte
// for byte, and the numbers in both are the digits the server sent (a bigint past what a
// JavaScript number holds exactly as its digits in a text).
TEST_F(McpTools, ARawAnswersTextIsItsStructuredContentWithNumbersAsSent) {
  auto* server = postgres();
  CONN_SERVER_OR_SKIP(server);
  const std::string id = serve_dev_connection(*server);

  const std::string statement =
      "SELECT 632::float8 / 7 AS f, 1e21::float8 AS big, 1.5e-7::float8 AS small, "
      "123456789012345678901234567890.123456789::numeric AS n, 9223372036854775807::int8 AS top, "
      "(-9223372036854775807 - 1)::int8 AS bottom, E'a \"q\"\n\\\\ \u00e9' AS t, NULL AS z "
      "FROM generate_series(1, 3)";
  const std::string text =
      rpc_text("tools/call",
               R"({"name":"query","arguments":)" + arguments(id, statement, R"("raw":true)") + "}");
  const std::string_view body = text;
  const std::string_view opening = R"("isError":false,"structuredContent":)";
  const auto structured_at = body.find(opening);
  ASSERT_NE(structured_at, std::string_view::npos) << body;
  ASSERT_TRUE(body.ends_with("}}")) << body;
  const std::string_view structured =
      body.substr(structured_at + opening.size(), body.size() - 2 - structured_at - opening.size());
  const auto reply = json::parse(body);
  EXPECT_EQ(reply.at("result").at("content").at(0).at("text").as_string(), structured);

  const std::string row =
      R"([90.28571428571429,1e+21,1.5e-7,"123456789012345678901234567890.123456789",)"
      R"("9223372036854775807","-9223372036854775808","a \"q\"\n\\ é",null])";
  EXPECT_NE(structured.find(R"("rows":[)" + row + "," + row + "," + row + "]"),
            std::string_view::npos)
      << structured;
  const auto& object = reply.at("result").at("structuredContent");
  EXPECT_EQ(object.at("account"), "read");
  EXPECT_TRUE(object.at("summary").as_string().starts_with("3 rows · ")) << object;
}

// A raw answer of many rows goes out in chunks while PostgreSQL still sends them, its text and
// structured content the same; a statement that fails after its first rows went out ends the
// body as an error result, and the history row says so.
TEST_F(McpTools, ARawAnswerGoesOutWhileItsRowsAreRead) {
  auto* server = postgres();
  CONN_SERVER_OR_SKIP(server);
  const std::string id = serve_dev_connection(*server);
  struct Case {
    std::string statement;
    bool fails;
  };
  // Wide rows keep PostgreSQL's batches small, so that the failing row comes in a later one.
  const std::vector<Case> cases = {
      {"SELECT g, repeat('x', 200) AS pad FROM generate_series(1, 9000) g", false},
      {"SELECT g, repeat('x', 1000) AS pad, 1 / (6000 - g) AS boom "
       "FROM generate_series(1, 9000) g",
       true},
  };
  for (const auto& each : cases) {
    const auto answer = mcp::test::send(
        port,
        mcp::test::Sent{"POST",
                        "/mcp/personal",
                        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"query",)"
                        R"("arguments":)" +
                            arguments(id, each.statement, R"("raw":true,"limit":9000)") + "}}",
                        {{"Authorization", "Bearer " + token}}});
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_TRUE(answer.complete);
    EXPECT_GT(answer.chunks, 2u) << each.statement;
    const auto result = json::parse(answer.body).at("result");
    EXPECT_EQ(result.at("isError"), each.fails) << each.statement;
    const auto& structured = result.at("structuredContent");
    const auto history = history_of(each.statement);
    ASSERT_EQ(history.size(), 1u) << each.statement;
    if (each.fails) {
      EXPECT_NE(to_json_text(structured.at("error")).find("division by zero"), std::string::npos)
          << structured;
      EXPECT_TRUE(history.front().starts_with("personal mcp 0 NULL ")) << history.front();
      continue;
    }
    EXPECT_EQ(result.at("content").at(0).at("text").as_string(), to_json_text(structured));
    EXPECT_EQ(structured.at("results").at(0).at("rows").as_array().size(), 9000u);
    EXPECT_EQ(structured.at("results").at(0).at("rows").at(8999).at(0), 9000);
    EXPECT_EQ(history.front(), "personal mcp 1 9000 NULL NULL");
  }
}

// A client that hangs up while its query runs takes the statement with it: the server cancels it
// on PostgreSQL, and the connection and the MCP server go on serving other clients.
TEST_F(McpTools, AQueryWhoseClientLeavesIsCancelledOnTheServer) {
  auto* server = postgres();
  CONN_SERVER_OR_SKIP(server);
  new_env("dev", false);
  const std::string id = postgres_conn(*server);
  start_server();
  new_token();
  const std::string sleeper = "SELECT pg_sleep(90) AS left_behind";
  // A read runs through a cursor, so the server shows the fetch of its rows while it sleeps.
  auto running = [&] {
    auto answer = answer_of(
        "query",
        arguments(id, "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
                      "pid <> pg_backend_pid() AND (query LIKE '%left_behind%' OR query LIKE "
                      "'FETCH FORWARD % FROM lanternix_rows_%')"));
    const auto& rows = answer.at("results").at(0).at("rows");
    return rows.at(0).at(0).to_number<std::int64_t>();
  };
  auto eventually = [](auto done) {
    for (int tries = 0; tries < 300 && !done(); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  };
  {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    http::request<http::string_body> request{http::verb::post, "/mcp/personal", 11};
    request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    request.set(http::field::authorization, "Bearer " + token);
    request.set(http::field::accept, "application/json, text/event-stream");
    request.body() = fmt::format(
        R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"query","arguments":{}}}}})",
        arguments(id, sleeper));
    request.prepare_payload();
    http::write(stream, request);
    ASSERT_TRUE(eventually([&] { return running() == 1; }));
  } // the client hangs up
  EXPECT_TRUE(eventually([&] { return running() == 0; }));
  EXPECT_EQ(to_json_text(
                answer_of("query", arguments(id, "SELECT 2 + 2")).at("results").at(0).at("rows")),
            "[[4]]");
}

TEST_F(McpTools, ExecuteWithAReadOnlyTokenIsRefusedBeforeAnyApproval) {
  auto* server = postgres();
  CONN_SERVER_OR_SKIP(server);
  new_env("dev", false);
  const std::string id = postgres_conn(*server);
  start_server();
  new_token(R"("readOnly":true)");
  const std::string insert = "INSERT INTO nowhere VALUES (1)";
  EXPECT_EQ(refusal_of("execute", arguments(id, insert)),
            "read_only: You have read-only access in dev: writes aren't allowed (pg's share, your "
            "role or this app's authorization)");
  EXPECT_EQ(history_of(insert),
            std::vector<std::string>{"personal mcp 0 NULL Read-only access NULL"});
  for (const auto& name : sink->names()) {
    EXPECT_NE(name, "approval");
  }
  // Reads still run, and every environment is listed as read.
  EXPECT_TRUE(answer_of("query", arguments(id, "SELECT 1")).is_object());
  EXPECT_EQ(to_json_text(answer_of("list_environments", "{}").at("environments")),
            R"([{"id":")" + env_id +
                R"(","name":"dev","access":"read","protected":false,"aiPolicy":"full"}])");
}

TEST_F(McpTools, ArgumentsAreCheckedAgainstTheToolsSchema) {
  auto* server = postgres();
  CONN_SERVER_OR_SKIP(server);
  const std::string id = serve_dev_connection(*server);
  const std::string workspace_message =
      " isn't an argument: Lanternix tools work in the workspace this connection was authorized "
      "for (its address and token), never one named in a call";
  struct Case {
    std::string tool;
    std::string arguments;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"query", arguments(id, "SELECT 1", R"("workspaceId":"personal")"),
       "bad_request: `workspaceId`" + workspace_message},
      {"query", R"({"Team_ID":"x"})", "bad_request: `Team_ID`" + workspace_message},
      {"query", R"({"teams":"x"})", "bad_request: unknown argument `teams` for query"},
      {"list_environments", R"({"a":1,"b":2})",
       "bad_request: unknown argument `a` for list_environments"},
      {"query", "[]", "bad_request: tool arguments must be an object"},
      {"query", R"("1")", "bad_request: tool arguments must be an object"},
      {"query", R"({"connection":5,"statement":"SELECT 1"})",
       "bad_request: missing `connection` (see list_connections)"},
      {"query", R"({"connection":"nope","statement":"SELECT 1"})",
       "not_found: No connection named nope (see list_connections)"},
      {"query", R"({"connection":"dev/pg"})", "bad_request: missing statement"},
      {"list_connections", R"({"environment":"prod"})", "not_found: No environment named prod"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(refusal_of(each.tool, each.arguments), each.refusal) << each.arguments;
  }
  // A declared property passes whatever its type; an empty object passes for every tool.
  EXPECT_EQ(answer_of("query", arguments("dev/pg", "SELECT 1", R"("raw":"yes")"))
                .at("results")
                .at(0)
                .at("rowCount"),
            1);
  EXPECT_EQ(answer_of("list_environments", "{}").at("summary"), "1 environment");
  EXPECT_EQ(answer_of("list_connections", "{}").at("summary"), "1 connections");
  EXPECT_EQ(to_json_text(answer_of("audit_query", "{}")),
            R"({"records":[],"more":false,"summary":"0 records",)"
            R"("note":"Personal workspaces have no audit log"})");
  EXPECT_EQ(rpc("tools/call", R"({"name":"Query","arguments":{}})").at("error").at("message"),
            "Unknown tool: Query");
}

TEST_F(McpTools, AiPoliciesHideOffAndKeepSchemaToStructure) {
  auto* server = postgres();
  CONN_SERVER_OR_SKIP(server);
  new_env("closed", false, "off");
  const std::string hidden = postgres_conn(*server);
  new_env("shapes", false, "schema");
  const std::string shapes = postgres_conn(*server);
  start_server();
  new_token();

  auto listed = answer_of("list_connections", "{}").at("connections").as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("id"), json::value(shapes));
  EXPECT_EQ(listed[0].at("ref"), "shapes/pg");
  EXPECT_EQ(listed[0].at("engine"), "postgres");
  EXPECT_EQ(refusal_of("query", arguments(hidden, "SELECT 1")),
            "not_found: No connection named " + hidden + " (see list_connections)");
  EXPECT_EQ(refusal_of("describe", R"({"connection":)" + json_quoted(hidden) + "}"),
            "not_found: No connection named " + hidden + " (see list_connections)");

  auto described = answer_of("describe", R"({"connection":"shapes/pg"})");
  EXPECT_EQ(described.at("engine"), "postgres");
  EXPECT_TRUE(described.at("server").as_string().size() > 0);
  EXPECT_TRUE(described.at("summary").as_string().ends_with(" objects")) << described;
  const std::string read = "SELECT 42";
  EXPECT_EQ(refusal_of("query", arguments(shapes, read)),
            "forbidden: The AI policy of shapes is Schema only: AI tools (the Agent, MCP, lanx) "
            "can read structure, not data. To allow it, set its AI policy to Schema + data "
            "(sidebar → Environment actions → Edit environment · shapes)");
  EXPECT_EQ(history_of(read), std::vector<std::string>{
                                  "personal mcp 0 NULL The AI policy of shapes is Schema only: AI "
                                  "tools (the Agent, MCP, lanx) can read structure, not data "
                                  "NULL"});
}

TEST_F(McpTools, DescribeAnswersMariaDbStructureAndRedisKeyPatterns) {
  auto* maria = mariadb();
  auto* cache = redis();
  CONN_SERVER_OR_SKIP(maria);
  CONN_SERVER_OR_SKIP(cache);
  const std::string sql = save_mariadb(*maria);
  run_sql(sql, "mysql",
          "CREATE DATABASE IF NOT EXISTS tool_db; DROP TABLE IF EXISTS tool_db.people; "
          "CREATE TABLE tool_db.people (id INT PRIMARY KEY, name TEXT)");
  const std::string keys = save_conn(R"("name":"cache","kind":"redis","host":"127.0.0.1",)"
                                     R"("tls":"disable","port":)" +
                                         std::to_string(cache->port()),
                                     "");
  run_sql(keys, "0", "FLUSHDB\nSET user:1 a\nSET user:2 b\nSET config c");
  start_server();
  new_token();

  auto table =
      answer_of("describe", R"({"connection":"maria","database":"tool_db","object":"people"})");
  EXPECT_EQ(table.at("summary"), "2 columns · 1 index") << table;
  EXPECT_EQ(table.at("engine"), "mysql");
  auto maria_rows =
      answer_of("query", arguments("maria", "SELECT name FROM people", R"("database":"tool_db")"));
  EXPECT_EQ(maria_rows.at("results").at(0).at("rowCount"), 0);

  auto patterns = answer_of("describe", R"({"connection":"cache"})");
  EXPECT_EQ(to_json_text(patterns), R"({"engine":"redis","keyPatterns":[)"
                                    R"({"pattern":"user:*","sampled":2,"types":["string"]},)"
                                    R"({"pattern":"config","sampled":1,"types":["string"]}],)"
                                    R"("sampledKeys":3,"summary":"3 keys sampled"})");
}

} // namespace
} // namespace lanternix::core::test
