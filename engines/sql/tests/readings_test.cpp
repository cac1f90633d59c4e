// Texts that MySQL-family servers read differently by flavour and version: each is lexed, split
// and judged as the named server reads it, and where the server is not known, a write in any
// reading is a write. The expected readings were checked against a real MariaDB 10.11.
#include "engines/sql/classify.hpp"
#include "engines/sql/dialect.hpp"
#include "engines/sql/guard.hpp"
#include "engines/sql/lexer.hpp"
#include "engines/sql/reading_probe.hpp"
#include "engines/sql/split.hpp"
#include "engines/sql/sql_plan.hpp"

#include <gtest/gtest.h>
#include <set>

namespace lanternix::engines {
namespace {

constexpr SqlDialect mariadb_10_11{SqlFlavour::Mariadb, 101119, true};
constexpr SqlDialect mysql_8_0{SqlFlavour::Mysql, 80036, false};

// The code lexemes' texts (words upper-cased), one space between.
std::string code_of(std::string_view text, SqlDialect dialect) {
  std::string out;
  for (const auto& lexeme : sql_code_lexemes(text, dialect)) {
    out += out.empty() ? "" : " ";
    out += lexeme.kind == LexKind::String ? "'" + lexeme.text + "'" : lexeme.text;
  }
  return out;
}

TEST(ServerReadings, VersionedCommentsReadAsTheServerDoes) {
  struct Case {
    const char* text;
    SqlDialect dialect;
    const char* code;
  };
  const Case cases[] = {
      {"SELECT 1 /*!50000 , 2 */", mariadb_10_11, "SELECT 1 , 2"},
      {"SELECT 1 /*!50000 , 2 */", mysql_8_0, "SELECT 1 , 2"},
      {"SELECT 1 /*! , 2 */", mysql_8_0, "SELECT 1 , 2"},
      {"SELECT 1 /*!1234 , 2 */", mariadb_10_11, "SELECT 1 1234 , 2"},
      {"SELECT 1 /*!99999 , 2 */", mariadb_10_11, "SELECT 1"},
      {"SELECT 1 /*!99999 , 2 */", mysql_8_0, "SELECT 1"},
      {"SELECT 1 /*!80036 , 2 */", mysql_8_0, "SELECT 1 , 2"},
      {"SELECT 1 /*!80037 , 2 */", mysql_8_0, "SELECT 1"},
      // MariaDB skips MySQL's 5.7 to 9.x versions, and runs its own with the M.
      {"SELECT 1 /*!50700 , 2 */", mariadb_10_11, "SELECT 1"},
      {"SELECT 1 /*!50700 , 2 */", mysql_8_0, "SELECT 1 , 2"},
      {"SELECT 1 /*!50699 , 2 */", mariadb_10_11, "SELECT 1 , 2"},
      {"SELECT 1 /*M!50700 , 2 */", mariadb_10_11, "SELECT 1 , 2"},
      {"SELECT 1 /*M!101119 , 2 */", mariadb_10_11, "SELECT 1 , 2"},
      {"SELECT 1 /*M!101120 , 2 */", mariadb_10_11, "SELECT 1"},
      {"SELECT 1 /*!101120 , 2 */", mariadb_10_11, "SELECT 1"},
      {"SELECT 1 /*M! , 2 */", mariadb_10_11, "SELECT 1 , 2"},
      // MySQL does not know the M: a plain comment.
      {"SELECT 1 /*M! , 2 */", mysql_8_0, "SELECT 1"},
      {"SELECT 1 /*M!50000 , 2 */", mysql_8_0, "SELECT 1"},
      // A skipped versioned comment may hold one plain comment; a quote inside counts for nothing.
      {"SELECT 1 /*!99999 /* */ ' */, 2 -- '", mariadb_10_11, "SELECT 1 , 2"},
      {"SELECT 1 /*!99999 /* /* */ , 2 */ , 3", mariadb_10_11, "SELECT 1 , 3"},
      // The first "*/" ends a running comment, however many markers opened it.
      {"SELECT 1 /*!50000 , 2 /*!50000 , 3 */ , 4 */", mariadb_10_11, "SELECT 1 , 2 , 3 , 4 * /"},
      {"SELECT 1 /*!50000 , 2 /* x */ , 3 */", mariadb_10_11, "SELECT 1 , 2 , 3"},
      {"SELECT 1 /*!50000 , ' */ ' */", mariadb_10_11, "SELECT 1 , ' */ '"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(c.text, c.dialect), c.code)
        << c.text << " on " << static_cast<int>(c.dialect.flavour) << " " << c.dialect.version;
  }
}

TEST(ServerReadings, DashesStartACommentBeforeEveryControlCharacter) {
  for (int byte = 0; byte < 0x80; ++byte) {
    // Server and program agree: a comment hides the quote and the call runs; no comment, and
    // the quotes hide the call.
    std::string text = "SELECT 1 --";
    text.push_back(static_cast<char>(byte));
    text.append("'\n, GET_LOCK('k', 0) -- '");
    // A line feed ends the comment at once, so the quote counts again. "#" hides the quote
    // itself, a quote closes it, and ";" leaves a second statement of a word of its own.
    const bool hides_the_quote = (byte <= 0x20 || byte == 0x7F) && byte != '\n';
    const bool own_reading = byte == '#' || byte == '\'' || byte == ';';
    const bool write = hides_the_quote || own_reading;
    EXPECT_EQ(classify_sql(text, mariadb_10_11).write, write) << "byte " << byte;
    EXPECT_EQ(classify_sql(text, any_mysql_dialect).write, write) << "byte " << byte;
  }
  EXPECT_EQ(split_statements("SELECT 1 --\x7f; SELECT 2\n; SELECT 3", mariadb_10_11),
            (std::vector<std::string>{"SELECT 1 --\x7f; SELECT 2", "SELECT 3"}));
}

TEST(ServerReadings, AWriteInAnyReadingIsAWrite) {
  struct Case {
    const char* name;
    std::string text;
    bool on_mariadb; // the write verdict on MariaDB 10.11
    bool on_mysql;   // on MySQL 8.0
  };
  const Case cases[] = {
      {"lock_behind_a_later_version", "SELECT 1 /*!99999 ' */, GET_LOCK(0x7436, 0) -- ' */", true,
       true},
      {"outfile_behind_a_later_version", "SELECT 1 /*!99999 ' */ INTO OUTFILE '/tmp/lx' -- ' */",
       true, true},
      {"lock_behind_a_mysql_version", "SELECT 1 /*!50700 ' */, GET_LOCK('k', 0) -- '", true, false},
      {"lock_behind_a_maria_marker", "SELECT 1 /*M!100000 ' */, GET_LOCK('k', 0) -- '", false,
       true},
      {"lock_inside_a_running_comment", "SELECT 1 /*!50000 , GET_LOCK('k', 0) */", true, true},
      {"lock_after_a_nested_comment", "SELECT 1 /*!99999 /* */ ' */, GET_LOCK('k', 0) -- '", true,
       true},
      {"kill_in_a_block", "BEGIN NOT ATOMIC SELECT 1 /*!99999 ' */; KILL 7; -- ' */; END", true,
       true},
      {"set_global_in_a_block",
       "BEGIN NOT ATOMIC SELECT 1 /*!99999 ' */; SET GLOBAL max_connections = 9; -- ' */; END",
       true, true},
      {"a_read_stays_a_read", "SELECT 1 /*!50000 , 2 */", false, false},
      {"a_later_read_stays_a_read", "SELECT 1 /*!99999 , 2 */", false, false},
      {"maria_read_stays_a_read", "SELECT 1 /*M!100000 , 2 */", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_sql(c.text, mariadb_10_11).write, c.on_mariadb) << c.name;
    EXPECT_EQ(classify_sql(c.text, mysql_8_0).write, c.on_mysql) << c.name;
    EXPECT_EQ(classify_sql(c.text, any_mysql_dialect).write, c.on_mariadb || c.on_mysql) << c.name;
    EXPECT_EQ(classify_sql(c.text, false).write, c.on_mariadb || c.on_mysql) << c.name;
  }
}

TEST(ServerReadings, TheGuardAndTheTransactionRolesJudgeEveryReading) {
  // Skipped, the comment leaves SET SESSION TRANSACTION READ WRITE; run, a string.
  const std::string off = "SET /*!99999 @x = ' */ SESSION TRANSACTION READ WRITE -- ' */";
  EXPECT_TRUE(read_only_guard(off, mariadb_10_11));
  EXPECT_TRUE(read_only_guard(off, any_mysql_dialect));
  EXPECT_FALSE(read_only_guard(off, SqlDialect{SqlFlavour::Mysql, 100000, true}));
  // COMMIT in one reading, part of a SELECT in the other.
  const std::string commit = "/*!99999 SELECT 1 */ COMMIT";
  EXPECT_EQ(transaction_role(commit, mariadb_10_11), TxRole::Ends);
  EXPECT_EQ(transaction_role(commit, any_mysql_dialect), std::nullopt);
  EXPECT_FALSE(plan_sql_run(commit, any_mysql_dialect, true));
  EXPECT_TRUE(plan_sql_run(commit, mariadb_10_11, true));
  EXPECT_TRUE(needs_session_reset("/*!99999 SELECT 1, */ BEGIN", any_mysql_dialect));
}

TEST(ServerReadings, OpeningAHandlerIsAWriteAndReadingThroughOneIsNot) {
  const std::string reason =
      "HANDLER … OPEN keeps the table open, and locked against changes, on the session after the "
      "run";
  for (const char* text : {"HANDLER t OPEN", "handler `t` open as h", "HANDLER db.t OPEN h",
                           "HANDLER t /*!50000 OPEN */"}) {
    const SqlClass verdict = classify_sql(text, mariadb_10_11);
    EXPECT_TRUE(verdict.write) << text;
    EXPECT_EQ(verdict.reason, reason) << text;
    EXPECT_TRUE(opens_handler(text, mariadb_10_11)) << text;
  }
  for (const char* text : {"HANDLER t READ FIRST", "HANDLER t READ idx NEXT LIMIT 5",
                           "HANDLER t CLOSE", "HANDLER t /*!99999 OPEN */ CLOSE"}) {
    EXPECT_FALSE(classify_sql(text, mariadb_10_11).write) << text;
    EXPECT_FALSE(opens_handler(text, mariadb_10_11)) << text;
  }
  EXPECT_TRUE(opens_handler("HANDLER t /*!99999 OPEN */ CLOSE", any_mysql_dialect));
}

TEST(ServerReadings, AGaleraNodeRunsItsConsistencyComment) {
  EXPECT_EQ(sql_readings("SELECT 1 /*!99997 , 2 */", mariadb_10_11)->size(), 2u);
  EXPECT_EQ(sql_readings("SELECT 1 /*!99998 , 2 */", mariadb_10_11)->size(), 1u);
  for (const char* text :
       {"SELECT 1 /*!99997 INTO OUTFILE '/tmp/lx' */", "SELECT 1 /*!99997 , GET_LOCK('k', 0) */",
        "SELECT 1 /*!099997 , GET_LOCK('k', 0) */"}) {
    EXPECT_TRUE(classify_sql(text, mariadb_10_11).write) << text;
    EXPECT_TRUE(classify_sql(text, any_mysql_dialect).write) << text;
  }
  EXPECT_FALSE(classify_sql("SELECT 1 /*!99997 , 2 */", mariadb_10_11).write);
  EXPECT_EQ(code_of("SELECT 1 /*!99997 , 2 */", {SqlFlavour::Mariadb, 101119, true, true}),
            "SELECT 1 , 2");
  EXPECT_EQ(code_of("SELECT 1 /*!99997 , 2 */", mariadb_10_11), "SELECT 1");
}

// MariaDB fills a one-row derived table while it plans, so what it calls runs under a plain
// EXPLAIN; PostgreSQL's plain EXPLAIN runs nothing.
TEST(ServerReadings, AnExplainIsJudgedForWhatItsStatementCalls) {
  for (const char* text : {"EXPLAIN SELECT * FROM (SELECT GET_LOCK('k', 0) AS g) d",
                           "EXPLAIN SELECT * FROM (SELECT 1 /*!99999 ' */, GET_LOCK('k', 0) AS g "
                           "-- ' */\n) d",
                           "DESCRIBE SELECT * FROM (SELECT NEXTVAL(s) AS v) d"}) {
    const SqlClass verdict = classify_sql(text, mariadb_10_11);
    EXPECT_TRUE(verdict.write) << text;
  }
  EXPECT_FALSE(classify_sql("EXPLAIN SELECT * FROM t", mariadb_10_11).write);
  EXPECT_FALSE(classify_sql("EXPLAIN SELECT pg_advisory_lock(1)", postgres_dialect).write);
}

TEST(ServerReadings, AnOptimizerHintHoldingAQuoteIsAWhereHintsAreRead) {
  const std::string text = "SELECT /*+ BKA('*/ ' */ 1, GET_LOCK('x', 0) AS l -- ') */";
  const std::string reason =
      "an optimizer hint holding a quote may end past its first */; treated as a write";
  EXPECT_EQ(classify_sql(text, mysql_8_0).reason, reason);
  EXPECT_EQ(classify_sql(text, any_mysql_dialect).reason, reason);
  EXPECT_EQ(classify_sql(text, SqlDialect{SqlFlavour::Mariadb, 120001, true}).reason, reason);
  // MariaDB 10.11 reads no hints: a plain comment, and the quotes hide the call from it too.
  EXPECT_FALSE(classify_sql(text, mariadb_10_11).write);
  EXPECT_FALSE(classify_sql("SELECT /*+ MAX_EXECUTION_TIME(1000) */ 1", mysql_8_0).write);
}

// MariaDB's reads under SERIALIZABLE take shared locks on every row they read.
TEST(ServerReadings, SettingSerializableIsAWrite) {
  for (const char* text :
       {"SET SESSION TRANSACTION ISOLATION LEVEL SERIALIZABLE",
        "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE", "set tx_isolation = 'serializable'",
        "SET @@session.transaction_isolation = \"SERIALIZABLE\"",
        "SET STATEMENT tx_isolation = 'SERIALIZABLE' FOR SELECT 1",
        "SET /*!50000 TRANSACTION ISOLATION LEVEL SERIALIZABLE */"}) {
    const SqlClass verdict = classify_sql(text, mariadb_10_11);
    EXPECT_TRUE(verdict.write) << text;
    EXPECT_EQ(verdict.reason, "SERIALIZABLE reads lock the rows they read") << text;
  }
  EXPECT_FALSE(
      classify_sql("SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED", mariadb_10_11).write);
  EXPECT_FALSE(
      classify_sql("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE", postgres_dialect).write);
}

TEST(ServerReadings, ATidbCommentIsAWriteWhereTheServerIsNotKnown) {
  const std::string text = "SELECT 1 /*T![x] , GET_LOCK('k', 0) */";
  EXPECT_TRUE(classify_sql(text, any_mysql_dialect).write);
  EXPECT_TRUE(classify_sql(text, mysql_dialect_of("8.0.11-TiDB-v7.5.0")).write);
  EXPECT_FALSE(classify_sql(text, mariadb_10_11).write);
}

TEST(ServerReadings, ANulByteIsAWrite) {
  // libpq sends the text up to the NUL; MariaDB reads the NUL as no token at all.
  const std::string text("SELECT 1 --\0\n, pg_terminate_backend(7)", 38);
  for (const SqlDialect dialect : {postgres_dialect, mariadb_10_11, any_mysql_dialect}) {
    const SqlClass verdict = classify_sql(text, dialect);
    EXPECT_TRUE(verdict.write);
    EXPECT_EQ(verdict.keyword, "select");
    EXPECT_EQ(verdict.reason, "holds a NUL byte; treated as a write");
  }
  EXPECT_FALSE(classify_sql("SELECT 1", postgres_dialect).write);
}

TEST(ServerReadings, TooManyReadingsIsAWrite) {
  std::string text = "SELECT 1";
  for (int version = 50001; version < 50041; ++version)
    text += " /*!" + std::to_string(version) + " + 1 */";
  EXPECT_EQ(sql_readings(text, any_mysql_dialect), std::nullopt);
  const SqlClass verdict = classify_sql(text, any_mysql_dialect);
  EXPECT_TRUE(verdict.write);
  EXPECT_EQ(verdict.keyword, "select");
  EXPECT_EQ(verdict.reason, std::string(too_many_readings));
  EXPECT_FALSE(classify_sql(text, mariadb_10_11).write);
  EXPECT_TRUE(read_only_guard(text, any_mysql_dialect));
}

TEST(ServerReadings, TheDialectComesFromTheVersionTheServerReports) {
  struct Case {
    const char* version;
    SqlDialect dialect;
  };
  const Case cases[] = {
      {"10.11.19-MariaDB-0+deb12u1", {SqlFlavour::Mariadb, 101119, true}},
      {"5.5.5-10.6.12-MariaDB", {SqlFlavour::Mariadb, 100612, true}},
      {"11.4.2-MariaDB-log", {SqlFlavour::Mariadb, 110402, true}},
      {"8.0.36", {SqlFlavour::Mysql, 80036, false}},
      {"8.4.0-commercial", {SqlFlavour::Mysql, 80400, false}},
      {"", {SqlFlavour::MysqlOrMariadb, 0, true}},
      {"weird", {SqlFlavour::MysqlOrMariadb, 0, true}},
      {"MariaDB", {SqlFlavour::Mariadb, 0, true}},
      {"8.100.1", {SqlFlavour::MysqlOrMariadb, 0, true}},
      {"8.0.11-TiDB-v7.5.0", {SqlFlavour::MysqlOrMariadb, 0, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mysql_dialect_of(c.version), c.dialect) << c.version;
  }
  EXPECT_TRUE(mysql_dialect_of("10.11.19-MariaDB").known());
  EXPECT_FALSE(mysql_dialect_of("MariaDB").known());
}

// The server's answer to the probe, not its banner, keeps a reading: a proxy naming MySQL in
// front of MariaDB, a Galera node and a server that reads nothing the expected way.
TEST(ServerReadings, TheReadingIsKeptOnlyWhereTheServerAnswersAsItWould) {
  const std::string maria_probe = reading_probe(mariadb_10_11);
  EXPECT_EQ(reading_probe_sum(maria_probe, mariadb_10_11), 1 + 2 + 16 + 64);
  EXPECT_EQ(checked_dialect(mariadb_10_11, 83), mariadb_10_11);
  SqlDialect galera = mariadb_10_11;
  galera.galera = true;
  EXPECT_EQ(checked_dialect(mariadb_10_11, 91), galera);
  EXPECT_EQ(reading_probe_sum(reading_probe(mysql_8_0), mysql_8_0), 1 + 4 + 16);
  EXPECT_EQ(checked_dialect(mysql_8_0, 21), mysql_8_0);
  // MariaDB behind a banner of MySQL 8.0.36.
  EXPECT_EQ(reading_probe_sum(reading_probe(mysql_8_0), mariadb_10_11), 1 + 2 + 64 + 128);
  EXPECT_EQ(checked_dialect(mysql_8_0, 195), any_mysql_dialect);
  EXPECT_EQ(checked_dialect(mariadb_10_11, 21), any_mysql_dialect);
  EXPECT_EQ(checked_dialect(mariadb_10_11, std::nullopt), any_mysql_dialect);
  EXPECT_EQ(checked_dialect(any_mysql_dialect, 83), any_mysql_dialect);
}

// A pool that reaches another server later (an upgrade, a fail-over) opens no session there.
TEST(ServerReadings, AConnectionToAnotherServerIsRefused) {
  ReadingServer server;
  EXPECT_EQ(server.judge("10.11.19-MariaDB-0+deb12u1"), std::nullopt);
  EXPECT_EQ(server.judge("10.11.19-MariaDB-0+deb12u1"), std::nullopt);
  EXPECT_EQ(server.judge("11.4.2-MariaDB"),
            "the server now reports version 11.4.2-MariaDB, not 10.11.19-MariaDB-0+deb12u1 as "
            "when this connection opened, and may read texts otherwise: reconnect");
  EXPECT_EQ(server.judge("10.11.19-MariaDB-0+deb12u1"), std::nullopt);
}

TEST(ServerReadings, MysqlReadsASixthVersionDigitOneWayOrTheOther) {
  // Five digits: version 10000 runs and "0 , GET_LOCK" follows; six: 100000 is skipped.
  const std::string text = "SELECT 1 /*!100000 ' */, GET_LOCK('k', 0) -- '";
  const auto readings = sql_readings(text, mysql_8_0);
  ASSERT_TRUE(readings);
  EXPECT_EQ(readings->size(), 2u);
  EXPECT_TRUE(classify_sql(text, mysql_8_0).write);
}

// One reading per server, the same for the classifier and the call check, and every reading
// where the server is not known: a quote in a comment the server skips hides nothing.
TEST(ServerReadings, EachReadingIsTheTextAsOneServerReadsIt) {
  struct Case {
    const char* text;
    SqlDialect dialect;
    std::set<std::string> codes; // of every reading
  };
  const Case cases[] = {
      {"SELECT 1", any_mysql_dialect, {"SELECT 1"}},
      {"SELECT 1 /*!50000 , 2 */", mariadb_10_11, {"SELECT 1 , 2"}},
      {"SELECT 1 /*!99999 , 2 */", mariadb_10_11, {"SELECT 1"}},
      {"SELECT 1 /*!60000 , 2 */", mysql_8_0, {"SELECT 1 , 2"}},
      {"SELECT 1 /*!90000 , 2 */", mysql_8_0, {"SELECT 1"}},
      {"SELECT 1 /*M!100000 , 2 */", mysql_8_0, {"SELECT 1"}},
      {"SELECT 1 /*M!100000 , 2 */", mariadb_10_11, {"SELECT 1 , 2"}},
      {"SELECT '/*!50000' /*!99999 ' */, 2 -- ' */", mariadb_10_11, {"SELECT '/*!50000' , 2"}},
      {"SELECT 1 /*!99999 ' */, 2 -- ' */",
       any_mysql_dialect,
       {"SELECT 1 , 2", "SELECT 1 ' */, 2 -- '"}},
  };
  for (const auto& c : cases) {
    const auto readings = sql_readings(c.text, c.dialect);
    ASSERT_TRUE(readings) << c.text;
    std::set<std::string> codes;
    for (const SqlDialect& reading : *readings)
      codes.insert(code_of(c.text, reading));
    EXPECT_EQ(codes, c.codes) << c.text;
  }
}

} // namespace
} // namespace lanternix::engines
