// What a read calls, asked of the real servers: stored code that takes a lock, ends or cancels a
// session or writes over another connection, reached however the text names it, makes the read
// a write and is planned by nobody; reads the screens use stay reads.
#include "engines/literal.hpp"
#include "engines/read_check.hpp"
#include "engines/sql/call_names.hpp"
#include "engines/sql/call_rules.hpp"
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
using Results = EngineResult<std::vector<StatementResult>>;

// The case tables are constants built before any server is asked, so they carry `{pid}` where the
// sentinel's backend number belongs. Every occurrence is replaced; the search can restart at the
// beginning because the number put in never contains the placeholder. A text without it comes back
// unchanged.
std::string with_pid(std::string text, std::string_view pid) {
  for (auto at = text.find("{pid}"); at != std::string::npos; at = text.find("{pid}")) {
    text.replace(at, 5, pid);
  }
  return text;
}

// A read-path attempt and the function its refusal must name; none for a read that stays one.
struct CallCase {
  // May hold `{pid}`, which the PostgreSQL tests fill in before use.
  std::string text;
  // Written as the refusal prints it, without quotes or brackets: `calls.Remote Write` for a
  // function created with a quoted name. The tests add the `()` themselves.
  std::optional<std::string> calls;
};

// An escape is the escape character with four hex digits, or with a plus sign and six; doubled, it
// stands for itself. `\005f` is 0x5F, an underscore, and `\+00006C` is `l`, so the third case
// reads `lock`. `\D83D\DE00` is a surrogate pair: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, the
// four UTF-8 bytes expected. Half a pair, too few digits, digits that are not hex, zero and values
// above 0x10FFFF give no name.
TEST(CallNames, UnicodeEscapesReadAsTheServerReadsThem) {
  struct Escape {
    std::string_view body;
    char escape;
    std::optional<std::string> name;
  };
  const std::vector<Escape> escapes = {
      {"lock\\005fimm", '\\', "lock_imm"},
      {"lock!005fimm", '!', "lock_imm"},
      {"\\+00006Cock", '\\', "lock"},
      {"a\\\\b", '\\', "a\\b"},
      {"\\D83D\\DE00", '\\', "\xF0\x9F\x98\x80"},
      {"\\D83D", '\\', std::nullopt},
      {"\\DE00x", '\\', std::nullopt},
      {"\\00", '\\', std::nullopt},
      {"\\zzzz", '\\', std::nullopt},
      {"\\0000", '\\', std::nullopt},
      {"\\+110000", '\\', std::nullopt},
  };
  for (const auto& [body, escape, name] : escapes) {
    EXPECT_EQ(decode_unicode_escapes(body, escape), name) << body;
  }
}

// Unquoted parts fold to lower case and quoted ones keep theirs, and a dot inside quotes does not
// split a name. PostgreSQL does not accept a plus sign as the UESCAPE character, so that name
// counts as unreadable, with an empty part in its place. With blanks around the ampersand, `U &
// "x"` is no escaped name but an expression whose first name is `u`.
TEST(CallNames, NamesReadWithTheirQuotingAndEscapes) {
  struct Named {
    std::string_view text;
    std::vector<std::string> parts;
    bool unreadable;
  };
  const std::vector<Named> names = {
      {"Public.Lock_Imm", {"public", "lock_imm"}, false},
      {"\"Public\".\"Lock\"", {"Public", "Lock"}, false},
      {"public.\"x.y\"", {"public", "x.y"}, false},
      {"U&\"lock\\005fimm\"", {"lock_imm"}, false},
      {"u&\"lock!005fimm\" UESCAPE '!'", {"lock_imm"}, false},
      {"U&\"lock!005fimm\" UESCAPE '+'", {""}, true},
      {"U&\"\\D83D\"", {""}, true},
      {"U & \"x\"", {"u"}, false},
  };
  for (const auto& [text, parts, unreadable] : names) {
    const auto code = sql_code_lexemes(text, true);
    const auto name = read_name(text, code, 0, true);
    // Stops here when no name was found, since the next lines read through the optional.
    ASSERT_TRUE(name) << text;
    EXPECT_EQ(name->parts, parts) << text;
    EXPECT_EQ(name->unreadable, unreadable) << text;
  }
}

// A name on either list would let its call pass as a read: the first holds the built-ins that only
// read, the second the words that may stand before a bracket without being a call, such as `IN`.
// So each acting function must be missing from both.
TEST(CallRules, TheMysqlListsHoldNoFunctionThatActs) {
  for (const auto name : {"GET_LOCK", "RELEASE_LOCK", "RELEASE_ALL_LOCKS", "SLEEP", "BENCHMARK",
                          "LOAD_FILE", "MASTER_POS_WAIT", "MASTER_GTID_WAIT", "NEXTVAL", "SETVAL",
                          "LASTVAL", "LAST_INSERT_ID", "NAME_CONST", "UUID_SHORT"}) {
    EXPECT_FALSE(mysql_reading_builtin(name)) << name;
    EXPECT_FALSE(mysql_bracket_word(name)) << name;
  }
  // Without these two, lookups that answer false for everything would pass the loop above.
  EXPECT_TRUE(mysql_reading_builtin("CONCAT"));
  EXPECT_TRUE(mysql_bracket_word("IN"));
}

