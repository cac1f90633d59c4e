/*
 * Checks that explaining a statement, and estimating how many rows a write would touch, leave the
 * data as it was. The first tests call the classifying and parsing helpers directly and need no
 * server. The two fixtures send statements through explain_statement and preview_write to a live
 * PostgreSQL or MariaDB, after SetUp has seeded xp_rows with ids 1 to 50. The tests then read the
 * tables back over the fixture's own client, so a statement that slipped through shows up as a
 * changed count.
 */
#include "engines/explain.hpp"
#include "engines/literal.hpp"
#include "engines/preview.hpp"
#include "engines/sql/mysql_run.hpp"
#include "engines/sql/postgres_run.hpp"
#include "engines/sql/sql_explain.hpp"
#include "engines/sql/sql_preview.hpp"
#include "engines/sql/tests/sql_servers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Estimate = EngineResult<std::optional<std::uint64_t>>;

// Compared for equality with the returned error, so a change of wording in the engines has to be
// made here too.
constexpr std::string_view analyze_refusal = "EXPLAIN ANALYZE of a write is not run by explain";
constexpr std::string_view mysql_plan_refusal =
    "MariaDB would have to write to plan this statement (a write, or a function or sequence it "
    "calls), and explain plans only on a read-only session: nothing was planned or changed";

// An estimate is either a query to run or a row count already known from the text, such as 3 for
// an INSERT with three VALUES rows. Reads and schema changes yield no entry.
TEST(PreviewEstimates, OnlyWritesWithAnEstimateThatOnlyReads) {
  struct Case {
    bool is_postgres;
    std::string text;
    // One entry for each write that can be estimated, in statement order. The LIMIT of a DELETE
    // travels beside the query as a number, because a LIMIT inside a SELECT COUNT(*) would cap the
    // single result row and not the rows counted.
    std::vector<WriteEstimate> expected;
  };
  const std::vector<Case> cases = {
      {true, "SELECT 1; SELECT * FROM t", {}},
      {true, "CREATE TABLE n (a int); DROP VIEW v", {}},
      {true,
       "DELETE FROM t WHERE id < 10; INSERT INTO t VALUES (1), (2), (3)",
       {CountQuery{"SELECT COUNT(*) FROM t WHERE id < 10", {}}, KnownRowCount{3}}},
      {false, "DELETE FROM t LIMIT 10", {CountQuery{"SELECT COUNT(*) FROM t", 10}}},
      // The count query would carry the statement's side effect along.
      {true, "DELETE FROM t WHERE id = nextval('s')", {}},
      {false, "UPDATE t SET a = 1 WHERE GET_LOCK('k', 10) = 1", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preview_estimates(c.text, sql_dialect(c.is_postgres)), c.expected) << c.text;
  }
}

// A cell becomes a document only if it is a string that parses as JSON; otherwise the result keeps
// the docs it came with.
TEST(PlanDocuments, ParsedFromJsonTextCellsOnly) {
  StatementResult plan;
  plan.rows = {Row{boost::json::value("[{\"Plan\": {\"Node Type\": \"Result\"}}]")}};
  const auto parsed = with_plan_documents(plan);
  ASSERT_TRUE(parsed.docs);
  ASSERT_EQ(parsed.docs->size(), 1u);
  // PostgreSQL wraps its JSON plan in an array with one element per statement, hence the at(0)
  // before the plan itself.
  EXPECT_EQ(parsed.docs->front().at(0).at("Plan").at("Node Type"), "Result");
  EXPECT_EQ(parsed.rows, plan.rows);

  StatementResult unreadable;
  // The marker value 7 tells docs that were left alone apart from docs that were cleared or
  // replaced by an empty list.
  unreadable.docs = std::vector<boost::json::value>{boost::json::value(7)};
  // Three shapes without a plan: text that is not JSON, a cell that is a number, and a row without
  // cells, where reading the first cell unchecked would be undefined.
  unreadable.rows = {Row{boost::json::value("not json")}, Row{boost::json::value(12)}, Row{}};
  EXPECT_EQ(with_plan_documents(unreadable).docs, unreadable.docs);
}

