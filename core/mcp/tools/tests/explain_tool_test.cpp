// The explain tool for an outside client with a read-only token, over the core's own MCP server:
// on MariaDB no plan leaves anything behind (a function writing a table outside transactions, a
// sequence's next value), on PostgreSQL EXPLAIN ANALYZE of a write stays refused, and explain
// follows the AI policy and leaves a history row as query does.
#include "core/mcp/tools/tests/tools_fixture.hpp"

namespace lanternix::core::test {
namespace {

namespace json = boost::json;

constexpr std::string_view maria_refusal =
    "MariaDB would have to write to plan this statement (a write, or a function or sequence it "
    "calls), and explain plans only on a read-only session: nothing was planned or changed";

struct ExplainTool : SqlToolsFixture {
  void SetUp() override {
    pg = postgres();
    maria = mariadb();
    CONN_SERVER_OR_SKIP(pg);
    CONN_SERVER_OR_SKIP(maria);
    serve_sql_servers("dev", false);
  }

  std::string explained(const std::string& conn, const std::string& statement,
                        const std::string& database = "") {
    const auto result =
        tool("explain",
             R"({"connection":)" + json_quoted(conn) + R"(,"statement":)" + json_quoted(statement) +
                 (database.empty() ? "" : R"(,"database":)" + json_quoted(database)) + "}");
    if (result.at("isError") == true) {
      const auto& error = result.at("structuredContent").at("error");
      return std::string(error.at("code").as_string()) + ": " +
             std::string(error.at("message").as_string());
    }
    return std::string(result.at("structuredContent").at("summary").as_string());
  }
};

TEST_F(ExplainTool, PlanningOnMariaDbChangesNothing) {
  run_sql(maria_conn, "mysql",
          "DROP DATABASE IF EXISTS xt; CREATE DATABASE xt; "
          "CREATE TABLE xt.side (n INT) ENGINE=MyISAM; "
          "CREATE TABLE xt.rows_here (n INT) ENGINE=InnoDB; "
          "INSERT INTO xt.rows_here VALUES (1), (2), (3); CREATE SEQUENCE xt.seq");
  run_sql(maria_conn, "xt",
          "DELIMITER //\nCREATE FUNCTION xt.bump() RETURNS INT MODIFIES SQL DATA "
          "BEGIN INSERT INTO xt.side VALUES (1); RETURN 1; END//");
  auto scalar = [&](const std::string& text) { return this->scalar(maria_conn, "xt", text); };
  const std::string sequence = scalar("SELECT next_not_cached_value FROM xt.seq");
  // Each calls a function or takes a sequence's value, which is judged before anything is sent.
  const std::vector<std::pair<std::string, std::string>> statements = {
      {"SELECT * FROM (SELECT xt.bump() AS b) AS d", "xt.bump"},
      {"SELECT * FROM (SELECT NEXTVAL(xt.seq) AS v) AS d", "nextval"},
      {"SELECT * FROM (SELECT NEXT VALUE FOR xt.seq AS v) AS d", "nextval"},
      {"UPDATE xt.rows_here SET n = n + 1 WHERE n IN (SELECT b FROM (SELECT xt.bump() AS b) AS "
       "d)",
       "xt.bump"},
      {"DELETE FROM xt.rows_here WHERE n IN (SELECT v FROM (SELECT NEXTVAL(xt.seq) AS v) AS d)",
       "nextval"},
  };
  for (const auto& [statement, calls] : statements) {
    const std::string answer = explained("dev/maria", statement, "xt");
    EXPECT_EQ(answer, "read_only: explain sends nothing for a statement that calls " + calls +
                          "(): only what calls nothing outside the read-only list is planned")
        << statement;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM xt.side"), "0") << statement;
    EXPECT_EQ(scalar("SELECT next_not_cached_value FROM xt.seq"), sequence) << statement;
    EXPECT_EQ(scalar("SELECT SUM(n) FROM xt.rows_here"), R"("6")") << statement;
  }
  EXPECT_EQ(explained("dev/maria", "UPDATE xt.rows_here SET n = n + 1"),
            "read_only: " + std::string(maria_refusal));
  EXPECT_EQ(explained("dev/maria", "SELECT n FROM xt.rows_here WHERE n = 2"), "Plan");
}

TEST_F(ExplainTool, FollowsTheAiPolicyAndLeavesHistoryAsQueryDoes) {
  run_sql(pg_conn, "postgres",
          "DROP TABLE IF EXISTS xt_rows; CREATE TABLE xt_rows AS SELECT g AS n FROM "
          "generate_series(1, 3) g");
  const std::string select = "SELECT n FROM xt_rows WHERE n = 2";
  EXPECT_EQ(explained("dev/pg", select), "Plan");
  EXPECT_EQ(explained("dev/pg", "EXPLAIN ANALYZE DELETE FROM xt_rows"),
            "read_only: EXPLAIN ANALYZE of a write is not run by explain");
  EXPECT_EQ(scalar(pg_conn, "postgres", "SELECT count(*) FROM xt_rows"), "3");
  // The row count is the plan's: a scan and its filter.
  EXPECT_EQ(history_of(select), std::vector<std::string>{"personal mcp 1 2 NULL NULL"});

  // Schema only: no plan, and so no value through a plan or its errors.
  new_env("structure", false, "schema");
  postgres_conn(*pg);
  const std::string refused = "forbidden: The AI policy of structure is Schema only: AI tools "
                              "(the Agent, MCP, lanx) can read structure, not data";
  EXPECT_EQ(explained("structure/pg", select), refused);
  EXPECT_EQ(explained("structure/pg", "SELECT 1/0"), refused);
  EXPECT_EQ(history_of("SELECT 1/0"),
            std::vector<std::string>{
                "personal mcp 0 NULL The AI policy of structure is Schema only: AI tools (the "
                "Agent, MCP, lanx) can read structure, not data NULL"});
}

} // namespace
} // namespace lanternix::core::test
