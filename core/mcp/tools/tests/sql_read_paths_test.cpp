// SQL texts that MariaDB reads otherwise than a plain reading would (versioned comments above and
// below its version, MariaDB's own /*M! form, "--" before a control character), on the read
// paths against the real server: in a protected environment the window asks before each one,
// the query tool with a read-only token refuses it, the explain tool plans nothing that changes
// the server, and a second session sees no lock, no file, no ended session and no changed
// setting. The reads among such texts answer at once.
#include "core/mcp/tools/tests/tools_fixture.hpp"
#include "core/tests/mariadb_session.hpp"

#include <filesystem>

namespace lanternix::core::test {
namespace {

constexpr std::string_view query_refusal =
    "read_only: query only runs reads; use execute for writes (the user approves them)";

struct SqlReadPaths : ToolsFixture {
  void SetUp() override {
    maria = mariadb();
    CONN_SERVER_OR_SKIP(maria);
    set_language_english(true);
    new_env("prod", true);
    conn = save_mariadb(*maria);
    start_server();
    new_token(R"("readOnly":true)");
    other.emplace(*maria);
  }

  lanternix::testing::MariaDbServer* maria = nullptr;
  std::string conn;
  std::optional<MariaDbSession> other;
};

// What a text would have done, and how a second session sees whether it did.
struct Hostile {
  std::string text;
  std::string lock; // a named lock it would take, or none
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
    auto asked = run(conn, each.text);
    ASSERT_FALSE(asked) << each.text;
    EXPECT_EQ(asked.error().code, "needs_confirm") << each.text << ": " << error_text(asked);
    EXPECT_EQ(refusal_of("query", arguments(conn, each.text)), query_refusal) << each.text;
    // A plan, or a refusal: either way nothing below may have changed.
    tool("explain", arguments(conn, each.text));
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
    auto ran = run(conn, read.text);
    ASSERT_TRUE(ran) << read.text << ": " << error_text(ran);
    const auto& results = ran->at("results").as_array();
    ASSERT_EQ(results.size(), 1u) << read.text;
    EXPECT_EQ(results[0].at("columns").as_array().size(), read.columns) << read.text;
    const auto answered = answer_of("query", arguments(conn, read.text));
    EXPECT_TRUE(answered.is_object()) << read.text;
  }
}

} // namespace
} // namespace lanternix::core::test
