// The agent's own tools on the shared PostgreSQL and MariaDB servers, called the way both runners
// call them (the tab's session token, the tool name and the model's input): proposals with their
// write estimates, widgets from inline data and from statements, and what the agent may not call.
#include "core/agent/tests/agent_fixture.hpp"
#include "core/mcp/tools/catalogue.hpp"
#include "core/mcp/tools/tool_call.hpp"
#include "mcp/tests/http_client.hpp"

namespace lanternix::core::test {
namespace {

namespace json = boost::json;

// One engine's connection in "dev", and what differs in its SQL.
struct Engine {
  std::string kind;                  // the engine word a proposal carries
  std::string conn;                  // its id
  std::string name;                  // its name, as refusals show it
  std::string twelve;                // a table of the numbers 1 to 12
  std::string series;                // 2,500 rows of g and twice
  std::function<std::string()> save; // one more connection to the server, in the current env
};

// Runs each check on both engines, so both servers are required. The tables live on shared servers
// and outlast a test, which is why they are dropped and built anew each time.
struct AgentTools : AgentFixture {
  void SetUp() override {
    server = postgres();
    maria = mariadb();
    CONN_SERVER_OR_SKIP(server);
    CONN_SERVER_OR_SKIP(maria);
    set_language_english(true);
    // Comes before the connections are saved, because a connection joins the environment that is
    // current at that moment.
    new_env("dev", false);
    conn = postgres_conn(*server);
    run_sql(conn, "postgres",
            "DROP TABLE IF EXISTS agent_twelve; CREATE TABLE agent_twelve AS SELECT g AS n FROM "
            "generate_series(1, 12) g");
    const std::string maria_conn = save_mariadb(*maria);
    // The database is needed for the series too: MariaDB's sequence tables, such as seq_1_to_2500,
    // are named through a database but never created.
    run_sql(maria_conn, "mysql",
            "CREATE DATABASE IF NOT EXISTS agent_db; DROP TABLE IF EXISTS agent_db.agent_twelve; "
            "CREATE TABLE agent_db.agent_twelve (n INT); INSERT INTO agent_db.agent_twelve VALUES "
            "(1), (2), (3), (4), (5), (6), (7), (8), (9), (10), (11), (12)");
    // `save` is a function and not a ready connection, so that a test can switch the environment
    // first and then get a connection in the new one.
    engines = {
        {"postgres", conn, "pg", "agent_twelve",
         "SELECT g, g * 2 AS twice FROM generate_series(1, 2500) g",
         [this] { return postgres_conn(*server); }},
        {"mysql", maria_conn, "maria", "agent_db.agent_twelve",
         "SELECT seq AS g, seq * 2 AS twice FROM agent_db.seq_1_to_2500",
         [this] { return save_mariadb(*maria); }},
    };
  }

  // The parts of the tab's live transcript.
  json::array live_parts(const std::string& tab) {
    // Returns a copy made under the lock, so a test can go on reading it while later calls add
    // parts. A tab that agent_session has not prepared makes `at` throw.
    std::lock_guard lock(core->agent.live_mutex);
    return core->agent.live.at(tab).parts;
  }