// The client is taken by value, so a fixture that passes its own keeps it for direct queries while
// the engine holds a separate object.
template <typename Client> std::shared_ptr<const Engine> engine_of(Client client, EngineKind kind) {
  return std::make_shared<const Engine>(Engine{.client = std::move(client), .kind = kind});
}

// The refusal depends on the engine kind alone, so a default-constructed client with no server
// behind it is enough.
TEST(ExplainDispatch, RedisHasNoPlans) {
  boost::asio::io_context io;
  auto refused =
      test::run_on(io, explain_statement(engine_of(RedisClient(), EngineKind::Redis), "", "GET k"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), unsupported_error("explain is not available for redis"));
}

class PgExplainPreview : public ::testing::Test {
protected:
  // Without a server client_ and engine_ stay empty, and the helpers below dereference client_.
  // Each test therefore has to start with SQL_SERVER_OR_SKIP.
  void SetUp() override {
    server_ = test::postgres();
    if (server_ == nullptr) {
      return;
    }
    client_.emplace(test::pg_client(*server_));
    engine_ = engine_of(*client_, EngineKind::Postgres);
    // Dropping first gives every test the same 50 rows, whatever an earlier one left. xp_bump
    // leaves a row in xp_log whenever it really runs, and its result of 100 lies above all ids.
    ASSERT_TRUE(run("DROP TABLE IF EXISTS xp_rows; DROP TABLE IF EXISTS xp_log; "
                    "CREATE TABLE xp_rows (id int PRIMARY KEY, v int); "
                    "INSERT INTO xp_rows SELECT g, 0 FROM generate_series(1, 50) g; "
                    "CREATE TABLE xp_log (x int); "
                    "CREATE OR REPLACE FUNCTION xp_bump() RETURNS int LANGUAGE sql VOLATILE AS "
                    "'INSERT INTO xp_log VALUES (1); SELECT 100'"));
  }
  void TearDown() override {
    engine_.reset();
    client_.reset();
  }

  EngineResult<std::vector<StatementResult>> run(std::string text) {
    return test::run_on(io_, pg_run(*client_, "", std::move(text), {}, {}));
  }
  // A failed query gives a JSON null, which equals no expected number, so the calling check fails
  // instead of reading a missing result.
  boost::json::value count(std::string table) {
    auto results = run("SELECT count(*) FROM " + table);
    return results ? results->back().rows.front().front() : boost::json::value(nullptr);
  }
  EngineResult<StatementResult> explain(std::string text) {
    return test::run_on(io_, explain_statement(engine_, "", std::move(text)));
  }
  Estimate preview(std::string text) {
    return test::run_on(io_, preview_write(engine_, "", std::move(text)));
  }

  // Declared first and so destroyed last, after the client and engine whose coroutines were run on
  // it.
  boost::asio::io_context io_;
  testing::PostgresServer* server_ = nullptr;
  std::optional<PgClient> client_;
  std::shared_ptr<const Engine> engine_;
};

// Only the first statement is planned; what follows it is dropped, not executed. An EXPLAIN the
// user typed is replaced by the JSON form, so both spellings give the same documents.
TEST_F(PgExplainPreview, ExplainAnswersTheFirstStatementsPlanAsJson) {
  SQL_SERVER_OR_SKIP(server_);
  auto plain = explain("SELECT * FROM xp_rows WHERE id = 3; DELETE FROM xp_rows");
  ASSERT_TRUE(plain) << engine_error_text(plain.error());
  EXPECT_EQ(plain->statement, "EXPLAIN (FORMAT JSON) SELECT * FROM xp_rows WHERE id = 3");
  ASSERT_EQ(plain->rows.size(), 1u);
  ASSERT_TRUE(plain->docs);
  ASSERT_EQ(plain->docs->size(), 1u);
  EXPECT_TRUE(plain->docs->front().at(0).at("Plan").is_object());

  auto typed = explain("explain\nSELECT * FROM xp_rows WHERE id = 3");
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->docs, plain->docs);

  // A plain EXPLAIN plans a write without executing it.
  auto write = explain("DELETE FROM xp_rows");
  ASSERT_TRUE(write) << engine_error_text(write.error());
  EXPECT_EQ(write->docs->front().at(0).at("Plan").at("Node Type"), "ModifyTable");
  // Covers both deletes above: the one trailing the SELECT and the one that was explained.
  EXPECT_EQ(count("xp_rows"), 50);
}