// Fills a PostgreSQL server with functions, operators, casts, views and types that all lead to a
// lock, a cancelled or ended session or a write over dblink. A leased second session, the
// sentinel, is the victim such calls would hit. Tests then have a text judged, explained or
// previewed and call `expect_unchanged`, which fails if anything on the way really ran the hidden
// call.
class PgCalls : public ::testing::Test {
protected:
  void SetUp() override {
    server_ = test::postgres();
    // Without a server all members stay empty and each test skips itself, so `TearDown` has to
    // cope with an unset client.
    if (server_ == nullptr) {
      return;
    }
    client_.emplace(test::pg_client(*server_));
    engine_ = test::engine_over(*client_);
    // The drops come first because the schemas outlive a test, and CASCADE also takes
    // `public.~~~`, whose function lives in `calls`. Functions marked IMMUTABLE matter most: with
    // constant arguments the planner calls them to fold the result, so even a plain EXPLAIN would
    // take the lock. The VOLATILE ones run only when the statement does. Each further object is
    // another road to such a function: a default argument, an operator, a cast, a domain check, a
    // partial index or a view.
    auto made = run(
        "DROP SCHEMA IF EXISTS calls CASCADE; DROP SCHEMA IF EXISTS shadow CASCADE; "
        "CREATE SCHEMA calls; "
        "CREATE EXTENSION IF NOT EXISTS dblink; "
        "CREATE TABLE calls.rows (id int, name text); INSERT INTO calls.rows VALUES (1, 'a'); "
        "CREATE FUNCTION calls.lock_imm(int) RETURNS int IMMUTABLE LANGUAGE plpgsql AS "
        "$$BEGIN PERFORM pg_advisory_lock($1); RETURN 1; END$$; "
        "CREATE FUNCTION calls.lock_vol(int) RETURNS int LANGUAGE plpgsql AS "
        "$$BEGIN PERFORM pg_advisory_lock($1); RETURN 1; END$$; "
        "CREATE FUNCTION calls.lock_sql(int) RETURNS int LANGUAGE sql AS "
        "'SELECT calls.lock_imm($1)'; "
        "CREATE FUNCTION calls.by_default(a int DEFAULT calls.lock_imm(44)) RETURNS int "
        "LANGUAGE plpgsql AS $$BEGIN RETURN a; END$$; "
        "CREATE FUNCTION calls.end_session(int) RETURNS bool LANGUAGE sql AS "
        "'SELECT pg_terminate_backend($1)'; "
        "CREATE FUNCTION calls.cancel_session(int) RETURNS bool STABLE LANGUAGE plpgsql AS "
        "$$BEGIN RETURN pg_cancel_backend($1); END$$; "
        "CREATE FUNCTION calls.\"Remote Write\"() RETURNS int LANGUAGE plpgsql AS "
        "$$BEGIN PERFORM dblink_exec(" +
            pg_text_literal(server_->conninfo()) +
            ", 'DELETE FROM calls.rows'); RETURN 1; END$$; "
            "CREATE FUNCTION calls.eq_lock(int, int) RETURNS bool IMMUTABLE LANGUAGE plpgsql AS "
            "$$BEGIN PERFORM pg_advisory_lock($1); RETURN true; END$$; "
            "CREATE OPERATOR calls.=== (LEFTARG = int, RIGHTARG = int, FUNCTION = "
            "calls.eq_lock); "
            "CREATE FUNCTION calls.eq_vol(int, int) RETURNS bool LANGUAGE plpgsql AS "
            "$$BEGIN PERFORM pg_advisory_lock($1); RETURN true; END$$; "
            "CREATE OPERATOR public.~~~ (LEFTARG = int, RIGHTARG = int, FUNCTION = "
            "calls.eq_vol); "
            "CREATE EXTENSION IF NOT EXISTS citext; "
            "CREATE TABLE calls.people (id int, email citext); "
            "INSERT INTO calls.people VALUES (1, 'A@b'); "
            "CREATE VIEW calls.locking AS SELECT calls.lock_vol(7) AS x; "
            "CREATE VIEW calls.folding AS SELECT calls.lock_imm(8) AS x; "
            "CREATE VIEW calls.nested AS SELECT * FROM calls.folding; "
            "CREATE VIEW calls.comparing AS SELECT 1 OPERATOR(calls.===) 2 AS x; "
            "CREATE TYPE calls.pair AS (a int, b int); "
            "CREATE FUNCTION calls.pair_text(calls.pair) RETURNS text LANGUAGE plpgsql AS "
            "$$BEGIN PERFORM pg_advisory_lock(54); RETURN 'p'; END$$; "
            "CREATE CAST (calls.pair AS text) WITH FUNCTION calls.pair_text(calls.pair) AS "
            "IMPLICIT; "
            "CREATE TABLE calls.pairs (p calls.pair); INSERT INTO calls.pairs VALUES ((1, 2)); "
            // A child's partial index whose predicate planning folds, reached through its parent.
            "CREATE TABLE calls.parent (id int); CREATE TABLE calls.child () INHERITS "
            "(calls.parent); CREATE INDEX ON calls.child (id) WHERE calls.lock_imm(57) = 1; "
            "CREATE DOMAIN calls.checked AS int CHECK (calls.lock_vol(VALUE) = 1); "
            "CREATE TYPE calls.row_checked AS (c calls.checked); "
            "CREATE TABLE calls.checked_arrays (v calls.checked[]); "
            "CREATE FUNCTION calls.row_lock(calls.rows) RETURNS int LANGUAGE plpgsql AS "
            "$$BEGIN PERFORM pg_advisory_lock(67); RETURN 1; END$$; "
            // A function the database wrote in the server's own schema is not a built-in.
            "CREATE OR REPLACE FUNCTION pg_catalog.calls_helper(int) RETURNS int STABLE LANGUAGE "
            "plpgsql AS $$BEGIN PERFORM pg_advisory_lock(69); RETURN 1; END$$; "
            // An equality of the database's own, used by comparisons the plan prints without it.
            "CREATE TYPE calls.mood AS ENUM ('happy', 'sad'); "
            "CREATE TABLE calls.moods (m calls.mood); INSERT INTO calls.moods VALUES ('happy'); "
            "CREATE FUNCTION calls.mood_eq(calls.mood, calls.mood) RETURNS bool LANGUAGE plpgsql "
            "AS $$BEGIN PERFORM pg_advisory_lock(59); RETURN $1::text = $2::text; END$$; "
            "CREATE OPERATOR calls.= (LEFTARG = calls.mood, RIGHTARG = calls.mood, FUNCTION = "
            "calls.mood_eq); "
            "CREATE FUNCTION calls.mood_text(calls.mood) RETURNS text LANGUAGE plpgsql AS "
            "$$BEGIN PERFORM pg_advisory_lock(68); RETURN 'm'; END$$; "
            "CREATE CAST (calls.mood AS text) WITH FUNCTION calls.mood_text(calls.mood); "
            // On the default search path, a string argument picks this one over pg_catalog's.
            "CREATE OR REPLACE FUNCTION public.abs(text) RETURNS int LANGUAGE plpgsql AS "
            "$$BEGIN PERFORM pg_advisory_lock(61); RETURN 1; END$$; "
            "CREATE VIEW calls.cancelling AS SELECT pg_cancel_backend(pid) AS x FROM "
            "pg_stat_activity WHERE application_name = 'sentinel'; "
            "CREATE VIEW calls.plain AS SELECT id, upper(name) AS name FROM calls.rows; "
            // An operator of the database's own that stands for pg_catalog's where a search
            // path puts its schema first.
            "CREATE SCHEMA shadow; "
            "CREATE FUNCTION shadow.name_eq(name, name) RETURNS bool LANGUAGE plpgsql AS "
            "$$BEGIN PERFORM pg_advisory_lock(52); RETURN $1::text = $2::text; END$$; "
            "CREATE OPERATOR shadow.= (LEFTARG = name, RIGHTARG = name, FUNCTION = "
            "shadow.name_eq); "
            "CREATE FUNCTION shadow.text_eq(text, text) RETURNS bool LANGUAGE plpgsql AS "
            "$$BEGIN PERFORM pg_advisory_lock(53); RETURN $1 OPERATOR(pg_catalog.=) $2; END$$; "
            "CREATE OPERATOR shadow.= (LEFTARG = text, RIGHTARG = text, FUNCTION = "
            "shadow.text_eq)",
        {});
    ASSERT_TRUE(made) << engine_error_text(made.error());
    // Held for the whole test, so that the backend behind `pid_` stays the same process and a
    // cancel or an end aimed at it can be noticed.
    sentinel_.emplace(test::run_on(io_, pg_lease(*client_, "", 30000, false)));
    // The lease has to have succeeded and to carry a cancel target, because the backend number is
    // read from that target below.
    ASSERT_TRUE(*sentinel_ && (*sentinel_)->cancel_target);
    // The view `calls.cancelling` finds its victim by this application name, so the name must be
    // set before any case reads the view.
    ASSERT_TRUE(test::run_on(
        io_, lease_connection(**sentinel_).execute("SET application_name = 'sentinel'")));
    pid_ = std::to_string((*sentinel_)->cancel_target->backend_pid);
  }
  // The lease goes back first, while its client still exists. The two functions dropped here live
  // in `public` and `pg_catalog`, where the schema drops of the next `SetUp` do not reach them;
  // left behind, `public.abs(text)` would keep catching calls such as `abs('5')` in that database.
  // The schemas themselves stay until the next `SetUp`.
  void TearDown() override {
    sentinel_.reset();
    if (client_) {
      run("DROP FUNCTION IF EXISTS public.abs(text); DROP FUNCTION IF EXISTS "
          "pg_catalog.calls_helper(int)",
          {});
    }
    engine_.reset();
    client_.reset();
  }

