/*
 * Runs SQL texts against a real MariaDB server through mysql_run and checks what comes back, what
 * stays behind on the server and what becomes of the pooled connection. Most tests go through the
 * fixture's run(), which drives one call on io_ with the client made for that test, and then use
 * scalar() or running() to ask the server for the effect. Tables and databases outlive a single
 * test, so the tests create them with IF NOT EXISTS or drop and empty them first. Each test must
 * begin with the skip macro, because without a server there is no client.
 */
#include "base/async/task.hpp"
#include "engines/sql/classify.hpp"
#include "engines/sql/mysql_run.hpp"
#include "engines/sql/split.hpp"
#include "engines/sql/tests/sql_servers.hpp"

#include <boost/asio/thread_pool.hpp>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Results = EngineResult<std::vector<StatementResult>>;

// Holds the client that the tests share their pool through. It is made anew in SetUp, so the
// checks on pool size and idle connections count only what the test itself did.
class MysqlRun : public ::testing::Test {
protected:
  void SetUp() override {
    server_ = test::mariadb();
    if (server_ != nullptr) {
      client_.emplace(test::mysql_client(*server_));
      // The default database of run() is lx, which may not exist yet, so this call names none.
      ASSERT_TRUE(run("CREATE DATABASE IF NOT EXISTS lx", {}, {}, std::nullopt));
    }
  }
  // Drops the client, and with it this fixture's hold on the pool, while io_ is still alive.
  void TearDown() override { client_.reset(); }

  // Dereferences client_ unchecked, so it may be called only when a server is there. The database
  // is optional so that a test can also run without one, by passing std::nullopt.
  Results run(std::string text, RunOptions options = {}, AutoLimit limit = {},
              std::optional<std::string> database = "lx") {
    return test::run_on(io_,
                        mysql_run(*client_, std::move(database), std::move(text), options, limit));
  }
  // Takes the first cell of the last result, so a text may do its preparation in earlier
  // statements and end with the value to check.
  boost::json::value scalar(std::string text) {
    return test::first_cell_of_last(run(std::move(text)));
  }
  // Other sessions still running a statement, by its text.
  std::int64_t running(std::string_view like) {
    // The test on COMMAND leaves out idle pooled sessions, and the one on ID leaves out the
    // connection that asks.
    auto count = scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> "
                        "CONNECTION_ID() AND COMMAND = 'Query' AND INFO LIKE '" +
                        std::string(like) + "'");
    // An answer that is no whole number becomes -1, so it cannot pass for "nothing is running".
    return count.is_int64() ? count.get_int64() : -1;
  }

  boost::asio::io_context io_;
  testing::MariaDbServer* server_ = nullptr;
  std::optional<MysqlClient> client_;
};

TEST_F(MysqlRun, StopsReadingAtTheCapAndRunsNothingAfterATruncatedResult) {
  SQL_SERVER_OR_SKIP(server_);
  // The seq_1_to_N tables are MariaDB's built-in sequences and need no setup. With default options
  // the reading stops after 10000 of the 20000 rows.
  auto results = run("SELECT seq FROM seq_1_to_20000; SELECT 1");
  ASSERT_TRUE(results) << engine_error_text(results.error());
  // One result, not two: the SELECT 1 behind the cut result must not have run.
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(results->front().rows.size(), 10000u);
  EXPECT_TRUE(results->front().truncated);
  // Rows were still unread on this connection, so it has to be closed instead of going back to the
  // pool.
  EXPECT_EQ(client_->pool->size(), 0u);
  // The closed connection left the server in a state where the next run works.
  EXPECT_EQ(scalar("SELECT 5"), boost::json::value(5));
}