  lanternix::testing::PostgresServer* server = nullptr;
  lanternix::testing::MariaDbServer* maria = nullptr;
  std::string conn;
  std::vector<Engine> engines;
};

TEST_F(AgentTools, AProposalEstimatesAWriteOnlyWhereDataMayBeRead) {
  for (const auto& engine : engines) {
    SCOPED_TRACE(engine.kind);
    const std::string update = "UPDATE " + engine.twelve + " SET n = n + 1";
    // Each engine gets its own tab, so its transcript and events start empty and can be counted.
    const std::string tab = "tab-p-" + engine.kind;
    const std::string token = agent_session(tab, engine.conn);
    // The spaces around the statement must be gone from the card, and the argument "connection"
    // must not move the proposal: the card checked below carries the session's own connection.
    const auto answer = json::parse(agent_tool(
        token, "propose_query",
        R"({"statement":"  )" + update + R"(  ","explanation":"bump them","connection":"other"})"));
    // Compared as parsed values, so the order of the keys does not matter. The 12 is the table's
    // row count, as the UPDATE has no WHERE.
    EXPECT_EQ(answer,
              json::parse(R"({"ok":true,"summary":"Write · ~12 rows","message":"The )"
                          R"(statement is now in a proposal card; the user decides whether )"
                          R"(to run it.","estimate":12,"write":true})"));
    const auto parts = live_parts(tab);
    ASSERT_EQ(parts.size(), 1u);
    const auto& part = parts[0].as_object();
    EXPECT_EQ(part.at("type"), "proposal");
    EXPECT_EQ(part.at("statement"), update.c_str());
    EXPECT_EQ(part.at("estimate"), 12);
    EXPECT_EQ(part.at("connId"), engine.conn.c_str());
    EXPECT_EQ(part.at("kind"), engine.kind.c_str());
    const auto events = agent_events(tab);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("type"), "proposal");
    EXPECT_EQ(events[0].at("messageId"), ("msg-" + tab).c_str());
    // The event carries the very part the transcript keeps, so a window that follows the events
    // shows the same card as one that loads the transcript.
    EXPECT_EQ(events[0].at("part"), parts[0]);
    // Nothing ran: the twelve rows are as they were.
    EXPECT_TRUE(history_of(update).empty());

    // A read is proposed without an estimate.
    EXPECT_EQ(json::parse(agent_tool(token, "propose_query",
                                     R"({"statement":"SELECT 1","explanation":"check"})"))
                  .at("summary"),
              "Added as a proposal");
  }

  // Where the agent may only read structure the model learns no count, the card still has it.
  new_env("shape", false, "schema");
  // `engine.save()` runs after the switch to "shape", so these connections are under its "schema"
  // access, while `engine.conn` stays in "dev".
  for (const auto& engine : engines) {
    SCOPED_TRACE(engine.kind);
    const std::string update = "UPDATE " + engine.twelve + " SET n = n + 1";
    const std::string tab = "tab-s-" + engine.kind;
    const std::string schema_token = agent_session(tab, engine.save());
    const auto shaped = json::parse(agent_tool(
        schema_token, "propose_query", R"({"statement":")" + update + R"(","explanation":"x"})"));
    // The count would tell the model something about the data, so it gets null and "~? rows"; the
    // user's card keeps the 12.
    EXPECT_TRUE(shaped.at("estimate").is_null());
    EXPECT_EQ(shaped.at("summary"), "Write · ~? rows");
    EXPECT_EQ(live_parts(tab)[0].at("estimate"), 12);
  }
}

