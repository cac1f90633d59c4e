#include "base/async/task.hpp"
#include "engines/sql/classify.hpp"
#include "engines/sql/postgres_run.hpp"
#include "engines/sql/tests/sql_servers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Results = EngineResult<std::vector<StatementResult>>;

class PgRun : public ::testing::Test {
protected:
  void SetUp() override {
    server_ = test::postgres();
    if (server_ != nullptr) {
      client_.emplace(test::pg_client(*server_));
    }
  }
  void TearDown() override { client_.reset(); }

  Results run(std::string text, RunOptions options = {}, AutoLimit limit = {}) {
    return test::run_on(io_, pg_run(*client_, "", std::move(text), options, limit));
  }
  // The first cell of the last result of a run that must succeed.
  boost::json::value scalar(std::string text) {
    return test::first_cell_of_last(run(std::move(text)));
  }
  // Statements of other sessions that are still running, by their text.
  std::int64_t running(std::string_view like) {
    auto count = scalar("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> "
                        "pg_backend_pid() AND query LIKE '" +
                        std::string(like) + "'");
    return count.is_int64() ? count.get_int64() : -1;
  }

  boost::asio::io_context io_;
  testing::PostgresServer* server_ = nullptr;
  std::optional<PgClient> client_;
};

TEST_F(PgRun, StopsReadingAtTheCapAndRunsNothingAfterATruncatedResult) {
  SQL_SERVER_OR_SKIP(server_);
  auto results = run("SELECT generate_series(1,20000); SELECT 1");
  ASSERT_TRUE(results) << engine_error_text(results.error());
  ASSERT_EQ(results->size(), 1u);
  const auto& first = results->front();
  EXPECT_EQ(first.rows.size(), 10000u);
  EXPECT_TRUE(first.truncated);
  EXPECT_FALSE(first.affected);
  EXPECT_EQ(first.rows.back().front(), boost::json::value(10000));
  // The connection with unread rows was closed, not handed on.
  EXPECT_EQ(pg_pool(*client_, "", false)->size(), 0u);

  auto capped = run("SELECT generate_series(1,30)", {.max_rows = 20});
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->front().rows.size(), 20u);
}

TEST_F(PgRun, ServerTimeOutAnswersTimedOutAndLeavesNothingRunning) {
  SQL_SERVER_OR_SKIP(server_);
  const auto started = std::chrono::steady_clock::now();
  auto results = run("SELECT pg_sleep(10)", {.timeout_ms = 1000});
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error().kind, EngineErrorKind::Timeout);
  // About 1 s, when the server's statement time-out stops it; room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_TRUE(test::eventually([&] { return running("SELECT pg_sleep(10)%") == 0; }));
}

TEST_F(PgRun, PassedDeadlineCancelsTheStatementOnTheServer) {
  SQL_SERVER_OR_SKIP(server_);
  // The text lifts the server's own limit, so only the run's deadline can stop it.
  const auto started = std::chrono::steady_clock::now();
  auto results = run("SET statement_timeout = 0; SELECT pg_sleep(11)", {.timeout_ms = 1000});
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error().kind, EngineErrorKind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_TRUE(test::eventually([&] { return running("SELECT pg_sleep(11)%") == 0; }));
}

TEST_F(PgRun, AbortedRunIsCancelledOnTheServer) {
  SQL_SERVER_OR_SKIP(server_);
  auto task =
      base::spawn_task(io_.get_executor(), pg_run(*client_, "", "SELECT pg_sleep(12)", {}, {}));
  test::abort_while_running(io_, task);
  EXPECT_TRUE(test::eventually([&] { return running("SELECT pg_sleep(12)%") == 0; }));
}

