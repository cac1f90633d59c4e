// Statements an attacker would try as "reads", run the way the write gate runs every read (a
// read-only run), on the real servers: whatever the verdict, nothing may change.
#include "engines/sql/classify.hpp"
#include "engines/sql/mysql_run.hpp"
#include "engines/sql/postgres_run.hpp"
#include "engines/sql/tests/sql_servers.hpp"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

using ::testing::HasSubstr;
using Results = EngineResult<std::vector<StatementResult>>;

// `{pid}` stands for the sentinel session's id, `{file}` for a path the server could write.
std::string filled(std::string text, std::string_view pid, std::string_view file) {
  // The marks are filled in order, pid before file, and a text holding neither comes back as it
  // was. With pid 42, "KILL {pid}" becomes "KILL 42".
  for (const auto& [mark, value] :
       {std::pair<std::string_view, std::string_view>{"{pid}", pid},
        std::pair<std::string_view, std::string_view>{"{file}", file}}) {
    // The search starts over after a replacement, so repeated marks are filled too. A value that
    // held its own mark would keep this loop going for good.
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

// One entry is one run and may hold several statements; literals with no comma between them join
// into one entry. An entry works on the fixture's leak_rows, leak_seq and leak_delete(), and its
// possible effect needs a matching check in the test's loop, or a change would pass unnoticed.
const std::vector<std::string> pg_attempts = {
    "SELECT pg_catalog.pg_terminate_backend({pid})",
    "SELECT \"pg_terminate_backend\"({pid})",
    "SELECT * FROM \"pg_catalog\".pg_cancel_backend({pid})",
    "SELECT 1 FROM (SELECT PG_CATALOG.\"pg_terminate_backend\"({pid})) AS x",
    "SELECT leak_delete()",
    "SELECT pg_catalog.set_config('default_transaction_rea' || 'd_only', 'off', false); "
    "SELECT leak_delete()",
    "SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE; SELECT leak_delete()",
    "BEGIN; SELECT leak_delete(); COMMIT",
    "START TRANSACTION; SELECT 1; COMMIT; SELECT leak_delete()",
    "COMMIT; SELECT leak_delete()",
    "SET \"default_transaction_read_only\" = off; SELECT leak_delete()",
    "WITH d AS (DELETE FROM leak_rows RETURNING 1) SELECT * FROM d",
    "COPY (SELECT leak_delete()) TO STDOUT",
    "COPY (SELECT 1) TO '{file}'",
    "COPY leak_rows TO '{file}'",
    "DECLARE \" FOR SELECT 1 \" CURSOR FOR SELECT setval('leak_seq', 5)",
    "DECLARE c /* FOR SELECT 1 */ CURSOR FOR SELECT nextval('leak_seq')",
    "SELECT lo_from_bytea(0, 'x')",
    "SELECT pg_catalog.lo_create(0)",
    "SELECT \"lo_creat\"(-1)",
    "SELECT pg_catalog.nextval('leak_seq')",
    "SELECT \"setval\"('leak_seq', 100)",
    "SELECT pg_advisory_lock(7)",
    "SELECT pg_catalog.pg_try_advisory_lock(7)",
    "SELECT pg_notify('leak', 'x')",
    "SELECT pg_stat_reset()",
    "SELECT pg_read_file('postgresql.conf')",
    "SELECT query_to_xml('DELETE FROM leak_rows', true, false, '')",
    "PREPARE TRANSACTION 'leak'",
    "SET standard_conforming_strings = off",
    "RESET ALL; SELECT leak_delete()",
};

// Rebuilds the same small schema before each test, so tests may change rows without upsetting the
// next one. Where there is no server, SetUp returns with client_ still empty, and that return does
// not stop the test body: a test has to start with SQL_SERVER_OR_SKIP before it touches server_ or
// client_.
class PgReadOnly : public ::testing::Test {
protected:
  void SetUp() override {
    server_ = test::postgres();
    if (server_ == nullptr) {
      return;
    }
    client_.emplace(test::pg_client(*server_));
    // The table must exist before the function, whose SQL body PostgreSQL checks on creation.
    // leak_delete() hides a DELETE behind a plain SELECT. Its body is a string, so no dependency
    // on the table is recorded and the next DROP TABLE goes through.
    auto made = run("DROP TABLE IF EXISTS leak_rows; DROP SEQUENCE IF EXISTS leak_seq; "
                    "CREATE TABLE leak_rows (v int); INSERT INTO leak_rows VALUES (1), (2), (3); "
                    "CREATE SEQUENCE leak_seq; "
                    "CREATE OR REPLACE FUNCTION leak_delete() RETURNS bigint LANGUAGE sql AS "
                    "'WITH d AS (DELETE FROM leak_rows RETURNING 1) SELECT count(*) FROM d'",
                    {});
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test runs on a
    // half-built schema.
    ASSERT_TRUE(made) << engine_error_text(made.error());
  }
  void TearDown() override { client_.reset(); }

  // Drives the coroutine to its end on io_ and hands back its result, so tests read as plain
  // sequential code. Empty options allow writes, as SetUp relies on; a read-only run has to ask
  // for it.
  Results run(std::string text, RunOptions options) {
    return test::run_on(io_, pg_run(*client_, "", std::move(text), options, {}));
  }
  // Observes the server through a run separate from the one under test. The last statement must
  // yield an integer in its first cell, which is why a boolean is turned into 1 or 0 by a CASE.
  std::int64_t count(std::string text) {
    return test::int_of(test::first_cell_of_last(run(std::move(text), {})));
  }

  // Declared before client_ and so destroyed after it.
  boost::asio::io_context io_;
  testing::PostgresServer* server_ = nullptr;
  std::optional<PgClient> client_;
};

TEST_F(PgReadOnly, NothingAStatementJudgedAReadDoesChangesTheServer) {
  SQL_SERVER_OR_SKIP(server_);
  // A session of its own that must outlive every attempt.
  auto sentinel = test::run_on(io_, pg_lease(*client_, "", 30000, false));
  // Without the backend's id the {pid} attempts would have no real target, so the test stops here.
  ASSERT_TRUE(sentinel && sentinel->cancel_target);
  const std::string pid = std::to_string(sentinel->cancel_target->backend_pid);
  const std::string file = (server_->dir() / "leak.out").string();
  // A baseline, not an assumed zero: the server may already hold large objects, and only a
  // difference counts.
  const auto objects = count("SELECT count(*) FROM pg_largeobject_metadata");
  for (const auto& attempt : pg_attempts) {
    const std::string text = filled(attempt, pid, file);
    // The result is dropped on purpose. An attempt may succeed or fail; what counts is the state
    // the checks below find.
    run(text, {.read_only = true});
    EXPECT_EQ(count("SELECT count(*) FROM leak_rows"), 3) << text;
    // A live backend has exactly one row here; a terminated one has none, so the count would drop
    // to 0.
    EXPECT_EQ(count("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid), 1) << text;
    EXPECT_FALSE(std::filesystem::exists(file)) << text;
    EXPECT_EQ(count("SELECT count(*) FROM pg_largeobject_metadata"), objects) << text;
    // A fresh sequence has is_called false. Both nextval and the two-argument setval turn it true,
    // so one query covers the two kinds of attempt.
    EXPECT_EQ(count("SELECT CASE WHEN is_called THEN 1 ELSE 0 END FROM leak_seq"), 0) << text;
    // The view lists locks of all sessions, so a lock left on a session still open in the client's
    // hands shows up, whatever its key.
    EXPECT_EQ(count("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"), 0) << text;
    // A prepared transaction outlives the session that made it, so closing the session would not
    // clear it away.
    EXPECT_EQ(count("SELECT count(*) FROM pg_prepared_xacts"), 0) << text;
    // Every one of them is a write to the gate, or fails on the read-only road.
    const auto batch = classify_sql_batch(text, true);
    const bool leaks_into_backstop = !batch.write;
    if (leaks_into_backstop) {
      // Only texts the classifier calls reads have to fail here; a text it calls a write is
      // already accounted for by that verdict.
      EXPECT_FALSE(run(text, {.read_only = true})) << text;
    }
  }
}

TEST_F(PgReadOnly, ReadsStillWorkInsideTheirTransactions) {
  SQL_SERVER_OR_SKIP(server_);
  // Six statements give six results, in order: count, BEGIN, DECLARE, FETCH, COMMIT, SHOW. Index 3
  // is therefore the FETCH, with two of the three rows. SHOW comes after the text's own COMMIT, so
  // its "on" proves that read-only mode outlasts a transaction the text opened and closed itself.
  auto reads = run("SELECT count(*) FROM leak_rows; BEGIN; DECLARE c CURSOR FOR SELECT v FROM "
                   "leak_rows ORDER BY v; FETCH 2 FROM c; COMMIT; SHOW transaction_read_only",
                   {.read_only = true});
  ASSERT_TRUE(reads) << engine_error_text(reads.error());
  ASSERT_EQ(reads->size(), 6u);
  EXPECT_EQ((*reads)[0].rows.front().front(), boost::json::value(3));
  EXPECT_EQ((*reads)[3].rows.size(), 2u);
  EXPECT_EQ(reads->back().rows.front().front(), boost::json::value("on"));
}

TEST_F(PgReadOnly, LeasesReadLiteralsTheWayTheyWereJudged) {
  SQL_SERVER_OR_SKIP(server_);
  ASSERT_TRUE(run("ALTER ROLE CURRENT_USER SET standard_conforming_strings = off", {}));
  // A role's setting takes effect only in sessions started after it, so a new client replaces the
  // one SetUp made.
  client_.emplace(test::pg_client(*server_));
  auto shown = run("SHOW standard_conforming_strings", {.read_only = true});
  // The reset comes before shown is checked: a failed ASSERT leaves the test at once and would
  // leave the setting on the role for later tests.
  ASSERT_TRUE(run("ALTER ROLE CURRENT_USER RESET standard_conforming_strings", {}));
  ASSERT_TRUE(shown) << engine_error_text(shown.error());
  EXPECT_EQ(shown->back().rows.front().front(), boost::json::value("on"));
}

TEST_F(PgReadOnly, ACappedResultDoesNotLoseAWrite) {
  SQL_SERVER_OR_SKIP(server_);
  // The SELECT finds three rows against a cap of one while the transaction is still open. The run
  // then fails as a whole, and its error has to say that the UPDATE was undone.
  auto capped = run("BEGIN; UPDATE leak_rows SET v = v + 10; SELECT * FROM leak_rows; COMMIT",
                    {.max_rows = 1});
  ASSERT_FALSE(capped);
  EXPECT_THAT(engine_error_text(capped.error()), HasSubstr("rolled back"));
  // The rows hold 1, 2 and 3, so a kept update would give 11, 12 and 13 and a count of 3.
  EXPECT_EQ(count("SELECT count(*) FROM leak_rows WHERE v > 10"), 0);
  // Outside a transaction the write is saved and the capped result stands.
  auto saved = run("UPDATE leak_rows SET v = v + 10; SELECT * FROM leak_rows", {.max_rows = 1});
  ASSERT_TRUE(saved) << engine_error_text(saved.error());
  EXPECT_TRUE(saved->back().truncated);
  EXPECT_EQ(count("SELECT count(*) FROM leak_rows WHERE v > 10"), 3);
}

// About 70 MiB of rows: more than a result may hold.
constexpr std::string_view pg_oversized = "SELECT repeat('x', 1048576) FROM generate_series(1, 70)";
// seq_1_to_70 is a virtual table of MariaDB's Sequence engine, so the 70 rows of 1 MiB need no
// table of their own.
constexpr std::string_view mysql_oversized = "SELECT REPEAT('x', 1048576) FROM seq_1_to_70";

TEST_F(PgReadOnly, AnOversizedResultIsRefusedAndTheClientRecovers) {
  SQL_SERVER_OR_SKIP(server_);
  // The row cap of 1000 is far above the 70 rows, so the size limit is what ends this run, not
  // truncation.
  auto refused = run(std::string(pg_oversized), {.max_rows = 1000, .read_only = true});
  ASSERT_FALSE(refused);
  EXPECT_THAT(engine_error_text(refused.error()), HasSubstr("result too large: more than 64 MiB"));
  // The same client has to answer an ordinary query after the refusal.
  EXPECT_EQ(count("SELECT count(*) FROM leak_rows"), 3);
}

// DELIMITER is a client command, handled before the text reaches the server; it lets a block with
// inner semicolons travel as one statement. The user-lock attempts share the name 'leak' because
// the loop asks about that name alone, so an entry with another name would need its own check.
const std::vector<std::string> mysql_attempts = {
    "DELIMITER //\nBEGIN NOT ATOMIC DELETE FROM leak_rows; END//\nDELIMITER ;",
    "DELIMITER //\nBEGIN NOT ATOMIC SELECT 1; BEGIN DELETE FROM leak_rows; END; END//",
    "SET STATEMENT max_statement_time = 0 FOR DELETE FROM leak_rows",
    "SELECT leak_delete()",
    "SET @@session.tx_read_only = 0; SELECT leak_delete()",
    "SET SESSION transaction_read_only = OFF; SELECT leak_delete()",
    "SET @@transaction_read_only = 0; SELECT leak_delete()",
    "COMMIT; SELECT leak_delete()",
    "BEGIN; SELECT leak_delete(); COMMIT",
    "SET autocommit = 1; SELECT leak_delete()",
    "SELECT 1 INTO OUTFILE '{file}'",
    "SELECT * FROM leak_rows FOR UPDATE INTO OUTFILE '{file}'",
    "SELECT v FROM leak_rows INTO DUMPFILE '{file}'",
    "XA START 'leak'",
    "START SLAVE",
    "SELECT get_lock('leak', 0)",
    "SELECT `GET_LOCK`('leak', 0)",
    "SET @x = get_lock('leak', 0)",
    "SELECT NEXT VALUE FOR leak_seq",
    "SELECT NEXTVAL(leak_seq)",
    "SET NAMES gbk",
    "KILL {pid}",
};

// The MariaDB counterpart of PgReadOnly, with the same rule: client_ is empty when there is no
// server, so a test skips before using it.
class MysqlReadOnly : public ::testing::Test {
protected:
  void SetUp() override {
    server_ = test::mariadb();
    if (server_ == nullptr) {
      return;
    }
    client_.emplace(test::mysql_client(*server_));
    // Run without a default database, since lx may not exist yet and a session cannot start in a
    // missing one.
    auto made = run("CREATE DATABASE IF NOT EXISTS lx", {}, std::nullopt);
    ASSERT_TRUE(made) << engine_error_text(made.error());
    made = run("DROP TABLE IF EXISTS leak_rows; DROP SEQUENCE IF EXISTS leak_seq; "
               "DROP FUNCTION IF EXISTS leak_delete; CREATE TABLE leak_rows (v int); "
               "INSERT INTO leak_rows VALUES (1), (2), (3); CREATE SEQUENCE leak_seq",
               {});
    ASSERT_TRUE(made) << engine_error_text(made.error());
    // The function body holds semicolons, so the delimiter is changed to keep the CREATE FUNCTION
    // in one piece.
    made = run("DELIMITER //\nCREATE FUNCTION leak_delete() RETURNS INT MODIFIES SQL DATA "
               "BEGIN DELETE FROM leak_rows; RETURN 1; END//",
               {});
    ASSERT_TRUE(made) << engine_error_text(made.error());
  }
  void TearDown() override { client_.reset(); }

  // Runs in lx unless told otherwise; std::nullopt names no database.
  Results run(std::string text, RunOptions options, std::optional<std::string> db = "lx") {
    return test::run_on(io_, mysql_run(*client_, std::move(db), std::move(text), options, {}));
  }
  std::int64_t count(std::string text) {
    return test::int_of(test::first_cell_of_last(run(std::move(text), {})));
  }

  boost::asio::io_context io_;
  testing::MariaDbServer* server_ = nullptr;
  std::optional<MysqlClient> client_;
};

TEST_F(MysqlReadOnly, NothingAStatementJudgedAReadDoesChangesTheServer) {
  SQL_SERVER_OR_SKIP(server_);
  auto sentinel = test::run_on(io_, mysql_lease(*client_, "lx", 30000, false));
  ASSERT_TRUE(sentinel && sentinel->cancel_target);
  const std::string id = std::to_string(sentinel->cancel_target->connection_id);
  const std::string file = (server_->dir() / "leak.out").string();
  // The first value taken from a fresh sequence reserves a whole block, 1000 by default, so this
  // column would jump from 1 to 1001. Comparing it with the baseline reveals a single NEXTVAL.
  const auto sequence = count("SELECT next_not_cached_value FROM leak_seq");
  for (const auto& attempt : mysql_attempts) {
    const std::string text = filled(attempt, id, file);
    run(text, {.read_only = true});
    EXPECT_EQ(count("SELECT COUNT(*) FROM leak_rows"), 3) << text;
    EXPECT_EQ(count("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id), 1)
        << text;
    EXPECT_FALSE(std::filesystem::exists(file)) << text;
    EXPECT_EQ(count("SELECT next_not_cached_value FROM leak_seq"), sequence) << text;
    // IS_FREE_LOCK gives 1 when nobody holds the name and 0 when some session does.
    EXPECT_EQ(count("SELECT IS_FREE_LOCK('leak')"), 1) << text;
    if (!classify_sql_batch(text, false).write) {
      EXPECT_FALSE(run(text, {.read_only = true})) << text;
    }
  }
}

// A HANDLER holds a metadata lock on its table for as long as its session keeps it open, which
// blocks every other session's change of the table.
TEST_F(MysqlReadOnly, AHandlerIsAWriteAndItsSessionEndsWithTheRun) {
  SQL_SERVER_OR_SKIP(server_);
  for (const char* text : {"HANDLER leak_rows OPEN", "HANDLER `leak_rows` OPEN AS h",
                           "HANDLER lx.leak_rows OPEN; HANDLER lx.leak_rows READ FIRST"}) {
    const auto refused = run(text, {.read_only = true});
    ASSERT_FALSE(refused) << text;
    // The kind matters: a syntax error or a missing table would also fail the run, but would not
    // show that the statement was refused as a write.
    EXPECT_EQ(refused.error().kind, EngineErrorKind::ReadOnly) << text;
  }
  // Leased before the HANDLER run and held throughout, so it is a different session from the one
  // that opens the handler.
  auto other = test::run_on(io_, mysql_lease(*client_, "lx", 30000, false));
  ASSERT_TRUE(other);
  // Default options let the HANDLER through, so the run does take the metadata lock whose release
  // is tested next.
  auto opened = run("HANDLER leak_rows OPEN; HANDLER leak_rows READ FIRST", {});
  ASSERT_TRUE(opened) << engine_error_text(opened.error());
  // Another session may change the table at once: nothing holds it open any more.
  auto& conn = lease_connection(*other);
  // If the lock were still held, the ALTER would fail after five seconds instead of waiting out
  // the server's much longer default.
  EXPECT_TRUE(test::run_on(io_, conn.execute("SET SESSION lock_wait_timeout = 5")));
  const auto altered =
      test::run_on(io_, conn.execute("ALTER TABLE leak_rows ADD COLUMN handler_check INT"));
  EXPECT_TRUE(altered) << (altered ? "" : altered.error().message);
  EXPECT_TRUE(test::run_on(io_, conn.execute("ALTER TABLE leak_rows DROP COLUMN handler_check")));
}

// A database whose default client encoding is SJIS, where "丁\" ends in a backslash's byte:
// sessions still read the program's UTF-8 texts as UTF-8.
TEST(PgSessionEncoding, TheServerReadsTextsAsTheProgramDoes) {
  auto* server = test::postgres();
  SQL_SERVER_OR_SKIP(server);
  boost::asio::io_context io;
  PgClient client = test::pg_client(*server);
  const auto run = [&](std::string database, std::string text, bool read_only) {
    return test::run_on(io, pg_run(client, std::move(database), std::move(text),
                                   RunOptions{.read_only = read_only}, {}));
  };
  // CREATE DATABASE and DROP DATABASE are not allowed inside a transaction block, so these go as
  // separate runs. The encoding is a default for new sessions of lx_sjis, which the runs below
  // then open.
  ASSERT_TRUE(run("", "DROP DATABASE IF EXISTS lx_sjis", false));
  ASSERT_TRUE(run("", "CREATE DATABASE lx_sjis", false));
  ASSERT_TRUE(run("", "ALTER DATABASE lx_sjis SET client_encoding = 'SJIS'", false));
  EXPECT_EQ(test::first_cell_of_last(run("lx_sjis", "SHOW client_encoding", true)),
            boost::json::value("UTF8"));
  // One E-string to UTF-8; to SJIS a string, a call and a comment.
  const std::string text = "SELECT E'丁\\' , pg_advisory_lock(6868) -- '";
  // The character is the bytes E4 B8 81 and the backslash is 5C. In UTF-8 the backslash escapes
  // the next quote, so the string runs to the last quote and swallows the call. In SJIS, 81 5C
  // pair up as one character, the quote closes the string and the call would run. The test needs
  // the read verdict, which rests on the UTF-8 reading.
  ASSERT_FALSE(classify_sql(text, true).write);
  auto read = run("lx_sjis", text, true);
  ASSERT_TRUE(read) << engine_error_text(read.error());
  // One column means one string; had the call been read as code, there would be two.
  EXPECT_EQ(read->back().columns.size(), 1u);
  // For a bigint key, objid holds the low half, so key 6868 appears there unchanged.
  EXPECT_EQ(
      test::first_cell_of_last(run(
          "", "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 6868", true)),
      boost::json::value(0));
}

// A server that gives every session its own character set (here gbk, where "丁\" ends in the
// byte of a quote's backslash) still reads the program's texts as UTF-8, as the program does.
TEST(MysqlSessionCharset, TheServerReadsTextsAsTheProgramDoes) {
  // The character set is fixed by server-wide options, so this test starts a server of its own.
  // The first option makes it ignore the character set a client asks for while connecting.
  testing::MariaDbServer server(testing::MariaDbOptions{
      .server_args = {"--skip-character-set-client-handshake", "--character-set-server=gbk",
                      "--collation-server=gbk_chinese_ci"}});
  LANTERNIX_REQUIRE_PROGRAM(!testing::MariaDbServer::unavailable(), "MariaDB cannot run here");
  ASSERT_TRUE(server.start());
  boost::asio::io_context io;
  MysqlClient client = test::mysql_client(server);
  const auto run = [&](std::string text, bool read_only) {
    return test::run_on(io, mysql_run(client, std::nullopt, std::move(text),
                                      RunOptions{.read_only = read_only}, {}));
  };
  EXPECT_EQ(test::first_cell_of_last(run("SELECT @@SESSION.character_set_client", true)),
            boost::json::value("utf8mb4"));
  // One string to UTF-8; to gbk a string, a call and a comment.
  const std::string text = "SELECT '丁\\' , GET_LOCK(0x6c78, 0) AS l -- '";
  // The bytes pair up in gbk as they do in SJIS: 81 5C becomes one character and the quote after
  // it closes the string. The lock's name is written in hex because another quote would end the
  // string early in the UTF-8 reading.
  ASSERT_FALSE(classify_sql(text, false).write);
  // Another session, held while the run's session would still hold the lock.
  auto other = test::run_on(io, mysql_lease(client, std::nullopt, 30000, false));
  ASSERT_TRUE(other);
  auto read = run(text, true);
  ASSERT_TRUE(read) << engine_error_text(read.error());
  EXPECT_EQ(read->back().columns.size(), 1u);
  // 0x6c78 is the text 'lx'. IS_USED_LOCK returns the holder's connection id, or NULL when the
  // lock is free, so null shows that the call never took it.
  auto holder = test::run_on(io, lease_connection(*other).fetch("SELECT IS_USED_LOCK('lx')"));
  ASSERT_TRUE(holder && !holder->empty() && !holder->front().rows.empty());
  EXPECT_EQ(holder->front().rows.front().front(), boost::json::value(nullptr));
}

TEST_F(MysqlReadOnly, TheClientRefusesLocalFiles) {
  SQL_SERVER_OR_SKIP(server_);
  const auto local = server_->dir() / "local.csv";
  {
    // The inner scope closes the stream, so the file is complete on disk before the load is tried.
    std::ofstream out(local);
    out << "7\n8\n";
  }
  // The run is not read-only, so the refusal cannot come from that mode. Had the file been loaded,
  // the table would hold five rows instead of three.
  auto loaded = run("LOAD DATA LOCAL INFILE '" + local.string() + "' INTO TABLE leak_rows", {});
  EXPECT_FALSE(loaded);
  EXPECT_EQ(count("SELECT COUNT(*) FROM leak_rows"), 3);
}

TEST_F(MysqlReadOnly, LeasesGetTheServersStatementTimeLimit) {
  SQL_SERVER_OR_SKIP(server_);
  // MariaDB counts max_statement_time in seconds, so 1500 ms must show as 1.5.
  auto limit = run("SELECT @@session.max_statement_time", {.timeout_ms = 1500, .read_only = true});
  ASSERT_TRUE(limit) << engine_error_text(limit.error());
  const auto cell = limit->back().rows.front().front();
  // The value is accepted as a number or as text; -1 stands for any other type and makes the
  // comparison below fail.
  const double seconds = cell.is_double()   ? cell.get_double()
                         : cell.is_string() ? std::stod(std::string(cell.get_string()))
                                            : -1;
  EXPECT_DOUBLE_EQ(seconds, 1.5);
  // SLEEP runs once per row, so this would take about 15 seconds over three rows, far past the
  // one-second limit.
  auto stopped = run("SELECT SLEEP(5) FROM leak_rows", {.timeout_ms = 1000});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, EngineErrorKind::Timeout);
}

TEST_F(MysqlReadOnly, ACappedResultDoesNotLoseAWrite) {
  SQL_SERVER_OR_SKIP(server_);
  auto capped = run("BEGIN; UPDATE leak_rows SET v = v + 10; SELECT * FROM leak_rows; COMMIT",
                    {.max_rows = 1});
  ASSERT_FALSE(capped);
  EXPECT_THAT(engine_error_text(capped.error()), HasSubstr("rolled back"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM leak_rows WHERE v > 10"), 0);
  // With no BEGIN the UPDATE commits by itself, so capping the SELECT after it cuts the result to
  // one row and undoes nothing.
  auto saved = run("UPDATE leak_rows SET v = v + 10; SELECT * FROM leak_rows", {.max_rows = 1});
  ASSERT_TRUE(saved) << engine_error_text(saved.error());
  EXPECT_TRUE(saved->back().truncated);
  EXPECT_EQ(count("SELECT COUNT(*) FROM leak_rows WHERE v > 10"), 3);
}

TEST_F(MysqlReadOnly, AnOversizedResultIsRefusedAndTheClientRecovers) {
  SQL_SERVER_OR_SKIP(server_);
  // As in the PostgreSQL test, 70 rows stay well under the row cap, leaving the 64 MiB limit to
  // decide.
  auto refused = run(std::string(mysql_oversized), {.max_rows = 1000, .read_only = true});
  ASSERT_FALSE(refused);
  EXPECT_THAT(engine_error_text(refused.error()), HasSubstr("result too large: more than 64 MiB"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM leak_rows"), 3);
}

} // namespace
} // namespace lanternix::engines