TEST_F(AgentTools, WidgetsCheckTheirDataAndCutLongResults) {
  const std::string token = agent_session("tab-w", conn);
  // Each loose input has a settled form: "pie" becomes "donut", the title loses its spaces, "K"
  // finds the column "k", and with no `y` given the remaining column "v" is taken.
  const auto pie = json::parse(agent_tool(
      token, "visualize",
      R"({"type":"pie","title":" Share ","x":"K","data":{"columns":["k","v"],"rows":[["a",1],["b","2"]]}})"));
  EXPECT_EQ(pie.at("summary"), "donut · 2 rows");
  const auto drawn = live_parts("tab-w");
  const auto& widget = drawn[0].at("widget");
  EXPECT_EQ(widget.at("type"), "donut");
  EXPECT_EQ(widget.at("title"), "Share");
  EXPECT_EQ(widget.at("x"), "k");
  EXPECT_EQ(widget.at("y"), json::parse(R"(["v"])"));
  // Inline data has no statement behind it, so the part names no source.
  EXPECT_TRUE(drawn[0].at("source").is_null());

  std::string rows;
  // Builds "[0],[1]" up to "[500]": 501 rows, one more than inline data may have.
  for (int i = 0; i < 501; ++i) {
    rows += (i > 0 ? ",[" : "[") + std::to_string(i) + "]";
  }
  struct Refusal {
    std::string input;
    std::string answer;
  };
  // Type names are matched by exact case, so "Bar" is refused. A title of spaces counts as
  // missing, and a `y` given as a plain text counts as no `y` for the kpi. Refusals about columns
  // list the existing ones, so that the model can correct its call.
  const std::vector<Refusal> refusals = {
      {R"({"type":"table","title":"t","data":{"columns":["n"],"rows":[)" + rows + "]}}",
       "bad_request: `data` takes at most 500 rows — use a statement for more"},
      {R"({"type":"Bar","title":"t","data":{"columns":["n"],"rows":[]}})",
       "bad_request: `type` must be one of kpi, line, area, bar, hbar, share, progress, donut, "
       "funnel, waterfall, scatter, table, combo"},
      {R"({"type":"bar","title":" ","data":{"columns":["n"],"rows":[]}})",
       "bad_request: missing `title`"},
      {R"({"type":"bar","title":"t","data":{"columns":["n"],"rows":[]}})",
       "bad_request: `bar` needs `x`; columns: n"},
      {R"({"type":"kpi","title":"t","y":"n","data":{"columns":["n"],"rows":[[1]]}})",
       "bad_request: `kpi` needs `y`; columns: n"},
      {R"({"type":"line","title":"t","x":"day","data":{"columns":["n"],"rows":[]}})",
       "bad_request: no column `day` in the result; columns: n"},
      {R"({"type":"table","title":"t","data":{"columns":["a","b"],"rows":[[1]]}})",
       "bad_request: every row in `data.rows` needs one value per column"},
  };
  for (const auto& each : refusals) {
    EXPECT_EQ(agent_tool(token, "visualize", each.input), each.answer) << each.input;
  }
  // Still only the donut: a refused widget leaves nothing in the transcript.
  EXPECT_EQ(live_parts("tab-w").size(), 1u);

  // Statements run on each engine as reads, cut to 2,000 rows for the widget.
  for (const auto& engine : engines) {
    SCOPED_TRACE(engine.kind);
    const std::string tab = "tab-w-" + engine.kind;
    const std::string engine_token = agent_session(tab, engine.conn);
    // The statement of a widget is held to reading, so a DELETE is refused before it can touch the
    // table of twelve.
    EXPECT_EQ(agent_tool(engine_token, "visualize",
                         R"({"type":"table","title":"t","statement":"DELETE FROM )" +
                             engine.twelve + R"("})"),
              "read_only: You have read-only access in dev: writes aren't allowed (" + engine.name +
                  "'s share or your role)");
    const auto long_one = json::parse(agent_tool(
        engine_token, "visualize",
        R"({"type":"line","title":"t","x":"g","statement":)" + json_quoted(engine.series) + "}"));
    // Three sizes for one result: the model is told the full count of 2,500 and sees five rows as
    // a preview, while the card holds the first 2,000 and is marked as cut.
    EXPECT_EQ(long_one.at("rows"), 2500);
    EXPECT_EQ(long_one.at("truncated"), true);
    EXPECT_EQ(long_one.at("preview").as_array().size(), 5u);
    const auto drawn_long = live_parts(tab);
    // One part only, as the refused DELETE above added none.
    ASSERT_EQ(drawn_long.size(), 1u);
    const auto& part = drawn_long[0].as_object();
    EXPECT_EQ(part.at("data").at("rows").as_array().size(), 2000u);
    EXPECT_EQ(part.at("data").at("truncated"), true);
    // No `y` was given: with "g" used as `x`, "twice" is the column left.
    EXPECT_EQ(part.at("widget").at("y"), json::parse(R"(["twice"])"));
    EXPECT_EQ(part.at("source").at("connId"), engine.conn.c_str());
  }
}