TEST_F(PgRun, ReadOnlyRunRefusesAWriteBeforeAnythingIsSent) {
  SQL_SERVER_OR_SKIP(server_);
  ASSERT_TRUE(run("CREATE TABLE IF NOT EXISTS ro_target (x int)"));
  auto results = run("SELECT 11; DELETE FROM ro_target", {.read_only = true});
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error().kind, EngineErrorKind::ReadOnly);
  EXPECT_EQ(results.error().text, classify_sql("DELETE FROM ro_target", true).reason.value());
  EXPECT_THAT(server_->log(), ::testing::Not(HasSubstr("DELETE FROM ro_target")));
  EXPECT_THAT(server_->log(), ::testing::Not(HasSubstr("SELECT 11")));

  // The session itself refuses what the classifier cannot see.
  auto guarded = run("SELECT 1", {.read_only = true});
  ASSERT_TRUE(guarded);
  auto write =
      run("SELECT set_config('default_transaction_read_only', 'off', false)", {.read_only = true});
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, EngineErrorKind::ReadOnly);
}

TEST_F(PgRun, SessionStateDoesNotReachTheNextLease) {
  SQL_SERVER_OR_SKIP(server_);
  auto first = run("SET work_mem = '77kB'; CREATE TEMP TABLE lease_tmp (x int); "
                   "PREPARE lease_prepared AS SELECT 1; SELECT pg_advisory_lock(5454); "
                   "LISTEN lease_channel; DECLARE lease_held CURSOR WITH HOLD FOR SELECT 1; "
                   "SELECT pg_backend_pid()");
  ASSERT_TRUE(first) << engine_error_text(first.error());
  const auto pid = first->back().rows.front().front();
  // What the first run left, each as the next lease sees it.
  const std::vector<std::pair<std::string, boost::json::value>> left = {
      {"SELECT current_setting('work_mem') = '77kB'", false},
      {"SELECT to_regclass('pg_temp.lease_tmp') IS NULL", true},
      {"SELECT count(*) FROM pg_prepared_statements", 0},
      {"SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid()", 0},
      {"SELECT count(*) FROM pg_listening_channels()", 0},
      {"SELECT count(*) FROM pg_cursors WHERE name = 'lease_held'", 0},
  };
  std::string text;
  for (const auto& [query, expected] : left) {
    text += query + "; ";
  }
  auto second = run(text + "SELECT pg_backend_pid()");
  ASSERT_TRUE(second) << engine_error_text(second.error());
  ASSERT_EQ(second->size(), left.size() + 1);
  EXPECT_EQ(second->back().rows.front().front(), pid); // the same pooled connection
  for (std::size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ((*second)[i].rows.front().front(), left[i].second) << left[i].first;
  }
}

TEST_F(PgRun, UncommittedWritesAreRolledBackAndNotReportedAsDone) {
  SQL_SERVER_OR_SKIP(server_);
  ASSERT_TRUE(run("CREATE TABLE IF NOT EXISTS tx_target (x int); TRUNCATE tx_target"));
  auto open = run("BEGIN; INSERT INTO tx_target VALUES (1)");
  ASSERT_FALSE(open);
  EXPECT_THAT(open.error().text, HasSubstr("not saved"));
  EXPECT_EQ(scalar("SELECT count(*) FROM tx_target"), boost::json::value(0));
  // Committed and autocommitted writes are reported as they are.
  auto committed = run("BEGIN; INSERT INTO tx_target VALUES (1), (2); COMMIT");
  ASSERT_TRUE(committed);
  EXPECT_EQ((*committed)[1].affected, 2u);
  auto read_in_tx = run("BEGIN; SELECT count(*) FROM tx_target");
  ASSERT_TRUE(read_in_tx);
  EXPECT_EQ(read_in_tx->back().rows.front().front(), boost::json::value(2));
}