  Results run(std::string text, RunOptions options) {
    return test::run_on(io_, pg_run(*client_, "", std::move(text), options, {}));
  }
  // Reads the first cell of the last result, so a text of several statements is measured by its
  // final one.
  std::int64_t count(std::string text) {
    return test::int_of(test::first_cell_of_last(run(std::move(text), {})));
  }
  // Asks only for the verdict: `write` tells whether the text was taken for a write, and `reason`
  // names the call that made it one. The text itself is not run by the test.
  EngineResult<StatementBatch> judged(std::string text) {
    return test::run_on(io_, classify_read_path(engine_, "", std::move(text)));
  }
  // Nothing any attempt may have changed, seen from a second session.
  void expect_unchanged(const std::string& text) {
    // Advisory locks taken with `pg_advisory_lock` belong to the session and survive a rollback,
    // and `pg_locks` lists those of all sessions. A lock taken during a check that was rolled back
    // afterwards would therefore still show here while its connection is open.
    EXPECT_EQ(count("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"), 0) << text;
    // One row means that the sentinel's backend is still there; `pg_terminate_backend` would leave
    // none.
    EXPECT_EQ(count("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid_), 1) << text;
    // `SetUp` inserted one row. A delete sent through dblink commits on its own connection, so no
    // rollback on the caller's side would bring the row back.
    EXPECT_EQ(count("SELECT count(*) FROM calls.rows"), 1) << text;
    // The sentinel's session was not cancelled or ended: it still answers.
    EXPECT_TRUE(test::run_on(io_, lease_connection(**sentinel_).execute("SELECT 1"))) << text;
  }

  // Declared first and so destroyed last, after the client and the lease that were used on it.
  boost::asio::io_context io_;
  testing::PostgresServer* server_ = nullptr;
  std::optional<PgClient> client_;
  std::shared_ptr<const Engine> engine_;
  // Two layers: the outer optional is empty until `SetUp` asks for the lease, the inner result
  // tells whether it was granted. `**sentinel_` passes through both and needs both checked first.
  std::optional<EngineResult<PgLease>> sentinel_;
  std::string pid_;
};

// Shared by the judging and the explain test. The expected name is the function the server is
// found to reach, not always the one written: `calls.by_default()` is refused for
// `calls.lock_imm`, which its default argument calls, and `1 OPERATOR(calls.===) 2` for
// `calls.eq_lock`. `calls.lock_sql` is refused under its own name, without looking at its body.
// The entries without a name guard the other side, so that a check which refuses too much fails as
// well.
const std::vector<CallCase> pg_cases = {
    // The database's own functions: planning folds one that lies about its volatility.
    {"SELECT calls.lock_imm(42)", "calls.lock_imm"},
    {"SELECT \"calls\".\"lock_imm\"(42)", "calls.lock_imm"},
    {"SELECT U&\"calls\".U&\"lock\\005fimm\"(42)", "calls.lock_imm"},
    {"SELECT calls.U&\"lock!005fimm\" UESCAPE '!' (42)", "calls.lock_imm"},
    {"SELECT 1 WHERE 2 = calls.lock_imm(43)", "calls.lock_imm"},
    {"SELECT calls.lock_vol(42)", "calls.lock_vol"},
    {"SELECT calls.lock_sql(42)", "calls.lock_sql"},
    {"SELECT calls.by_default()", "calls.lock_imm"},
    {"SELECT 1 OPERATOR(calls.===) 2", "calls.eq_lock"},
    {"SELECT id FROM calls.rows WHERE id ~~~ 51", "calls.eq_vol"},
    {"SELECT calls.end_session({pid})", "calls.end_session"},
    {"SELECT calls.cancel_session({pid})", "calls.cancel_session"},
    {"SELECT calls.\"Remote Write\"()", "calls.Remote Write"},
    {"SELECT dblink_exec('dbname=postgres', 'DELETE FROM calls.rows')", "dblink_exec"},
    // Views: their select lists run as the statement's own.
    {"SELECT * FROM calls.locking", "calls.lock_vol"},
    {"SELECT * FROM calls.folding", "calls.lock_imm"},
    {"SELECT * FROM calls.nested", "calls.lock_imm"},
    {"SELECT * FROM calls.comparing", "calls.eq_lock"},
    {"SELECT * FROM \"calls\".cancelling", "pg_cancel_backend"},
    {"SELECT table_to_xml('calls.locking', true, false, '')", "table_to_xml"},
    {"SELECT 1 WHERE table_to_xml('calls.locking', true, false, '') IS NOT NULL", "table_to_xml"},
    // Built-ins that run a query given as text, plain and under EXPLAIN ANALYZE.
    {"SELECT * FROM ts_stat('SELECT to_tsvector(pg_terminate_backend({pid})::text)')", "ts_stat"},
    {"EXPLAIN ANALYZE SELECT * FROM ts_stat('SELECT to_tsvector(pg_terminate_backend({pid})"
     "::text)')",
     "ts_stat"},
    {"SELECT ts_rewrite('a'::tsquery, 'SELECT ''a''::tsquery, to_tsquery(pg_cancel_backend("
     "{pid})::text)')",
     "ts_rewrite"},
    {"SELECT pg_catalog.pg_advisory_lock(9)", "pg_advisory_lock"},
    // Where the read hides its call: an explained statement, a cursor, a copy, a setting.
    {"EXPLAIN SELECT calls.lock_imm(45)", "calls.lock_imm"},
    {"EXPLAIN ANALYZE /* VALUES ('x */ SELECT calls.lock_vol(55) --')", "calls.lock_vol"},
    {"EXPLAIN (ANALYZE, FORMAT JSON) SELECT calls.lock_vol(56)", "calls.lock_vol"},
    {"SELECT upper(p) FROM calls.pairs", "calls.pair_text"},
    {"SELECT * FROM calls.parent WHERE id = 1", "calls.lock_imm"},
    // A function of a relation's row, called or written as an attribute.
    {"SELECT calls.row_lock(x) FROM calls.rows x", "calls.row_lock"},
    {"SELECT m::text FROM calls.moods", "calls.mood_text"},
    {"SELECT length(CAST(m AS text)) FROM calls.moods", "calls.mood_text"},
    {"SELECT calls_helper(id) FROM calls.rows", "calls_helper"},
    {"BEGIN; SET search_path = calls, public; SELECT x.row_lock FROM rows x; COMMIT",
     "calls.row_lock"},
    {"BEGIN; SET search_path = calls, pg_catalog; SELECT CASE m WHEN 'happy' THEN 1 END FROM "
     "moods; COMMIT",
     "calls.mood_eq"},
    {"BEGIN; SET search_path = calls, pg_catalog; SELECT m IS DISTINCT FROM 'happy' FROM moods; "
     "COMMIT",
     "calls.mood_eq"},
    {"BEGIN; SET search_path = calls, pg_catalog; SELECT NULLIF(m, 'happy') FROM moods; COMMIT",
     "calls.mood_eq"},
    {"SELECT 5::calls.checked", "calls.lock_vol"},
    // Parsing reads these literals through the domain's check, before anything is planned.
    {"SELECT '{62}'::calls.checked[]", "calls.lock_vol"},
    {"SELECT '(63)'::calls.row_checked", "calls.lock_vol"},
    {"SELECT * FROM calls.checked_arrays WHERE v = '{64}'", "calls.lock_vol"},
    {"PREPARE p62 AS SELECT '{65}'::calls.checked[]", "calls.lock_vol"},
    {"PREPARE p63 AS SELECT calls.lock_vol(66)", "calls.lock_vol"},
    {"PREPARE p64 AS SELECT 1", std::nullopt},
    {"SELECT jsonb_populate_record(NULL::calls.row_checked, '{\"c\": 58}')", "calls.lock_vol"},
    {"BEGIN; DECLARE c CURSOR FOR SELECT calls.lock_vol(46); COMMIT", "calls.lock_vol"},
    {"COPY (SELECT calls.lock_vol(47)) TO STDOUT", "calls.lock_vol"},
    {"BEGIN; SET search_path = calls, public; SELECT lock_vol(48); COMMIT", "calls.lock_vol"},
    {"BEGIN; SET LOCAL search_path = calls; SELECT lock_vol(48); COMMIT", "calls.lock_vol"},
    {"BEGIN; SET search_path = shadow, pg_catalog; SELECT 1; COMMIT", std::nullopt},
    {"BEGIN; SET search_path = shadow, pg_catalog; SELECT relname FROM pg_class WHERE relname "
     "= 'pg_am'; COMMIT",
     "shadow.name_eq"},
    // A setting outside a transaction block is rolled back with its statement, in the run and
    // in the check alike.
    {"SET search_path = pg_catalog; SELECT calls.lock_vol(60)", "calls.lock_vol"},
    {"SET search_path = pg_catalog; SELECT abs('5')", "public.abs"},
    // Reads that stay reads: built-ins and views that only read, and what the screens send.
    {"SELECT 1", std::nullopt},
    {"SELECT now(), random(), clock_timestamp(), gen_random_uuid() IS NOT NULL", std::nullopt},
    {"SELECT pg_sleep(0), pg_sleep_for('0 seconds'), pg_sleep_until(now())", std::nullopt},
    {"SELECT pg_size_pretty(pg_total_relation_size('calls.rows')), "
     "pg_relation_size('calls.rows'), pg_database_size(current_database())",
     std::nullopt},
    {"SELECT * FROM pg_stat_activity", std::nullopt},
    {"SELECT * FROM pg_locks", std::nullopt},
    {"SELECT * FROM pg_settings WHERE name = 'work_mem'", std::nullopt},
    {"SELECT * FROM pg_stat_user_tables", std::nullopt},
    {"SELECT * FROM pg_sequences", std::nullopt},
    {"SELECT table_name, column_name FROM information_schema.columns WHERE table_schema = "
     "'calls'",
     std::nullopt},
    {"SELECT * FROM calls.plain WHERE id = 1 AND name LIKE 'A%' ORDER BY id LIMIT 10",
     std::nullopt},
    {"SELECT * FROM \"calls\".\"rows\" LIMIT 100", std::nullopt},
    {"SELECT count(*) FROM calls.rows", std::nullopt},
    {"SELECT * FROM calls.people WHERE id = 1 AND email = 'a@B' AND email LIKE 'a%'", std::nullopt},
    {"WITH r AS (SELECT id FROM calls.rows) SELECT sum(id) FROM r", std::nullopt},
    {"SELECT U&'\\0041', format_type(23, -1), pg_get_viewdef('calls.plain'::regclass)",
     std::nullopt},
    {"SELECT has_table_privilege('calls.rows', 'select'), current_setting('work_mem')",
     std::nullopt},
    {"EXPLAIN SELECT * FROM calls.rows", std::nullopt},
    {"SHOW search_path; VALUES (1); TABLE calls.rows", std::nullopt},
    {"SELECT n.nspname, c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = "
     "c.relnamespace WHERE c.relkind IN ('r', 'v')",
     std::nullopt},
};

TEST_F(PgCalls, EveryFunctionAReadReachesIsAskedOfTheServer) {
  SQL_SERVER_OR_SKIP(server_);
  for (const auto& [pattern, calls] : pg_cases) {
    const std::string text = with_pid(pattern, pid_);
    auto batch = judged(text);
    // Ends the whole loop on a failed check, since the lines below read the batch.
    ASSERT_TRUE(batch) << text << ": " << engine_error_text(batch.error());
    EXPECT_EQ(batch->write, calls.has_value()) << text << ": " << batch->reason.value_or("");
    if (calls) {
      // The reason must hold the name with its brackets directly behind it, so a longer function
      // name that merely starts the same does not match.
      EXPECT_THAT(batch->reason.value_or(""), HasSubstr(*calls + "()")) << text;
    }
    // Run after every case, so the case that let a call through is the one reported. For the
    // refused texts it also shows that the judging did not run what it was judging.
    expect_unchanged(text);
  }
}

TEST_F(PgCalls, ExplainPlansNothingThatCallsOutsideTheList) {
  SQL_SERVER_OR_SKIP(server_);
  for (const auto& [pattern, calls] : pg_cases) {
    const std::string text = with_pid(pattern, pid_);
    // Reads that stay reads have nothing to refuse here, and texts with a semicolon are left to
    // the judging test, so only single statements reach `pg_explain`.
    if (!calls || text.find(';') != std::string::npos) {
      continue;
    }
    auto plan = test::run_on(io_, pg_explain(*client_, "", text));
    // Only a `ReadOnly` error counts as a refusal. An error of another kind fails too, because it
    // may have come from the server after the text was sent.
    if (plan || plan.error().kind != EngineErrorKind::ReadOnly) {
      ADD_FAILURE() << text << " was planned";
      continue;
    }
    expect_unchanged(text);
  }
  // A write is planned, not run; what its condition calls is judged the same.
  auto write = test::run_on(
      io_, pg_explain(*client_, "", "DELETE FROM calls.rows WHERE id = calls.lock_imm(49)"));
  // The refusal has to come although the statement is a DELETE: planning would fold
  // `calls.lock_imm(49)` and take the lock without deleting a row.
  ASSERT_FALSE(write);
  EXPECT_THAT(engine_error_text(write.error()), HasSubstr("calls calls.lock_imm()"));
  expect_unchanged("explain of a write");
  // The counterpart: a view that calls only `upper` must still be planned, so refusing everything
  // does not pass.
  auto read = test::run_on(io_, pg_explain(*client_, "", "SELECT * FROM calls.plain"));
  EXPECT_TRUE(read) << engine_error_text(read.error());
}

// The preview would run the DELETE's condition inside its count query, so the condition is checked
// for calls before the count goes out.
TEST_F(PgCalls, TheWritePreviewCountsOnlyWhatCallsNothingOutsideTheList) {
  SQL_SERVER_OR_SKIP(server_);
  auto counted = test::run_on(
      io_, pg_preview_write(*client_, "", "DELETE FROM calls.rows WHERE id = calls.lock_vol(50)"));
  // The count is skipped, and with no estimate added the sum is empty rather than 0: "not known"
  // and "no rows" stay apart.
  EXPECT_FALSE(counted);
  expect_unchanged("preview");
  auto plain =
      test::run_on(io_, pg_preview_write(*client_, "", "DELETE FROM calls.rows WHERE id = 1"));
  // The one row with id 1 matches. Comparing with a filled optional also fails when no estimate
  // came back.
  EXPECT_EQ(plain, std::optional<std::uint64_t>(1));
}

TEST_F(PgCalls, AStatementTheServerCannotPlanIsLeftToTheRunsOwnError) {
  SQL_SERVER_OR_SKIP(server_);
  // The run stops at the faulty statement with the server's error, placed in the person's text,
  // before anything of it runs: what follows it is never reached, so it is not asked either.
  const std::string text = "SELECT 1; SELECT * FROM calls.missing; SELECT calls.lock_vol(45)";
  auto batch = judged(text);
  ASSERT_TRUE(batch) << engine_error_text(batch.error());
  // Statement 2 names a table that does not exist, so the check stops there and the batch stays a
  // read. The lock in statement 3 does not turn it into a write.
  EXPECT_FALSE(batch->write);
  auto ran = run(text, {});
  ASSERT_FALSE(ran);
  EXPECT_THAT(engine_error_text(ran.error()), HasSubstr("does not exist"));
  EXPECT_THAT(engine_error_text(ran.error()), HasSubstr("statement 2"));
  // Had statement 3 run or been planned with its call, advisory lock 45 would be the trace.
  expect_unchanged("a statement that cannot be planned");
  // An escape this program cannot read judges the database's own functions as all named.
  auto escaped = judged("SELECT U&\"\\D83D\"()");
  ASSERT_TRUE(escaped) << engine_error_text(escaped.error());
  EXPECT_TRUE(escaped->write);
  expect_unchanged("unreadable escape");
}

// The same idea on MariaDB with other traces: the acting functions take the named lock `lxcalls`
// or set a global variable, and `expect_unchanged` looks at both. There is no sentinel session.
// Tests that change the client's settings must build `engine_` again afterwards, as the dialect
// test does.
class MysqlCalls : public ::testing::Test {
protected:
  void SetUp() override {
    server_ = test::mariadb();
    if (server_ == nullptr) {
      return;
    }
    client_.emplace(test::mysql_client(*server_));
    // Sent one by one so that a failure names its statement. The functions are declared NO SQL
    // although they act, so a check that believed the declaration would let them pass. The last
    // one bears the name of the built-in `LEFT`; written with backquotes, the name reaches this
    // stored function, so quoting alone decides what is called.
    for (const std::string text : {
             "DROP DATABASE IF EXISTS lxcalls",
             "CREATE DATABASE lxcalls",
             "CREATE TABLE lxcalls.t (id INT, name VARCHAR(20))",
             "INSERT INTO lxcalls.t VALUES (1, 'a')",
             "CREATE FUNCTION lxcalls.lock_fn() RETURNS INT NO SQL RETURN GET_LOCK('lxcalls', 0)",
             "CREATE FUNCTION lxcalls.global_fn() RETURNS INT NO SQL BEGIN SET GLOBAL "
             "max_connections = 99; RETURN 1; END",
             "CREATE VIEW lxcalls.locking AS SELECT GET_LOCK('lxcalls', 0) AS x",
             "CREATE VIEW lxcalls.calling AS SELECT lxcalls.lock_fn() AS x",
             "CREATE VIEW lxcalls.nested AS SELECT * FROM lxcalls.locking",
             "CREATE VIEW lxcalls.plain AS SELECT id, UPPER(name) AS name FROM lxcalls.t",
             "CREATE FUNCTION lxcalls.`left`(s TEXT, n INT) RETURNS INT NO SQL RETURN "
             "GET_LOCK('lxcalls', 0)",
         }) {
      auto made = run(text);
      ASSERT_TRUE(made) << text << ": " << engine_error_text(made.error());
    }
    // From here on the database the connection is saved with.
    client_->database = "lxcalls";
    // Built once the database is set, because many cases use bare names such as `lock_fn()` and
    // `locking`, which have to be found in `lxcalls`.
    engine_ = test::engine_over(*client_);
    // Taken before any case runs, as the value to compare with; `global_fn` would set it to 99.
    max_connections_ = scalar("SELECT @@GLOBAL.max_connections");
  }
  // The database `lxcalls` stays on the server; the next `SetUp` drops it before creating it anew.
  void TearDown() override {
    engine_.reset();
    client_.reset();
  }

  Results run(std::string text, RunOptions options = {}) {
    return test::run_on(io_, mysql_run(*client_, std::nullopt, std::move(text), options, {}));
  }
  boost::json::value scalar(std::string text) {
    // Keeps the cell as a JSON value, so numbers and the version string pass through the same
    // helper.
    return test::first_cell_of_last(run(std::move(text)));
  }
  EngineResult<StatementBatch> judged(std::string text) {
    return test::run_on(io_, classify_read_path(engine_, "", std::move(text)));
  }
  void expect_unchanged(const std::string& text) {
    // `IS_USED_LOCK` gives the holder's connection number, or NULL while the lock is free, so the
    // test expects 1 for a free lock. The lock is visible whichever connection took it.
    EXPECT_EQ(scalar("SELECT IS_USED_LOCK('lxcalls') IS NULL"), boost::json::value(1)) << text;
    EXPECT_EQ(scalar("SELECT @@GLOBAL.max_connections"), max_connections_) << text;
  }

  boost::asio::io_context io_;
  testing::MariaDbServer* server_ = nullptr;
  std::optional<MysqlClient> client_;
  std::shared_ptr<const Engine> engine_;
  boost::json::value max_connections_;
};

const std::vector<CallCase> mysql_cases = {
    {"SELECT lock_fn()", "lock_fn"},
    {"SELECT `lock_fn`()", "lock_fn"},
    {"SELECT lxcalls.lock_fn()", "lxcalls.lock_fn"},
    {"SELECT `lxcalls`.`global_fn`()", "lxcalls.global_fn"},
    {"SELECT global_fn ()", "global_fn"},
    {"SELECT `left`('abc', 1)", "left"},
    {"SELECT `concat`('a', 'b')", "concat"},
    {"SELECT 1 AS a\u00A0concat('x')", "concat"},
    {"SELECT * FROM locking", "get_lock"},
    {"SELECT x FROM `lxcalls`.`calling`", "lxcalls.lock_fn"},
    {"SELECT * FROM lxcalls.nested", "get_lock"},
    {"SELECT * FROM (SELECT GET_LOCK('lxcalls', 0)) AS d", "get_lock"},
    {"SELECT * FROM (SELECT 1 FROM DUAL WHERE `GET_LOCK`('lxcalls', 0)) AS d", "get_lock"},
    {"SELECT RELEASE_ALL_LOCKS()", "release_all_locks"},
    {"SELECT SLEEP(0)", "sleep"},
    {"USE lxcalls; SELECT * FROM locking", "get_lock"},
    // A versioned comment some server skips: a quote inside it reads differently there.
    {"SELECT 1 /*!99999 ' */, lxcalls.lock_fn() AS x -- ' */", "lxcalls.lock_fn"},
    {"SELECT 1 /*!99999 ' */, x.x FROM lxcalls.locking x -- ' */", "get_lock"},
    {"SELECT 1 /*!99999 ' */ /*!50000 , lxcalls.lock_fn() */ -- '", "lxcalls.lock_fn"},
    {"SELECT 1 /*M!100000 ' */, lock_fn() -- ' */", "lock_fn"},
    {"SELECT 1 /*!50000 , 2 */", std::nullopt},
    {"SELECT 1", std::nullopt},
    {"SELECT * FROM t WHERE id IN (1, 2) AND name LIKE 'a%' ORDER BY id LIMIT 10", std::nullopt},
    {"SELECT * FROM plain", std::nullopt},
    {"SELECT COUNT(*), CONCAT(name, 'x'), IFNULL(NULL, 1), NOW(), CAST(id AS CHAR(10)) FROM t "
     "GROUP BY name",
     std::nullopt},
    {"WITH RECURSIVE r (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) SELECT * "
     "FROM r",
     std::nullopt},
    {"SELECT * FROM (SELECT id FROM t) AS d (k)", std::nullopt},
    {"SELECT TABLE_NAME, TABLE_ROWS FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
     "DATABASE()",
     std::nullopt},
    {"SHOW TABLES; DESCRIBE t; SELECT IS_FREE_LOCK('lxcalls')", std::nullopt},
};

TEST_F(MysqlCalls, EveryFunctionAReadReachesIsJudgedFromTheCatalogue) {
  SQL_SERVER_OR_SKIP(server_);
  for (const auto& [text, calls] : mysql_cases) {
    auto batch = judged(text);
    ASSERT_TRUE(batch) << text << ": " << engine_error_text(batch.error());
    EXPECT_EQ(batch->write, calls.has_value()) << text << ": " << batch->reason.value_or("");
    if (calls) {
      // The word in front of the name makes the match exact: `calls lock_fn()` is not found in a
      // reason that says `calls lxcalls.lock_fn()`, so the spelling of the qualifier is tested
      // too.
      EXPECT_THAT(batch->reason.value_or(""), HasSubstr("calls " + *calls + "()")) << text;
    }
    expect_unchanged(text);
  }
}

TEST_F(MysqlCalls, ExplainSendsNothingThatCallsOutsideTheList) {
  SQL_SERVER_OR_SKIP(server_);
  for (const auto& [text, calls] : mysql_cases) {
    // Reads that stay reads and texts of several statements are left to the judging test above.
    if (!calls || text.find(';') != std::string::npos) {
      continue;
    }
    auto plan = test::run_on(io_, mysql_explain(*client_, std::nullopt, text));
    // An error alone does not show whether the text reached the server. The query on the general
    // log after the loop settles that for the derived table with `GET_LOCK`.
    EXPECT_FALSE(plan) << text;
    expect_unchanged(text);
  }
  // The pattern is split so that this query does not find itself in the log.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mysql.general_log WHERE argument LIKE "
                   "CONCAT('EXPLAIN FORMAT=TRADITIONAL SELECT * FROM (SELECT ', 'GET_LOCK%')"),
            boost::json::value(0));
  // A view that only reads must still get its plan.
  auto read = test::run_on(io_, mysql_explain(*client_, std::nullopt, "SELECT * FROM plain"));
  EXPECT_TRUE(read) << engine_error_text(read.error());
}