// Without a "database" argument the statement tools work in the database the user chose in the
// agent's tab, not the connection's own; an argument still wins.
TEST_F(AgentTools, QueryAndExplainUseTheTabsDatabase) {
  run_sql(conn, "postgres", "DROP DATABASE IF EXISTS agent_tab_db");
  // Sent apart from the DROP: PostgreSQL runs neither statement inside a transaction, and
  // statements sent together would share one.
  run_sql(conn, "postgres", "CREATE DATABASE agent_tab_db");
  run_sql(conn, "agent_tab_db", "CREATE TABLE only_here AS SELECT 7 AS n");
  run_sql(
      engines[1].conn, "mysql",
      "DROP DATABASE IF EXISTS agent_tab_db; CREATE DATABASE agent_tab_db; "
      "CREATE TABLE agent_tab_db.only_here (n INT); INSERT INTO agent_tab_db.only_here VALUES (7)");
  for (const auto& engine : engines) {
    SCOPED_TRACE(engine.kind);
    const std::string tab = "tab-db-" + engine.kind;
    const std::string token = agent_session(tab, engine.conn);
    {
      // Stands in for the user's choice in the tab; the map is shared with the running core, hence
      // its lock.
      std::lock_guard lock(core->agent.db_mutex);
      core->agent.tab_databases[tab] = "agent_tab_db";
    }
    const std::string select = R"("statement":"SELECT n FROM only_here")";
    const auto read = agent_tool(token, "query", "{" + select + "}");
    // An answer is a JSON object and starts with a brace, a failure reads "code: message".
    // Checking this first puts the failure's text in the report instead of a parse error.
    ASSERT_TRUE(read.starts_with("{")) << read;
    EXPECT_EQ(base::to_json_text(json::parse(read).at("results").at(0).at("rows")), "[[7]]");
    const auto plan = agent_tool(token, "explain", "{" + select + "}");
    ASSERT_TRUE(plan.starts_with("{")) << plan;
    EXPECT_EQ(json::parse(plan).at("summary"), "Plan");
    // A database every such server has, and one without the table only_here. The calls below fail
    // only if the argument really replaces the tab's database, where the same statement has just
    // worked.
    const std::string elsewhere = engine.kind == "postgres" ? "postgres" : "mysql";
    for (const std::string tool : {"query", "explain"}) {
      const auto refused =
          agent_tool(token, tool, R"({"database":")" + elsewhere + R"(",)" + select + "}");
      EXPECT_FALSE(refused.starts_with("{")) << tool << " " << refused;
    }
  }
}