// ANALYZE executes what it explains, so it is refused by keyword, in either spelling and with or
// without parentheses, even in front of a harmless SELECT.
TEST_F(PgExplainPreview, ExplainRefusesAnalyzeOfAWriteBeforeAnythingIsSent) {
  SQL_SERVER_OR_SKIP(server_);
  for (const std::string text :
       {"EXPLAIN ANALYZE DELETE FROM xp_rows", "explain analyse delete from xp_rows",
        "EXPLAIN (ANALYZE) DELETE FROM xp_rows", "EXPLAIN ANALYZE SELECT 1"}) {
    auto refused = explain(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error(), read_only_error(std::string(analyze_refusal))) << text;
    // substr(8) cuts off "EXPLAIN ", seven letters and a space, so the log is searched for the
    // rest of the statement and a rewritten prefix could not hide it.
    EXPECT_THAT(server_->log(), Not(HasSubstr(text.substr(8)))) << text;
  }
  EXPECT_EQ(count("xp_rows"), 50);

  // A comment and a bare semicolon hold no statement, which is a parse error and not a read-only
  // refusal.
  auto empty = explain("  -- nothing\n;");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), parse_error("empty statement"));
}

TEST_F(PgExplainPreview, PreviewCountsWithoutWriting) {
  SQL_SERVER_OR_SKIP(server_);
  // Ids start at 1, so id < 10 matches 1 to 9.
  EXPECT_EQ(preview("DELETE FROM xp_rows WHERE id < 10"), Estimate(9));
  // The estimates add up: 9 deleted, 5 updated (46 to 50) and 2 inserted make 16.
  EXPECT_EQ(preview("DELETE FROM xp_rows WHERE id < 10; UPDATE xp_rows SET v = 1 WHERE id > 45; "
                    "INSERT INTO xp_rows VALUES (51, 0), (52, 0)"),
            Estimate(16));
  // A write without an estimate next to one of 0 gives 0; no estimable write gives none.
  EXPECT_EQ(preview("CREATE TABLE xp_other (a int); DELETE FROM xp_rows WHERE id < 0"),
            Estimate(0));
  EXPECT_EQ(preview("SELECT 1; CREATE TABLE xp_other (a int)"),
            Estimate(std::optional<std::uint64_t>()));
  // A count that fails adds nothing.
  EXPECT_EQ(preview("DELETE FROM xp_missing"), Estimate(std::optional<std::uint64_t>()));
  EXPECT_EQ(count("xp_rows"), 50);
  // The query has to fail, because the CREATE TABLE in the previews above must not have run.
  EXPECT_FALSE(run("SELECT 1 FROM xp_other"));
}

TEST_F(PgExplainPreview, PreviewCountRunsReadOnlyAndIsRolledBack) {
  SQL_SERVER_OR_SKIP(server_);
  // The classifier cannot see into the function, but the read-only transaction stops its
  // insert, so the count fails and adds nothing.
  EXPECT_EQ(preview("DELETE FROM xp_rows WHERE id < xp_bump()"),
            Estimate(std::optional<std::uint64_t>()));
  EXPECT_EQ(count("xp_log"), 0);
  EXPECT_EQ(count("xp_rows"), 50);
  // The count's connection went back clean and serves the next count.
  EXPECT_EQ(preview("UPDATE xp_rows SET v = 2 WHERE id <= 20"), Estimate(20));
  EXPECT_EQ(pg_pool(*client_, "", true)->idle_count(), 1u);
}