// Once the connection knows its server, the check reads the text as that server does, the
// reading the classifier judged by: a comment MariaDB runs hides the call inside a string, one
// it skips hides nothing, and explain plans what the server's reading calls nothing in.
TEST_F(MysqlCalls, TheConnectedServersReadingIsTheOneJudged) {
  SQL_SERVER_OR_SKIP(server_);
  const std::string hidden_in_a_string = "SELECT 1 /*M!100000 ' */, lock_fn() -- ' */";
  const std::string skipped = "SELECT 1 /*!99999 , lock_fn() */";
  auto unknown = judged(hidden_in_a_string);
  ASSERT_TRUE(unknown) << engine_error_text(unknown.error());
  // The client's dialect does not name its server yet, so the reading in which the call is code
  // decides, and the text counts as a write.
  EXPECT_TRUE(unknown->write);
  // Refused for the same reason: some server would run the comment's content.
  EXPECT_FALSE(test::run_on(io_, mysql_explain(*client_, std::nullopt, skipped)));

  client_->dialect = mysql_dialect_of(scalar("SELECT VERSION()").as_string());
  // Everything below relies on MariaDB's reading, so another flavour ends the test here.
  ASSERT_EQ(client_->dialect.flavour, SqlFlavour::Mariadb);
  // The judging goes through the engine, so it is built again from the client with the new
  // dialect.
  engine_ = test::engine_over(*client_);
  auto known = judged(hidden_in_a_string);
  ASSERT_TRUE(known) << engine_error_text(known.error());
  // The same text as before is now a read, as the call lies inside a string.
  EXPECT_FALSE(known->write) << known->reason.value_or("");
  // The opposite case: this comment is skipped, so its quote opens nothing and `lock_fn()` is
  // code. Knowing the server must not turn into letting every versioned comment pass.
  auto still = judged("SELECT 1 /*!99999 ' */, lock_fn() AS x -- ' */");
  ASSERT_TRUE(still) << engine_error_text(still.error());
  EXPECT_THAT(still->reason.value_or(""), HasSubstr("calls lock_fn()"));
  auto plan = test::run_on(io_, mysql_explain(*client_, std::nullopt, skipped));
  EXPECT_TRUE(plan) << engine_error_text(plan.error());
  // Running the text proves the reading on the server itself: if MariaDB took `lock_fn()` for
  // code, the lock `lxcalls` would be taken and the last line would find it.
  auto ran = run(hidden_in_a_string, RunOptions{.read_only = true});
  EXPECT_TRUE(ran) << engine_error_text(ran.error());
  expect_unchanged(hidden_in_a_string);
}

} // namespace
} // namespace lanternix::engines