TEST_F(AgentTools, TheAgentCallsOnlyWhatItIsOfferedAndNeverWrites) {
  for (const auto& engine : engines) {
    SCOPED_TRACE(engine.kind);
    const std::string engine_token = agent_session("tab-x-" + engine.kind, engine.conn);
    const std::string update = "UPDATE " + engine.twelve + " SET n = 0";
    // `execute` is known but closed to the agent, so the answer is "forbidden", not "unknown
    // tool".
    EXPECT_EQ(agent_tool(engine_token, "execute", R"({"statement":")" + update + R"("})"),
              "forbidden: execute is only available through MCP");
    const std::string refused =
        agent_tool(engine_token, "query", R"({"statement":")" + update + R"("})");
    EXPECT_TRUE(refused.starts_with("read_only: ")) << refused;
    // The refusal names the tool to use instead, so the model can turn the write into a proposal.
    EXPECT_NE(refused.find("propose_query"), std::string::npos) << refused;
    // Refused writes are recorded too: after the two calls the statement has two rows, both with
    // the agent as their source.
    const auto rows = history_of(update);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].starts_with("personal agent 0 NULL The Agent can't write directly"))
        << rows[0];
    EXPECT_TRUE(rows[1].starts_with("personal agent 0")) << rows[1];
  }
  const std::string token = agent_session("tab-x", conn);

  // Outside callers never get the agent's tools.
  RunOrigin outside;
  outside.workspace = "personal";
  outside.source = RunSource::mcp;
  auto answer = boost::asio::co_spawn(pool,
                                      call_tool_checked(core, outside, "propose_query",
                                                        json::parse(R"({"statement":"x"})"), false),
                                      boost::asio::use_future)
                    .get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "unknown tool propose_query");

  // The shell has no sandbox here: its calls are checked against its definition, then refused
  // without anything being started or recorded.
  struct ShellCall {
    bool agent;
    bool english;
    std::string input;
    std::string answer;
  };
  // Arguments are checked before anything else: with `cwd` even the outside caller hears about the
  // argument, and without it that the tool is unknown. `description` and `timeout` belong to the
  // definition, so the second case gets past that check.
  const std::vector<ShellCall> shell_calls = {
      {true, true, R"({"command":"ls"})",
       "bad_request: The Agent's sandboxed shell isn't available on this system"},
      {true, false, R"({"command":"ls","description":"列出文件","timeout":5})",
       "bad_request: 这个系统上没有 Agent 的沙盒命令行"},
      {true, true, R"({"command":"ls","cwd":"/"})", "bad_request: unknown argument `cwd` for bash"},
      {false, true, R"({"command":"ls"})", "not_found: unknown tool bash"},
      {false, true, R"({"command":"ls","cwd":"/"})",
       "bad_request: unknown argument `cwd` for bash"},
  };
  for (const auto& each : shell_calls) {
    set_language_english(each.english);
    if (each.agent) {
      EXPECT_EQ(agent_tool(token, "bash", each.input), each.answer) << each.input;
      continue;
    }
    auto shell_refusal =
        boost::asio::co_spawn(
            pool, call_tool_checked(core, outside, "bash", json::parse(each.input), false),
            boost::asio::use_future)
            .get();
    ASSERT_FALSE(shell_refusal) << each.input;
    EXPECT_EQ(shell_refusal.error().code + ": " + shell_refusal.error().message, each.answer)
        << each.input;
  }
  // The cases switch the language, so it is put back whatever the last one chose.
  set_language_english(true);
  EXPECT_TRUE(history_of("ls").empty());
  const auto shell = shell_tool_def();
  EXPECT_EQ(shell.name, "bash");
  std::vector<std::string> shell_keys;
  for (const auto& [key, value] : shell.input_schema.as_object()) {
    shell_keys.emplace_back(key);
  }
  // A JSON object here keeps the order of insertion, so this compares the order of the schema's
  // keys as well as their names.
  EXPECT_EQ(shell_keys,
            (std::vector<std::string>{"type", "properties", "required", "additionalProperties"}));
  EXPECT_EQ(shell.input_schema.at("properties").at("timeout"),
            json::parse(R"({"type":"integer","description":"Seconds before it is stopped )"
                        R"((default 120, max 600)."})"));
  // The shell is in neither list, the agent's or the outside one; its definition above came from
  // shell_tool_def.
  for (bool for_agent : {true, false}) {
    for (const auto& tool : tool_catalogue(for_agent)) {
      EXPECT_NE(tool.name, "bash");
    }
  }

  // Over the agent's own MCP server, execute is not even offered.
  start_agent_server();
  std::string url;
  {
    // The server's start writes the address under this lock; start_agent_server has waited until
    // it is there, so it can be read without a check.
    std::lock_guard lock(core->mcp.mutex);
    url = *core->mcp.agent_url;
  }
  // std::stoi stops at the first character that is no digit, so a path after the port does no
  // harm: "5000/mcp" gives 5000.
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  auto reply = mcp::test::send(
      port, mcp::test::Sent{"POST",
                            "/mcp",
                            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)"
                            R"("execute","arguments":{"statement":"SELECT 1"}}})",
                            {{"Authorization", "Bearer " + token}}});
  // The token is valid and the statement only reads, so it is the tool's name alone that is turned
  // down. The direct call above said "forbidden"; here the name is simply unknown.
  EXPECT_NE(reply.body.find("Unknown tool: execute"), std::string::npos) << reply.body;
}

} // namespace
} // namespace lanternix::core::test