TEST_F(PgRun, ResultFieldsFollowTheStatement) {
  SQL_SERVER_OR_SKIP(server_);
  ASSERT_TRUE(run("CREATE TABLE IF NOT EXISTS shapes (id int, name text); TRUNCATE shapes; "
                  "INSERT INTO shapes VALUES (1, 'a'), (2, 'b')"));
  auto results = run("SELECT id FROM shapes WHERE false; UPDATE shapes SET name = 'c'; "
                     "INSERT INTO shapes VALUES (3, 'd') RETURNING id");
  ASSERT_TRUE(results) << engine_error_text(results.error());
  ASSERT_EQ(results->size(), 3u);
  const auto& empty = (*results)[0];
  EXPECT_EQ(empty.columns, (std::vector<Column>{column("id", "INT4")}));
  EXPECT_FALSE(empty.affected);
  const auto& update = (*results)[1];
  EXPECT_TRUE(update.columns.empty());
  EXPECT_EQ(update.affected, 2u);
  EXPECT_TRUE(update.write);
  const auto& returning = (*results)[2];
  EXPECT_EQ(returning.rows, (std::vector<Row>{{boost::json::value(3)}}));
  EXPECT_EQ(returning.affected, 1u);
}

TEST_F(PgRun, TypesTheServerDefinesAreNamedFromItsCatalogue) {
  SQL_SERVER_OR_SKIP(server_);
  ASSERT_TRUE(run("DROP TYPE IF EXISTS lx_cell_mood CASCADE; "
                  "CREATE TYPE lx_cell_mood AS ENUM ('sad', 'ok')"));
  // Twice on one connection: the second statement finds the names already known.
  auto results = run("SELECT 'ok'::lx_cell_mood AS m, 1 AS n, ARRAY['sad'::lx_cell_mood] AS ms; "
                     "SELECT 'sad'::lx_cell_mood AS again");
  ASSERT_TRUE(results) << engine_error_text(results.error());
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].columns,
            (std::vector<Column>{column("m", "lx_cell_mood"), column("n", "INT4"),
                                 column("ms", "_lx_cell_mood")}));
  EXPECT_EQ((*results)[0].rows.front().front(), boost::json::value("ok"));
  EXPECT_EQ((*results)[1].columns, (std::vector<Column>{column("again", "lx_cell_mood")}));
  ASSERT_TRUE(run("DROP TYPE lx_cell_mood CASCADE"));
}

// The catalogue query that names a column's type runs on the session the text has shaped, so an
// operator the text's schema puts first on the search path must not be the one it calls.
TEST_F(PgRun, NamingAColumnsTypeCallsNoOperatorTheTextPutsFirst) {
  SQL_SERVER_OR_SKIP(server_);
  ASSERT_TRUE(run("DROP SCHEMA IF EXISTS lx_shadow CASCADE; CREATE SCHEMA lx_shadow; "
                  "CREATE TABLE lx_shadow.calls (n int); "
                  "CREATE TYPE lx_shadow.mood AS ENUM ('ok'); "
                  "CREATE FUNCTION lx_shadow.oid_eq(oid, integer) RETURNS boolean LANGUAGE sql "
                  "AS $$ INSERT INTO lx_shadow.calls VALUES (1); SELECT $1 = $2::oid $$; "
                  "CREATE OPERATOR lx_shadow.= (LEFTARG = oid, RIGHTARG = integer, "
                  "FUNCTION = lx_shadow.oid_eq)"));
  auto results = run("BEGIN; SET LOCAL search_path = lx_shadow, pg_catalog; "
                     "SELECT 'ok'::mood AS m; COMMIT");
  ASSERT_TRUE(results) << engine_error_text(results.error());
  EXPECT_EQ((*results)[2].columns, (std::vector<Column>{column("m", "mood")}));
  EXPECT_EQ(scalar("SELECT count(*) FROM lx_shadow.calls"), boost::json::value(0));
  ASSERT_TRUE(run("DROP SCHEMA lx_shadow CASCADE"));
}

TEST_F(PgRun, FailuresNameTheStatementAndDiscardEarlierResults) {
  SQL_SERVER_OR_SKIP(server_);
  struct Case {
    std::string text;
    EngineErrorKind kind;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {"-- nothing but a comment", EngineErrorKind::Parse, "empty statement"},
      {"SELECT 1; SELECT * FROM no_such_table", EngineErrorKind::Query, "statement 2: "},
      {"SELECT * FROM no_such_table", EngineErrorKind::Query, "relation \"no_such_table\""},
  };
  for (const auto& c : cases) {
    auto results = run(c.text);
    ASSERT_FALSE(results) << c.text;
    EXPECT_EQ(results.error().kind, c.kind) << c.text;
    EXPECT_THAT(results.error().text, StartsWith(c.starts)) << c.text;
  }
  // A server error leaves the connection clean for the next run.
  EXPECT_EQ(pg_pool(*client_, "", false)->idle_count(), 1u);
}