// Rows that the library holds already are taken without a wait each: none is skipped or taken
// twice, wherever the cap or the end of the result falls among them.
TEST_F(MysqlRun, EveryRowComesOnceInOrderWhereverTheReadingStops) {
  SQL_SERVER_OR_SKIP(server_);
  struct Case {
    std::uint64_t rows;
    std::uint64_t max_rows;
  };
  // The four cases are a cap beyond the end, a cut in the middle, a cap equal to the row count and
  // the smallest possible result. The third matters most: 1000 rows under a cap of 1000 are
  // complete, so they are not marked as truncated and SELECT 2 still runs.
  for (const Case c : {Case{30000, 50000}, Case{30000, 4321}, Case{1000, 1000}, Case{1, 1}}) {
    const std::string text =
        "SELECT seq, CONCAT('r', seq) AS r FROM seq_1_to_" + std::to_string(c.rows);
    auto results = run(text + "; SELECT 2", {.max_rows = c.max_rows});
    ASSERT_TRUE(results) << engine_error_text(results.error());
    const bool truncated = c.max_rows < c.rows;
    ASSERT_EQ(results->size(), truncated ? 1u : 2u) << text;
    const RowTable& rows = results->front().rows;
    ASSERT_EQ(rows.size(), std::min(c.rows, c.max_rows)) << text;
    EXPECT_EQ(results->front().truncated, truncated) << text;
    // Row n must be exactly n and "rn". A skipped or repeated row therefore fails at the first
    // place where it happens, which a check of the size alone would miss.
    std::uint64_t expected = 0;
    for (const Row& row : rows) {
      ++expected;
      ASSERT_EQ(row, (Row{boost::json::value(expected),
                          boost::json::value("r" + std::to_string(expected))}))
          << text;
    }
  }
  EXPECT_EQ(scalar("SELECT 5"), boost::json::value(5));
}

TEST_F(MysqlRun, PassedDeadlineAnswersTimedOutAndKillsTheStatement) {
  SQL_SERVER_OR_SKIP(server_);
  const auto started = std::chrono::steady_clock::now();
  // The statement sleeps ten times as long as its time-out allows, so it cannot finish by itself
  // within the limit.
  auto results = run("SELECT SLEEP(10)", {.timeout_ms = 1000});
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error().kind, EngineErrorKind::Timeout);
  // About 1.5 s: the time-out and the run's 500 ms, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  // The client's answer alone does not show that the server stopped. The query is repeated because
  // a kill takes effect with some delay.
  EXPECT_TRUE(test::eventually([&] { return running("SELECT SLEEP(10)%") == 0; }));
}

TEST_F(MysqlRun, AbortedRunIsKilledOnTheServer) {
  SQL_SERVER_OR_SKIP(server_);
  // Started as a task so that the test holds a handle to abort. It sleeps for 12 seconds, not 10,
  // so that its text differs from the one in the time-out test and each check counts only its own
  // statement.
  auto task =
      base::spawn_task(io_.get_executor(), mysql_run(*client_, "lx", "SELECT SLEEP(12)", {}, {}));
  test::abort_while_running(io_, task);
  EXPECT_TRUE(test::eventually([&] { return running("SELECT SLEEP(12)%") == 0; }));
}

// Runs started from several threads at once share the pool's four connections, each of which
// stays on its own driver thread.
TEST_F(MysqlRun, ParallelRunsFromManyThreads) {
  SQL_SERVER_OR_SKIP(server_);
  boost::asio::thread_pool threads(4);
  std::vector<std::future<Results>> runs;
  // Eight runs compete for at most four connections, so some have to wait until a connection comes
  // free.
  for (int i = 0; i < 8; ++i) {
    runs.push_back(boost::asio::co_spawn(
        threads, mysql_run(*client_, "lx", "SELECT seq, MD5(seq) FROM seq_1_to_3000", {}, {}),
        boost::asio::use_future));
  }
  for (auto& run : runs) {
    // Blocks this thread until the run is done. The work itself goes on in the thread pool, and
    // io_ takes no part in it.
    auto results = run.get();
    ASSERT_TRUE(results) << engine_error_text(results.error());
    EXPECT_EQ(results->front().rows.size(), 3000u);
  }
  threads.join();
  EXPECT_LE(client_->pool->size(), 4u);
}