TEST_F(PgExplainPreview, AStreamedStatementCarriesOneStatementOnly) {
  SQL_SERVER_OR_SKIP(server_);
  // The lambda is a named local because its coroutine reads captures through the lambda object,
  // which has to outlive the run.
  auto attempt = [&]() -> boost::asio::awaitable<SqlResult<SqlStep>> {
    auto lease = co_await pg_lease(*client_, "", 5000, false);
    // ASSERT_TRUE contains a plain return, which a coroutine may not have, so EXPECT_TRUE is used
    // here.
    EXPECT_TRUE(lease);
    auto& conn = lease_connection(*lease);
    // One deadline is shared by the start and all steps, so the whole exchange is bounded by five
    // seconds.
    const SqlTime deadline = SqlClock::now() + std::chrono::seconds(5);
    if (auto sent = co_await conn.start("SELECT 1; DELETE FROM xp_rows", deadline); !sent) {
      co_return std::unexpected(sent.error());
    }
    // The refusal may surface at the start or at a later step, so steps are read until an error or
    // the end. Reaching End returns a value, which fails the test.
    for (;;) {
      auto step = co_await conn.next(deadline);
      if (!step || *step == SqlStep::End) {
        co_return step;
      }
    }
  };
  const auto outcome = test::run_on(io_, attempt());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, SqlErrorKind::Database);
  // 42601 is PostgreSQL's syntax error code, which it also gives for several commands in one
  // prepared statement.
  EXPECT_EQ(outcome.error().code, "42601");
  EXPECT_EQ(count("xp_rows"), 50);
}

class MysqlExplainPreview : public ::testing::Test {
protected:
  void SetUp() override {
    server_ = test::mariadb();
    if (server_ == nullptr) {
      return;
    }
    client_.emplace(test::mysql_client(*server_));
    engine_ = engine_of(*client_, EngineKind::Mysql);
    // Connects with no database named, since the default "xp" may not exist yet.
    ASSERT_TRUE(run("CREATE DATABASE IF NOT EXISTS xp", ""));
    // seq_1_to_50 is a virtual table of MariaDB's sequence engine and yields the ids 1 to 50.
    ASSERT_TRUE(run("DROP TABLE IF EXISTS xp_rows; DROP TABLE IF EXISTS xp_log; "
                    "CREATE TABLE xp_rows (id INT PRIMARY KEY, v INT); "
                    "INSERT INTO xp_rows SELECT seq, 0 FROM seq_1_to_50; "
                    "CREATE TABLE xp_log (x INT); DROP FUNCTION IF EXISTS xp_bump; "
                    "CREATE FUNCTION xp_bump() RETURNS INT MODIFIES SQL DATA "
                    "BEGIN INSERT INTO xp_log VALUES (1); RETURN 100; END"));
    // What a rolled-back transaction would not undo: a table outside transactions and a sequence.
    ASSERT_TRUE(run("DROP TABLE IF EXISTS xp_side; DROP SEQUENCE IF EXISTS xp_seq; "
                    "CREATE TABLE xp_side (x INT) ENGINE=MyISAM; CREATE SEQUENCE xp_seq; "
                    "DROP FUNCTION IF EXISTS xp_side_bump; "
                    "CREATE FUNCTION xp_side_bump() RETURNS INT MODIFIES SQL DATA "
                    "BEGIN INSERT INTO xp_side VALUES (1); RETURN 1; END"));
  }
  void TearDown() override {
    engine_.reset();
    client_.reset();
  }

