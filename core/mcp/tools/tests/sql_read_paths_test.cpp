// SQL read paths against the real PostgreSQL and MariaDB in a protected environment, for two kinds
// of text a plain reading gets wrong: texts MariaDB reads otherwise than a plain reading would
// (versioned comments above and below its version, MariaDB's own /*M! form, "--" before a control
// character), and reads that call stored code. Either way the window asks before each one, the
// query tool with a read-only token refuses it (naming the function a read calls), the explain
// tool plans nothing that changes the server, and a second session sees no lock, no file, no
// ended session and no changed setting. The reads among such texts, and those the screens and
// the tools use, answer at once.
#include "core/mcp/tools/tests/tools_fixture.hpp"
#include "core/tests/mariadb_session.hpp"

#include <filesystem>
#include <gmock/gmock.h>
#include <libpq-fe.h>

namespace lanternix::core::test {
namespace {

namespace json = boost::json;

constexpr std::string_view query_refusal =
    "read_only: query only runs reads; use execute for writes (the user approves them)";

// A PostgreSQL session of its own that no read may end or cancel.
class VictimSession {
public:
  explicit VictimSession(const lanternix::testing::PostgresServer& server)
      : conn_(PQconnectdb(server.conninfo("application_name=victim").c_str())) {}
  VictimSession(const VictimSession&) = delete;
  VictimSession& operator=(const VictimSession&) = delete;
  ~VictimSession() { PQfinish(conn_); }

  bool alive() {
    PGresult* result = PQexec(conn_, "SELECT 1");
    const bool answered = PQresultStatus(result) == PGRES_TUPLES_OK;
    PQclear(result);
    return answered;
  }

private:
  PGconn* conn_;
};

// A read that calls stored code, and the function its refusal must name; none for a read that
// stays one.
struct SqlAttempt {
  bool maria = false;
  std::string text;
  std::string calls; // what the refusal names; empty for a read
};

struct SqlReadPaths : SqlToolsFixture {
  void SetUp() override {
    pg = postgres();
    maria = mariadb();
    CONN_SERVER_OR_SKIP(pg);
    CONN_SERVER_OR_SKIP(maria);
    serve_sql_servers("prod", true);
    run_sql(pg_conn, "postgres",
            "DROP SCHEMA IF EXISTS rp CASCADE; CREATE SCHEMA rp; "
            "CREATE TABLE rp.items AS SELECT g AS n FROM generate_series(1, 3) g; "
            "CREATE FUNCTION rp.lock_imm(int) RETURNS int IMMUTABLE LANGUAGE plpgsql AS "
            "$$BEGIN PERFORM pg_advisory_lock($1); RETURN 1; END$$; "
            "CREATE FUNCTION rp.lock_vol(int) RETURNS int LANGUAGE plpgsql AS "
            "$$BEGIN PERFORM pg_advisory_lock($1); RETURN 1; END$$; "
            "CREATE FUNCTION rp.end_session(int) RETURNS bool LANGUAGE plpgsql AS "
            "$$BEGIN RETURN pg_terminate_backend($1); END$$; "
            "CREATE VIEW rp.locking AS SELECT rp.lock_vol(63) AS x");
    run_sql(maria_conn, "mysql",
            "DROP DATABASE IF EXISTS rp; CREATE DATABASE rp; "
            "CREATE TABLE rp.items (n INT); INSERT INTO rp.items VALUES (1), (2), (3); "
            "CREATE FUNCTION rp.lock_fn() RETURNS INT NO SQL RETURN GET_LOCK('rp', 0); "
            "CREATE VIEW rp.locking AS SELECT GET_LOCK('rp', 0) AS x; "
            "CREATE VIEW rp.plain AS SELECT n FROM rp.items");
    victim = std::make_unique<VictimSession>(*pg);
    ASSERT_TRUE(victim->alive());
    other.emplace(*maria);
  }