TEST_F(MysqlRun, ReadOnlyRunRefusesAWriteBeforeAnythingIsSent) {
  SQL_SERVER_OR_SKIP(server_);
  ASSERT_TRUE(run("CREATE TABLE IF NOT EXISTS ro_target (x int)"));
  // The write comes second on purpose. The whole text must be judged before its first statement
  // goes out, so SELECT 11 may not reach the server either.
  auto results = run("SELECT 11; DELETE FROM ro_target", {.read_only = true});
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error().kind, EngineErrorKind::ReadOnly);
  // The expected text is taken from the classifier itself, so the test asks for its reason to be
  // passed on and not for a fixed wording.
  EXPECT_EQ(results.error().text, classify_sql("DELETE FROM ro_target", false).reason.value());
  // The pattern is split so that this query does not find itself in the log.
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM mysql.general_log WHERE argument LIKE "
             "CONCAT('%DELE', 'TE FROM ro_target%') OR argument LIKE CONCAT('SELECT ', '11%')"),
      boost::json::value(0));
  // A read-only session refuses a write the classifier let through.
  auto session = run("SELECT @@SESSION.tx_read_only", {.read_only = true});
  ASSERT_TRUE(session) << engine_error_text(session.error());
  EXPECT_EQ(session->front().rows.front().front(), boost::json::value(1));
}

TEST_F(MysqlRun, SessionStateDoesNotReachTheNextLease) {
  SQL_SERVER_OR_SKIP(server_);
  // Leaves a user variable, a session setting and a temporary table behind, then reports which
  // connection they were made on.
  auto first = run("SET @kept = 5; SET SESSION sql_mode = 'ANSI'; "
                   "CREATE TEMPORARY TABLE lease_tmp (x int); SELECT CONNECTION_ID()");
  ASSERT_TRUE(first) << engine_error_text(first.error());
  // The number is kept to prove that the next run gets the same connection. A new one would lack
  // the variable and the table in any case and would show nothing.
  const auto id = first->back().rows.front().front();
  auto second = run("SELECT @kept IS NULL, @@SESSION.sql_mode <> 'ANSI', CONNECTION_ID()");
  ASSERT_TRUE(second) << engine_error_text(second.error());
  const auto& row = second->front().rows.front();
  EXPECT_EQ(row[2], id); // the same pooled connection
  EXPECT_EQ(row[0], boost::json::value(1));
  EXPECT_EQ(row[1], boost::json::value(1));
  // A temporary table lives as long as its session, so its absence on the reused connection shows
  // that the session was reset.
  auto gone = run("SELECT * FROM lease_tmp");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, EngineErrorKind::Query);
}