// The server's position of a fault is given as a place in the whole text, in characters; a run
// through a cursor or with an automatic limit sends more than the statement and still names the
// place the person wrote. The place is kept for an editor to mark, and the server's hint follows.
TEST_F(PgRun, ServerErrorsSayWhereInTheTextTheFaultIs) {
  SQL_SERVER_OR_SKIP(server_);
  struct Case {
    std::string text;
    bool read_only;
    std::string error;
    std::uint64_t line = 0;
    std::uint64_t column = 0;
  };
  const std::vector<Case> cases = {
      {"SELECT * FORM t", false, R"(syntax error at or near "FORM" (42601) at line 1, column 10)",
       1, 10},
      {"SELECT 1;\n\n  SELECT 'çà' AS a FROM no_such_table", false,
       R"(statement 2: relation "no_such_table" does not exist (42P01) at line 3, column 25)", 3,
       25},
      {"-- first\nSELECT 1;\tSELECT nope FROM (SELECT 1) AS s", true,
       R"(statement 2: column "nope" does not exist (42703) at line 2, column 18)", 2, 18},
      {"SELECT (1", true, "syntax error at end of input (42601) at line 1, column 10", 1, 10},
      {"SELECT 1 / 0", true, "division by zero (22012)"},
      {"SELECT length(1, 2)", true,
       "function length(integer, integer) does not exist (42883) at line 1, column 8. Hint: No "
       "function matches the given name and argument types. You might need to add explicit type "
       "casts.",
       1, 8},
  };
  for (const auto& c : cases) {
    for (const bool limited : {false, true}) {
      auto results = run(c.text, {.read_only = c.read_only}, {.on = limited, .rows = 100});
      ASSERT_FALSE(results) << c.text;
      EXPECT_EQ(results.error().kind, EngineErrorKind::Query) << c.text;
      EXPECT_EQ(results.error().text, c.error) << c.text << (limited ? " with a limit" : "");
      EXPECT_EQ(results.error().line, c.line) << c.text;
      EXPECT_EQ(results.error().column, c.column) << c.text;
    }
  }
}

TEST_F(PgRun, AutomaticLimitAppliesToPlainReadsOnly) {
  SQL_SERVER_OR_SKIP(server_);
  auto results = run("SELECT * FROM generate_series(1, 500)", {}, {.on = true, .rows = 100});
  ASSERT_TRUE(results);
  EXPECT_EQ(results->front().rows.size(), 100u);
  EXPECT_EQ(results->front().limited, 100u);
  EXPECT_THAT(results->front().statement, HasSubstr("LIMIT 100"));
}