  EngineResult<std::vector<StatementResult>> run(std::string text, std::string database = "xp") {
    return test::run_on(io_, mysql_run(*client_, std::move(database), std::move(text), {}, {}));
  }
  // Records the error text as a test failure and then gives null, as it also does for a result
  // without rows.
  boost::json::value scalar(std::string text) {
    auto results = run(std::move(text));
    EXPECT_TRUE(results) << (results ? "" : engine_error_text(results.error()));
    return results && !results->back().rows.empty() ? results->back().rows.front().front()
                                                    : boost::json::value(nullptr);
  }
  EngineResult<StatementResult> explain(std::string text) {
    return test::run_on(io_, explain_statement(engine_, "xp", std::move(text)));
  }
  Estimate preview(std::string text) {
    return test::run_on(io_, preview_write(engine_, "xp", std::move(text)));
  }

  boost::asio::io_context io_;
  testing::MariaDbServer* server_ = nullptr;
  // Can be replaced in the middle of a test to get new connections; engine_ still holds the client
  // it was built with.
  std::optional<MysqlClient> client_;
  std::shared_ptr<const Engine> engine_;
};

TEST_F(MysqlExplainPreview, ExplainAnswersThePlanTable) {
  SQL_SERVER_OR_SKIP(server_);
  auto plan = explain("EXPLAIN SELECT * FROM xp_rows WHERE id = 3; DELETE FROM xp_rows");
  ASSERT_TRUE(plan) << engine_error_text(plan.error());
  EXPECT_EQ(plan->statement, "EXPLAIN FORMAT=TRADITIONAL SELECT * FROM xp_rows WHERE id = 3");
  ASSERT_FALSE(plan->columns.empty());
  EXPECT_EQ(plan->columns.front().name, "id");
  ASSERT_EQ(plan->rows.size(), 1u);

  // Unlike on PostgreSQL, even a plain EXPLAIN of a write is refused here.
  auto write = explain("DELETE FROM xp_rows WHERE id < 5");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), read_only_error(std::string(mysql_plan_refusal)));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM xp_rows"), 50);

  // MariaDB's own ANALYZE statement also executes what it analyzes, so it gets the same refusal
  // without the EXPLAIN keyword.
  for (const std::string text :
       {"EXPLAIN ANALYZE DELETE FROM xp_rows", "ANALYZE DELETE FROM xp_rows"}) {
    auto refused = explain(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error(), read_only_error(std::string(analyze_refusal))) << text;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM xp_rows"), 50);
}

TEST_F(MysqlExplainPreview, ExplainKeepsNothingThePlanningRan) {
  SQL_SERVER_OR_SKIP(server_);
  // The server fills a derived table while planning, calling the function or taking the
  // sequence's next value. What a statement calls is judged before anything is sent, and every
  // plan is made on a read-only session besides: these are refused unsent, naming what they
  // call, and nothing changed, whether the statement reads or writes.
  const auto sequence = scalar("SELECT next_not_cached_value FROM xp_seq");
  for (const std::string text : {
           "SELECT * FROM (SELECT xp_bump() AS a) AS d",
           "DELETE FROM xp_rows WHERE id IN (SELECT a FROM (SELECT xp_bump() AS a) AS d)",
           "SELECT * FROM (SELECT xp_side_bump() AS a) AS d",
           "UPDATE xp_rows SET v = 1 WHERE id IN (SELECT a FROM (SELECT xp_side_bump() AS a) AS d)",
           "SELECT * FROM (SELECT NEXTVAL(xp_seq) AS a) AS d",
           "SELECT * FROM (SELECT NEXT VALUE FOR xp_seq AS a) AS d",
           "DELETE FROM xp_rows WHERE id IN (SELECT a FROM (SELECT NEXTVAL(xp_seq) AS a) AS d)",
       }) {
    auto plan = explain(text);
    ASSERT_FALSE(plan) << text;
    EXPECT_EQ(plan.error().kind, EngineErrorKind::ReadOnly) << text;
    EXPECT_THAT(plan.error().text, ::testing::HasSubstr("explain sends nothing for a statement "
                                                        "that calls "))
        << text;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM xp_log"), 0) << text;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM xp_side"), 0) << text;
    // SetUp made the sequence anew with nothing cached, so taking even one value would move this
    // number. Reading the column does not.
    EXPECT_EQ(scalar("SELECT next_not_cached_value FROM xp_seq"), sequence) << text;
    // Filtering on v = 0 catches a deleted row and an updated one with a single count.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM xp_rows WHERE v = 0"), 50) << text;
  }

  // Under another delimiter the first statement holds a semicolon; its second half must not run.
  auto several = explain("DELIMITER //\nDELETE FROM xp_rows WHERE id = 0; SELECT xp_bump() //");
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error(), parse_error("explain takes one statement"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM xp_log"), 0);
}