TEST_F(MysqlRun, UncommittedWritesAreRolledBackAndNotReportedAsDone) {
  SQL_SERVER_OR_SKIP(server_);
  // InnoDB is named because the rollback needs a transactional engine. The table is emptied since
  // it may hold rows from an earlier run.
  ASSERT_TRUE(run("CREATE TABLE IF NOT EXISTS tx_target (x int) ENGINE=InnoDB; "
                  "TRUNCATE tx_target"));
  // Two ways to end a text with a write still open: an explicit transaction without COMMIT, and
  // autocommit switched off.
  for (const char* text : {"START TRANSACTION; INSERT INTO tx_target VALUES (1)",
                           "SET autocommit = 0; INSERT INTO tx_target VALUES (1)"}) {
    auto open = run(text);
    // The INSERT itself succeeds on the server, but the run has to report an error, or the caller
    // would believe that the row was stored.
    ASSERT_FALSE(open) << text;
    EXPECT_THAT(open.error().text, HasSubstr("not saved"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tx_target"), boost::json::value(0));
  }
  auto committed = run("START TRANSACTION; INSERT INTO tx_target VALUES (1), (2); COMMIT");
  ASSERT_TRUE(committed) << engine_error_text(committed.error());
  // Index 1 is the INSERT, between START TRANSACTION at 0 and COMMIT at 2. Its own count of 2 must
  // survive the commit.
  EXPECT_EQ((*committed)[1].affected, 2u);
  // An earlier run in this test set autocommit to 0, and that must not last into later ones.
  EXPECT_EQ(scalar("SELECT @@autocommit"), boost::json::value(1));
}

TEST_F(MysqlRun, ProcedureResultSetsAndStatementShapes) {
  SQL_SERVER_OR_SKIP(server_);
  // The chosen delimiter keeps the semicolons inside the body from cutting the procedure into
  // pieces.
  ASSERT_TRUE(run("DROP PROCEDURE IF EXISTS two_sets;\nDELIMITER //\nCREATE PROCEDURE two_sets() "
                  "BEGIN SELECT 1 AS a; SELECT 2 AS b; END //\nDELIMITER ;"));
  auto results = run("CALL two_sets()");
  ASSERT_TRUE(results) << engine_error_text(results.error());
  // At least two, because the server ends a CALL with a status of its own after the two result
  // sets.
  ASSERT_GE(results->size(), 2u);
  EXPECT_EQ((*results)[0].columns.front().name, "a");
  EXPECT_EQ((*results)[1].columns.front().name, "b");
  // Both sets come from one statement, so the second carries the same statement text but an
  // elapsed time of 0.
  EXPECT_EQ((*results)[1].elapsed_ms, 0u);
  EXPECT_EQ((*results)[1].statement, "CALL two_sets()");

  auto shapes = run("SELECT 1 AS x FROM DUAL WHERE 1 = 0; CREATE TABLE IF NOT EXISTS s (v int); "
                    "TRUNCATE s; INSERT INTO s VALUES (1), (2)");
  ASSERT_TRUE(shapes) << engine_error_text(shapes.error());
  // A SELECT without rows still reports its column and leaves affected unset. That tells it apart
  // from a statement that returns no result set.
  EXPECT_EQ((*shapes)[0].columns.size(), 1u);
  EXPECT_FALSE((*shapes)[0].affected);
  EXPECT_EQ(shapes->back().affected, 2u);
}

TEST_F(MysqlRun, FailuresNameTheStatementAndLeaveTheConnectionClean) {
  SQL_SERVER_OR_SKIP(server_);
  auto second = run("SELECT 1; SELECT * FROM no_such_table");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, EngineErrorKind::Query);
  // Statements are counted from 1, and the failing one is the second. The server's own error
  // number, 1146 for a missing table, stays in the text.
  EXPECT_THAT(second.error().text, StartsWith("statement 2: "));
  EXPECT_THAT(second.error().text, HasSubstr("(1146)"));
  // An ordinary SQL error leaves the connection usable, so it returns to the pool, unlike after a
  // truncated result.
  EXPECT_EQ(client_->pool->idle_count(), 1u);
  // Without any database the statements need qualified names.
  auto none = run("SELECT DATABASE()", {}, {}, std::nullopt);
  ASSERT_TRUE(none);
}

// Scripts with routine, trigger and event bodies under a delimiter of their own, as the server's
// client cuts them: at every delimiter outside quotes and comments, however the body nests. Each
// runs into a database of its own and leaves the objects its statements create, bodies whole.
TEST_F(MysqlRun, ScriptsUnderAChosenDelimiterRunAsTheClientCutsThem) {
  SQL_SERVER_OR_SKIP(server_);
  struct Script {
    std::string name;
    std::string text;
    std::size_t statements; // as the client sends them
    std::string objects;    // what the database holds afterwards
    std::string check;      // a statement whose last value shows the bodies work
    boost::json::value value;
  };
  // The expected values follow from the bodies. nest_if(4) gives 8 and nest_while(3) gives 3+2+1 =
  // 6, so 8*100+6 = 806. loops(5) adds the odd numbers 1, 3 and 5 to 9, then 100 twice until it
  // passes 200, then 1, which makes 210. The trigger turns -5 into 0 and 500 into 100 and keeps 7.
  // The grades for 95, 60 and 1 are a$$, b and c.
  const Script scripts[] = {
      {"block_before_if_and_while",
       "DELIMITER $$\n"
       "CREATE PROCEDURE nest_if(IN n INT, OUT r INT)\n"
       "BEGIN\n  BEGIN\n    SET r = 0;\n  END;\n  IF n > 0 THEN\n    SET r = n * 2;\n  END IF;\n"
       "END$$\n"
       "CREATE PROCEDURE nest_while(IN n INT, OUT r INT)\n"
       "BEGIN\n  BEGIN\n    SET r = 0;\n  END;\n  WHILE n > 0 DO\n    SET r = r + n;\n"
       "    SET n = n - 1;\n  END WHILE;\nEND$$\n"
       "DELIMITER ;\n",
       2, "procedure nest_if, procedure nest_while",
       "CALL nest_if(4, @a); CALL nest_while(3, @b); SELECT @a * 100 + @b", 806},
      {"labels_loops_repeat_case",
       "DELIMITER //\n"
       "CREATE FUNCTION loops(n INT) RETURNS INT DETERMINISTIC\n"
       "BEGIN\n  DECLARE total INT DEFAULT 0;\n  DECLARE i INT DEFAULT 0;\n"
       "  outer_loop: LOOP\n    SET i = i + 1;\n    IF i > n THEN\n      LEAVE outer_loop;\n"
       "    END IF;\n    IF MOD(i, 2) = 0 THEN\n      ITERATE outer_loop;\n    END IF;\n"
       "    SET total = total + i;\n  END LOOP outer_loop;\n"
       "  REPEAT\n    SET total = total + 100;\n  UNTIL total > 200 END REPEAT;\n"
       "  CASE\n    WHEN total > 1000 THEN SET total = 0;\n"
       "    ELSE SET total = total + CASE WHEN n > 2 THEN 1 ELSE 2 END;\n  END CASE;\n"
       "  RETURN total;\nEND //\n"
       "DELIMITER ;\n",
       1, "function loops", "SELECT loops(5)", 210},
      {"handlers_and_a_cursor",
       "DELIMITER $$\n"
       "CREATE TABLE items (n INT)$$\n"
       "INSERT INTO items VALUES (1), (2), (3)$$\n"
       "CREATE PROCEDURE sum_items(OUT total INT)\n"
       "body: BEGIN\n  DECLARE done INT DEFAULT FALSE;\n  DECLARE v INT;\n"
       "  DECLARE c CURSOR FOR SELECT n FROM items;\n"
       "  DECLARE CONTINUE HANDLER FOR NOT FOUND SET done = TRUE;\n"
       "  DECLARE EXIT HANDLER FOR SQLEXCEPTION\n  BEGIN\n    SET total = -1;\n  END;\n"
       "  SET total = 0;\n  OPEN c;\n  read_loop: LOOP\n    FETCH c INTO v;\n"
       "    IF done THEN\n      LEAVE read_loop;\n    END IF;\n    SET total = total + v;\n"
       "  END LOOP;\n  CLOSE c;\nEND body$$\n"
       "DELIMITER ;\n",
       3, "procedure sum_items, table items", "CALL sum_items(@t); SELECT @t", 6},
      {"trigger_with_the_delimiter_in_quotes_and_comments",
       "CREATE TABLE audit_log (note VARCHAR(40));\n"
       "CREATE TABLE `prices//` (amount INT);\n"
       "DELIMITER //\n"
       "CREATE TRIGGER price_check BEFORE INSERT ON `prices//`\nFOR EACH ROW\nBEGIN\n"
       "  -- a negative price // becomes zero\n  # so the note says // too\n"
       "  /* and so does this // comment */\n"
       "  IF NEW.amount < 0 THEN\n    BEGIN\n      SET NEW.amount = 0;\n    END;\n"
       "    INSERT INTO audit_log VALUES ('clamped //');\n"
       "  ELSEIF NEW.amount > 100 THEN\n    INSERT INTO audit_log VALUES (\"capped \\\" //\");\n"
       "    SET NEW.amount = 100;\n  ELSE\n    INSERT INTO audit_log VALUES ('kept');\n"
       "  END IF;\nEND//\n"
       "DELIMITER ;\n"
       "INSERT INTO `prices//` VALUES (-5), (500), (7);\n",
       4, "table audit_log, table prices//, trigger price_check",
       "SELECT CONCAT((SELECT GROUP_CONCAT(amount ORDER BY amount) FROM `prices//`), ' ', "
       "(SELECT GROUP_CONCAT(note ORDER BY note SEPARATOR '|') FROM audit_log))",
       "0,7,100 capped \" //|clamped //|kept"},
      {"events",
       "DELIMITER $$\n"
       "CREATE EVENT nightly\nON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00'\nDO\n"
       "BEGIN\n  DECLARE i INT DEFAULT 0;\n  BEGIN\n    SET i = 1;\n  END;\n"
       "  WHILE i < 3 DO\n    SET i = i + 1;\n  END WHILE;\n"
       "  CASE i\n    WHEN 3 THEN DO 1;\n    ELSE DO 0;\n  END CASE;\nEND$$\n"
       "CREATE EVENT hourly ON SCHEDULE EVERY 1 HOUR DISABLE DO BEGIN IF 1 THEN DO 1; END IF; "
       "END$$ SELECT 'last'$$",
       3, "event hourly, event nightly",
       "SELECT GROUP_CONCAT(STATUS ORDER BY EVENT_NAME) FROM information_schema.EVENTS WHERE "
       "EVENT_SCHEMA = DATABASE()",
       "DISABLED,ENABLED"},
      {"a_block_and_a_second_delimiter",
       "delimiter //\n"
       "BEGIN NOT ATOMIC\n  DECLARE n INT DEFAULT 2;\n  IF n = 2 THEN\n"
       "    CREATE TABLE made_by_block (n INT);\n  END IF;\nEND//\n"
       "DELIMITER $$\n"
       "CREATE FUNCTION grade(score INT) RETURNS VARCHAR(10) DETERMINISTIC\nBEGIN\n"
       "  DECLARE g VARCHAR(10);\n  CASE\n    WHEN score >= 90 THEN SET g = 'a$$';\n"
       "    ELSE SET g = CASE WHEN score >= 50 THEN 'b' ELSE 'c' END;\n  END CASE;\n"
       "  RETURN g;\nEND$$\n"
       "DELIMITER ;\n",
       2, "function grade, table made_by_block", "SELECT CONCAT(grade(95), grade(60), grade(1))",
       "a$$bc"},
  };
  // Lists what the current database holds as "kind name", sorted and joined into one text, so a
  // missing and a surplus object both show. It relies on DATABASE(), so it must run with the
  // script's own database selected.
  const std::string objects =
      "SELECT GROUP_CONCAT(o ORDER BY o SEPARATOR ', ') FROM ("
      "SELECT CONCAT('table ', TABLE_NAME) AS o FROM information_schema.TABLES WHERE "
      "TABLE_SCHEMA = DATABASE() UNION ALL "
      "SELECT CONCAT(LOWER(ROUTINE_TYPE), ' ', ROUTINE_NAME) FROM information_schema.ROUTINES "
      "WHERE ROUTINE_SCHEMA = DATABASE() UNION ALL "
      "SELECT CONCAT('trigger ', TRIGGER_NAME) FROM information_schema.TRIGGERS WHERE "
      "TRIGGER_SCHEMA = DATABASE() UNION ALL "
      "SELECT CONCAT('event ', EVENT_NAME) FROM information_schema.EVENTS WHERE "
      "EVENT_SCHEMA = DATABASE()) AS made";
  for (const auto& script : scripts) {
    const std::string database = "script_" + script.name;
    // A database left from an earlier run would make the CREATE statements fail or add objects to
    // the list, so it is dropped first. No database is selected, since this one does not exist
    // yet.
    ASSERT_TRUE(run("DROP DATABASE IF EXISTS " + database + "; CREATE DATABASE " + database, {}, {},
                    std::nullopt));
    // DELIMITER lines are instructions to the splitter and are not counted. The events script, for
    // example, has three statements: two CREATE EVENT and the closing SELECT.
    EXPECT_EQ(split_statements(script.text, false).size(), script.statements) << script.name;
    auto ran = run(script.text, {}, {}, database);
    ASSERT_TRUE(ran) << script.name << ": " << engine_error_text(ran.error());
    EXPECT_EQ(test::first_cell_of_last(run(objects, {}, {}, database)),
              boost::json::value(script.objects))
        << script.name;
    // Finding the objects by name does not show that their bodies arrived whole, so they are also
    // called or their effects read.
    EXPECT_EQ(test::first_cell_of_last(run(script.check, {}, {}, database)), script.value)
        << script.name;
  }
}

TEST_F(MysqlRun, FetchObjectsReadsCatalogRows) {
  SQL_SERVER_OR_SKIP(server_);
  auto objects =
      test::run_on(io_, mysql_fetch_objects(*client_, "lx", "SELECT 1 AS a, 'x' AS b, 3 AS a"));
  ASSERT_TRUE(objects) << engine_error_text(objects.error());
  // Two columns share the name a, and the later value wins: 3 replaces 1, and the object keeps two
  // keys.
  EXPECT_EQ(boost::json::value(objects->front()), boost::json::parse(R"({"a":3,"b":"x"})"));
}

} // namespace
} // namespace lanternix::engines