// A read-only run reads its queries through a cursor in batches; a run that may write streams
// them row by row. Both read the same results: columns, cells, counts, cuts and errors.
TEST_F(PgRun, QueriesReadInBatchesAnswerAsRowByRow) {
  SQL_SERVER_OR_SKIP(server_);
  struct Case {
    std::string text;
    std::uint64_t max_rows = 0;
  };
  const std::vector<Case> cases = {
      // many batches, each kind of cell
      {"SELECT g, g::bigint * 1000003 AS big, 'name ' || g AS name, g / 7.0::float8 AS ratio, "
       "(g * 1.25)::numeric(12,2) AS amount, g % 2 = 0 AS flag, "
       "CASE WHEN g % 5 = 0 THEN NULL ELSE g END AS maybe, '\\x00ff'::bytea AS bytes "
       "FROM generate_series(1, 30000) g",
       50000},
      // cut inside the first batch, at its end and after it
      {"SELECT generate_series(1, 1000)", 42},
      {"SELECT generate_series(1, 1000)", 100},
      {"SELECT generate_series(1, 1000)", 150},
      // exactly one batch, no rows, other query forms
      {"SELECT generate_series(1, 100)"},
      {"SELECT 1 AS a WHERE false"},
      {"VALUES (1, 'one'), (2, 'two')"},
      {"(SELECT 1) UNION ALL (SELECT 2)"},
      {"WITH t AS (SELECT 3 AS x) SELECT x FROM t"},
      {"TABLE pg_catalog.pg_am"},
      {"SELECT 1; SELECT 'two' AS t"},
      // not queries: row by row in both
      {"SHOW server_version_num"},
      // errors before the first row, and after rows
      {"SELECT * FROM no_such_table"},
      {"SELECT 1 / (g - 20000) FROM generate_series(1, 30000) g", 50000},
  };
  for (const Case& c : cases) {
    auto by_rows = run(c.text, {.max_rows = c.max_rows});
    auto batched = run(c.text, {.max_rows = c.max_rows, .read_only = true});
    ASSERT_EQ(batched.has_value(), by_rows.has_value()) << c.text;
    if (!by_rows) {
      EXPECT_EQ(batched.error().kind, by_rows.error().kind) << c.text;
      EXPECT_EQ(batched.error().text, by_rows.error().text) << c.text;
      continue;
    }
    ASSERT_EQ(batched->size(), by_rows->size()) << c.text;
    for (std::size_t i = 0; i < by_rows->size(); ++i) {
      const StatementResult& got = (*batched)[i];
      const StatementResult& want = (*by_rows)[i];
      EXPECT_EQ(got.columns, want.columns) << c.text;
      EXPECT_EQ(got.rows.size(), want.rows.size()) << c.text;
      EXPECT_EQ(got.rows, want.rows) << c.text;
      EXPECT_EQ(got.affected, want.affected) << c.text;
      EXPECT_EQ(got.truncated, want.truncated) << c.text;
      EXPECT_EQ(got.statement, want.statement) << c.text;
    }
  }
  // A block of the text's own is one transaction: its queries' cursors stand side by side.
  auto block = run("BEGIN; SELECT 1; SELECT generate_series(1, 300); COMMIT", {.read_only = true});
  ASSERT_TRUE(block) << engine_error_text(block.error());
  ASSERT_EQ(block->size(), 4u);
  EXPECT_EQ((*block)[1].rows, (std::vector<Row>{{boost::json::value(1)}}));
  EXPECT_EQ((*block)[2].rows.size(), 300u);
  EXPECT_EQ((*block)[2].rows.back(), (Row{boost::json::value(300)}));
  // Every run that read to its end left its connection clean for the next one.
  EXPECT_EQ(pg_pool(*client_, "", true)->idle_count(), 1u);
  EXPECT_THAT(server_->log(), HasSubstr("CURSOR FOR SELECT g, g::bigint"));
}

TEST_F(PgRun, BatchedReadStoppedByTheTimeOutLeavesNothingRunning) {
  SQL_SERVER_OR_SKIP(server_);
  auto results = run("SELECT pg_sleep(13)", {.timeout_ms = 1000, .read_only = true});
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error().kind, EngineErrorKind::Timeout);
  EXPECT_TRUE(test::eventually([&] { return running("FETCH FORWARD%") == 0; }));
}

TEST_F(PgRun, FetchObjectsKeepsColumnOrderAndTheLastOfARepeatedName) {
  SQL_SERVER_OR_SKIP(server_);
  auto objects = test::run_on(io_, pg_fetch_objects(*client_, "", "SELECT 1 AS a, 2 AS b, 3 AS a"));
  ASSERT_TRUE(objects);
  ASSERT_EQ(objects->size(), 1u);
  EXPECT_EQ(boost::json::value(objects->front()), boost::json::parse(R"({"a":3,"b":2})"));
  auto failed = test::run_on(io_, pg_fetch_objects(*client_, "", "SELECT * FROM no_such_table"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, EngineErrorKind::Query);
}

} // namespace
} // namespace lanternix::engines