TEST_F(MysqlExplainPreview, PreviewCountsWithoutWriting) {
  SQL_SERVER_OR_SKIP(server_);
  // The count finds 50 rows and the limit caps it at 10.
  EXPECT_EQ(preview("DELETE FROM xp_rows LIMIT 10"), Estimate(10));
  // 9 rows from the delete and 50 capped to 3 from the update make 12.
  EXPECT_EQ(preview("DELETE FROM xp_rows WHERE id < 10; UPDATE xp_rows SET v = 1 LIMIT 3"),
            Estimate(12));
  EXPECT_EQ(preview("SELECT 1; CREATE TABLE xp_other (a INT)"),
            Estimate(std::optional<std::uint64_t>()));
  // The function's insert is refused inside the read-only transaction: the count adds nothing.
  EXPECT_EQ(preview("DELETE FROM xp_rows WHERE id < xp_bump()"),
            Estimate(std::optional<std::uint64_t>()));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM xp_log"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM xp_rows"), 50);
}

TEST_F(MysqlExplainPreview, SessionsReadQuotedTextsAsTheClassifierDoes) {
  SQL_SERVER_OR_SKIP(server_);
  const auto session_mode = [&] { return scalar("SELECT @@SESSION.sql_mode"); };
  // Kept for comparison and to restore the global mode at the end, since that setting outlives
  // this test's sessions.
  const auto server_mode = scalar("SELECT @@GLOBAL.sql_mode");
  EXPECT_EQ(session_mode(), server_mode);

  // A mode a statement set does not reach the next lease of the same connection.
  ASSERT_TRUE(run("SET SESSION sql_mode = 'ANSI_QUOTES,NO_BACKSLASH_ESCAPES'"));
  EXPECT_EQ(session_mode(), server_mode);

  // A server configured with modes that change quoting gets sessions without them, the rest of
  // its mode kept, and reads a double-quoted text with a backslash escape as one string.
  ASSERT_TRUE(run("SET GLOBAL sql_mode = 'ANSI,NO_BACKSLASH_ESCAPES,STRICT_TRANS_TABLES'"));
  // A changed global mode applies only to sessions opened afterwards, so a new client is needed to
  // see it.
  client_.emplace(test::mysql_client(*server_));
  const auto pinned = session_mode();
  const auto quoted = scalar(R"(SELECT "a\"b")");
  client_.emplace(test::mysql_client(*server_));
  // Restored before the values gathered above are checked, using another new client.
  ASSERT_TRUE(run("SET GLOBAL sql_mode = " +
                  sql_string_literal(std::string_view(server_mode.as_string()))));
  // ANSI stands for a group of modes. ANSI_QUOTES, ANSI itself and NO_BACKSLASH_ESCAPES are gone,
  // while the other members of the group and STRICT_TRANS_TABLES remain.
  EXPECT_EQ(pinned, "REAL_AS_FLOAT,PIPES_AS_CONCAT,IGNORE_SPACE,STRICT_TRANS_TABLES");
  EXPECT_EQ(quoted, "a\"b");
}

} // namespace
} // namespace lanternix::engines
