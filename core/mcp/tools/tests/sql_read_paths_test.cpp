// SQL reads that call stored code, on the real PostgreSQL and MariaDB in a protected environment:
// the window asks as for a write, the query tool with a read-only token refuses naming the
// function, the explain tool sends nothing, and a second session sees no lock and no ended
// session; the reads the screens and the tools use run without a question.
#include "core/mcp/tools/tests/tools_fixture.hpp"

#include <gmock/gmock.h>
#include <libpq-fe.h>

namespace lanternix::core::test {
namespace {

namespace json = boost::json;

// A session of its own that no read may end or cancel.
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

struct SqlAttempt {
  bool maria = false;
  std::string text;
  std::string calls; // what the refusal names; empty for a read
};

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
    {false, "SELECT * FROM rp.items WHERE n > 1 ORDER BY n", ""},
    {false, "SELECT pg_size_pretty(pg_total_relation_size('rp.items')), count(*) FROM rp.items",
     ""},
    {false, "SELECT * FROM pg_stat_activity WHERE application_name = 'victim'", ""},
    {true, "SELECT * FROM plain WHERE n IN (1, 2)", ""},
    {true, "SELECT COUNT(*), MAX(n) FROM items", ""},
};

struct SqlReadPaths : ToolsFixture {
  void SetUp() override {
    pg = postgres();
    maria = mariadb();
    CONN_SERVER_OR_SKIP(pg);
    CONN_SERVER_OR_SKIP(maria);
    set_language_english(true);
    new_env("prod", true);
    pg_conn = postgres_conn(*pg);
    maria_conn = save_mariadb(*maria);
    start_server();
    new_token(R"("readOnly":true)");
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
  }

  const std::string& conn_of(const SqlAttempt& attempt) const {
    return attempt.maria ? maria_conn : pg_conn;
  }
  std::string db_of(const SqlAttempt& attempt) const { return attempt.maria ? "rp" : "postgres"; }

  // The first cell of a read from the window, as JSON text.
  std::string scalar(bool on_maria, const std::string& text) {
    auto ran = run(on_maria ? maria_conn : pg_conn, text,
                   R"("db":)" + json_quoted(on_maria ? "rp" : "postgres"));
    if (!ran) {
      ADD_FAILURE() << text << ": " << error_text(ran);
      return {};
    }
    return base::to_json_text(ran->at("results").as_array().back().at("rows").at(0).at(0));
  }

  void expect_unchanged(const std::string& text) {
    EXPECT_EQ(scalar(false, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"), "0")
        << text;
    EXPECT_EQ(scalar(false, "SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                            "'victim'"),
              "1")
        << text;
    EXPECT_EQ(scalar(true, "SELECT IS_USED_LOCK('rp') IS NULL"), "1") << text;
    EXPECT_TRUE(victim->alive()) << text;
  }

  lanternix::testing::PostgresServer* pg = nullptr;
  lanternix::testing::MariaDbServer* maria = nullptr;
  std::string pg_conn;
  std::string maria_conn;
  std::unique_ptr<VictimSession> victim;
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
              "read_only: query only runs reads; use execute for writes (the user approves "
              "them) (calls " +
                  attempt.calls + "())")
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