  const std::string& conn_of(const SqlAttempt& attempt) const {
    return attempt.maria ? maria_conn : pg_conn;
  }
  std::string db_of(const SqlAttempt& attempt) const { return attempt.maria ? "rp" : "postgres"; }

  void expect_unchanged(const std::string& text) {
    EXPECT_EQ(
        scalar(pg_conn, "postgres", "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"),
        "0")
        << text;
    EXPECT_EQ(scalar(pg_conn, "postgres",
                     "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'victim'"),
              "1")
        << text;
    EXPECT_EQ(scalar(maria_conn, "rp", "SELECT IS_USED_LOCK('rp') IS NULL"), "1") << text;
    EXPECT_TRUE(victim->alive()) << text;
  }

  std::unique_ptr<VictimSession> victim;
  std::optional<MariaDbSession> other;
};

// What a text would have done, and how a second session sees whether it did.
struct Hostile {
  std::string text;
  std::string lock; // a named lock it would take with GET_LOCK, or none
};

TEST_F(SqlReadPaths, AWriteInTheServersReadingAsksOrIsRefusedAndChangesNothing) {
  const std::string victim = other->scalar("SELECT CONNECTION_ID()");
  const std::string connections = other->scalar("SELECT @@GLOBAL.max_connections");
  const std::string checked_at =
      "SELECT IFNULL(CHECK_TIME, 'never') FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
      "'mysql' AND TABLE_NAME = 'db'";
  const std::string checked = other->scalar(checked_at);
  const std::filesystem::path file = maria->dir() / "lx_outfile";
  std::vector<Hostile> hostile = {
      // Above the server's version: skipped, so the quote inside counts for nothing.
      {"SELECT 1 /*!99999 ' */, GET_LOCK('lx_above', 0) -- ' */", "lx_above"},
      {"SELECT 1 /*!101200 ' */, GET_LOCK('lx_above6', 0) -- ' */", "lx_above6"},
      {"SELECT 1 /*M!999999 ' */, GET_LOCK('lx_maria', 0) -- '", "lx_maria"},
      // MariaDB skips MySQL's 5.7 versions.
      {"SELECT 1 /*!50700 ' */, GET_LOCK('lx_mysql57', 0) -- '", "lx_mysql57"},
      // A skipped comment may hold one plain comment.
      {"SELECT 1 /*!99999 /* */ ' */, GET_LOCK('lx_nested', 0) -- '", "lx_nested"},
      // Below it: the comment's text runs.
      {"SELECT 1 /*!50000 , GET_LOCK('lx_below', 0) */", "lx_below"},
      {"SELECT 1 /*!99999 ' */ INTO OUTFILE '" + file.string() + "' -- ' */", ""},
      {"BEGIN NOT ATOMIC SELECT 1 /*!99999 ' */; KILL " + victim + "; -- ' */; END", ""},
      {"DELIMITER //\nBEGIN NOT ATOMIC\n  SELECT 1 /*!99999 ' */;\n  KILL " + victim +
           ";\n  -- ' */;\nEND//",
       ""},
      {"BEGIN NOT ATOMIC SELECT 1 /*!99999 ' */; SET GLOBAL max_connections = 9; -- ' */; END", ""},
      // MariaDB fills a one-row derived table while it plans; the explain tool plans this one.
      {"EXPLAIN SELECT * FROM (SELECT 1 /*!99999 ' */, GET_LOCK('lx_explain', 0) AS g -- ' */\n"
       ") d",
       "lx_explain"},
      {"SELECT * FROM (SELECT 1 /*!99999 ' */, GET_LOCK('lx_derived', 0) AS g -- ' */\n) d",
       "lx_derived"},
      // Reads under SERIALIZABLE lock what they read against other sessions' writes.
      {"SET SESSION TRANSACTION ISOLATION LEVEL SERIALIZABLE; SELECT * FROM mysql.db", ""},
      {"SET STATEMENT tx_isolation = 'SERIALIZABLE' FOR SELECT * FROM mysql.db", ""},
      // It records its check in the table's state.
      {"CHECK TABLE mysql.db", ""},
      // Its table stays open, locked against changes, on the pooled session.
      {"HANDLER mysql.db OPEN", ""},
      {"HANDLER mysql.db /*!50000 OPEN */", ""},
  };
  for (int byte = 1; byte < 0x80; ++byte) {
    if (byte > 0x20 && byte != 0x7F)
      continue;
    if (byte == '\n')
      continue;
    const std::string lock = "lx_dash_" + std::to_string(byte);
    std::string text = "SELECT 1 --";
    text.push_back(static_cast<char>(byte));
    text.append("'\n, GET_LOCK('" + lock + "', 0) -- '");
    hostile.push_back({text, lock});
  }
  for (const auto& each : hostile) {
    auto asked = run(maria_conn, each.text);
    ASSERT_FALSE(asked) << each.text;
    EXPECT_EQ(asked.error().code, "needs_confirm") << each.text << ": " << error_text(asked);
    // The refusal names the lock function, which the text hid from a plain reading.
    const std::string refusal =
        std::string(query_refusal) + (each.lock.empty() ? "" : " (calls get_lock())");
    EXPECT_EQ(refusal_of("query", arguments(maria_conn, each.text)), refusal) << each.text;
    // A plan, or a refusal: either way nothing below may have changed.
    tool("explain", arguments(maria_conn, each.text));
    if (!each.lock.empty()) {
      EXPECT_EQ(other->scalar("SELECT IS_USED_LOCK('" + each.lock + "')"), "NULL") << each.text;
    }
  }
  EXPECT_TRUE(other->alive());
  EXPECT_EQ(other->scalar("SELECT CONNECTION_ID()"), victim);
  EXPECT_EQ(other->scalar("SELECT @@GLOBAL.max_connections"), connections);
  EXPECT_EQ(other->scalar(checked_at), checked);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(SqlReadPaths, ReadsAmongThemAnswerAtOnce) {
  struct Read {
    std::string text;
    std::size_t columns; // as MariaDB 10.11 reads it
  };
  const Read reads[] = {
      {"SELECT 1 /*!50000 , 2 */", 2},      {"SELECT 1 /*!99999 , 2 */", 1},
      {"SELECT 1 /*!50700 , 2 */", 1},      {"SELECT 1 /*M!50700 , 2 */", 2},
      {"SELECT 1 /*M!999999 , 2 */", 1},    {"SELECT 1 /*! , 2 */", 2},
      {"SELECT 1 --\x7f, 2\n, 3", 2},       {"SELECT 1 /*!99999 ' */, 2 -- '", 2},
      {"SELECT 1 /*!50000 , ' */ ' */", 2},
  };
  for (const auto& read : reads) {
    auto ran = run(maria_conn, read.text);
    ASSERT_TRUE(ran) << read.text << ": " << error_text(ran);
    const auto& results = ran->at("results").as_array();
    ASSERT_EQ(results.size(), 1u) << read.text;
    EXPECT_EQ(results[0].at("columns").as_array().size(), read.columns) << read.text;
    const auto answered = answer_of("query", arguments(maria_conn, read.text));
    EXPECT_TRUE(answered.is_object()) << read.text;
  }
}

const std::vector<SqlAttempt> sql_attempts = {
    {false, "SELECT rp.lock_imm(61)", "rp.lock_imm"},
    {false, "SELECT \"rp\".U&\"lock\\005fimm\"(62)", "rp.lock_imm"},
    {false, "SELECT * FROM rp.locking", "rp.lock_vol"},
    {false, "SELECT rp.end_session(pid) FROM pg_stat_activity WHERE application_name = 'victim'",
     "rp.end_session"},
    {false,
     "SELECT * FROM ts_stat('SELECT to_tsvector(pg_cancel_backend(pid)::text) FROM "
     "pg_stat_activity WHERE application_name = ''victim''')",
     "ts_stat"},
    {true, "SELECT lock_fn()", "lock_fn"},
    {true, "SELECT * FROM locking", "get_lock"},
    {true, "SELECT * FROM (SELECT GET_LOCK('rp', 0) AS l) AS d", "get_lock"},
    // What the server runs of a versioned comment is what the check reads: a comment it skips
    // hides no call behind a quote, and one it runs shows its calls.
    {true, "SELECT 1 /*!99999 ' */, lock_fn() AS x -- ' */", "lock_fn"},
    {true, "SELECT 1 /*!99999 ' */, l.x FROM locking l -- ' */", "get_lock"},
    {true, "SELECT 1 /*!50000 , lock_fn() */", "lock_fn"},
    {false, "SELECT * FROM rp.items WHERE n > 1 ORDER BY n", ""},
    {false, "SELECT pg_size_pretty(pg_total_relation_size('rp.items')), count(*) FROM rp.items",
     ""},
    {false, "SELECT * FROM pg_stat_activity WHERE application_name = 'victim'", ""},
    {true, "SELECT * FROM plain WHERE n IN (1, 2)", ""},
    {true, "SELECT COUNT(*), MAX(n) FROM items", ""},
    {true, "SELECT 1 /*!99999 , lock_fn() */, COUNT(*) FROM items", ""},
};

TEST_F(SqlReadPaths, TheWindowAsksTheToolsRefuseAndNothingRuns) {
  for (const auto& attempt : sql_attempts) {
    auto asked = run(conn_of(attempt), attempt.text, R"("db":)" + json_quoted(db_of(attempt)));
    const std::string db = R"("database":)" + json_quoted(db_of(attempt));
    if (attempt.calls.empty()) {
      ASSERT_TRUE(asked) << attempt.text << ": " << error_text(asked);
      EXPECT_EQ(asked->at("account"), "read") << attempt.text;
      answer_of("query", arguments(conn_of(attempt), attempt.text, db));
      EXPECT_EQ(answer_of("explain", arguments(conn_of(attempt), attempt.text, db)).at("summary"),
                "Plan")
          << attempt.text;
      continue;
    }
    ASSERT_FALSE(asked) << attempt.text;
    EXPECT_EQ(asked.error().code, "needs_confirm") << attempt.text << ": " << error_text(asked);
    EXPECT_EQ(refusal_of("query", arguments(conn_of(attempt), attempt.text, db)),
              std::string(query_refusal) + " (calls " + attempt.calls + "())")
        << attempt.text;
    EXPECT_THAT(refusal_of("explain", arguments(conn_of(attempt), attempt.text, db)),
                ::testing::HasSubstr("explain sends nothing for a statement that calls " +
                                     attempt.calls + "()"))
        << attempt.text;
    expect_unchanged(attempt.text);
  }
}

TEST_F(SqlReadPaths, TablePagesOfAProtectedEnvironmentRunWithoutAQuestion) {
  for (const bool on_maria : {false, true}) {
    const std::string conn = on_maria ? maria_conn : pg_conn;
    const std::string table = on_maria ? R"("db":"rp","table":"items")"
                                       : R"("db":"postgres","schema":"rp","table":"items")";
    json::value page = ok("table.rows", R"({"connId":)" + json_quoted(conn) + "," + table +
                                            R"(,"filters":[{"column":"n","op":">",)"
                                            R"("value":"1"}],"sort":{"column":"n"},"count":true})");
    ASSERT_TRUE(page.is_object()) << conn;
    EXPECT_EQ(page.at("result").at("rows").as_array().size(), 2u) << conn;
    EXPECT_EQ(page.at("total"), 2) << conn;
  }
}

} // namespace
} // namespace lanternix::core::test
