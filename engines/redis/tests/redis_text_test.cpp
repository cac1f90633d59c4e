// The Redis engine's pure pieces: command-line quoting, classification rules and tables, reply
// cells and texts, key patterns, database numbers, server facts and the run's refusals.
#include "base/json_text.hpp"
#include "engines/redis/browse.hpp"
#include "engines/redis/classify.hpp"
#include "engines/redis/cli.hpp"
#include "engines/redis/connect.hpp"
#include "engines/redis/keyspace.hpp"
#include "engines/redis/ops.hpp"
#include "engines/redis/render.hpp"
#include "engines/redis/run.hpp"
#include "engines/value.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

// Quoting

struct SplitCase {
  std::string line;
  RespArgs args;
};

class SplitRedisArgs : public ::testing::TestWithParam<SplitCase> {};

// Double quotes decode escapes, so "a\nb" holds a real newline, while single quotes turn \' into a
// quote but leave \n as two characters. A \x without two hex digits loses just its backslash, so
// \x4g becomes x4g. A quote inside a bare word, as in a"b, is plain text, and a vertical tab does
// not separate arguments.
TEST_P(SplitRedisArgs, ReadsTheCommandLineClientsQuoting) {
  auto args = split_redis_args(GetParam().line);
  ASSERT_TRUE(args) << GetParam().line;
  EXPECT_EQ(*args, GetParam().args) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(Lines, SplitRedisArgs,
                         ::testing::Values(SplitCase{R"(SET k "a b")", {"SET", "k", "a b"}},
                                           SplitCase{R"(SET k 'it\'s')", {"SET", "k", "it's"}},
                                           SplitCase{R"(SET k "\x41")", {"SET", "k", "A"}},
                                           SplitCase{R"(SET k "\x4g")", {"SET", "k", "x4g"}},
                                           SplitCase{R"(SET k "a\nb\t\"")",
                                                     {"SET", "k", "a\nb\t\""}},
                                           SplitCase{R"(SET k 'a\nb')", {"SET", "k", "a\\nb"}},
                                           SplitCase{R"(SET k a"b)", {"SET", "k", "a\"b"}},
                                           SplitCase{R"(SET k "")", {"SET", "k", ""}},
                                           SplitCase{"GET\vkey", {"GET\vkey"}},
                                           SplitCase{"  GET \t key  ", {"GET", "key"}}));

// In the first line b follows the closing quote at once, which is refused rather than glued into
// ab. The other two reach the end with a quote still open.
TEST(SplitRedisArgsErrors, QuotingMistakesAreParseErrors) {
  EXPECT_EQ(split_redis_args(R"(SET k "a"b)").error(),
            parse_error("closing quote must be followed by a space"));
  EXPECT_EQ(split_redis_args(R"(SET k "abc)").error(), parse_error("unbalanced quotes"));
  EXPECT_EQ(split_redis_args(R"(SET k 'abc)").error(), parse_error("unbalanced quotes"));
}

TEST(CommandLines, SkipsBlanksAndCommentsAndTrimsUnicodeSpace) {
  // The indented # note is skipped, so leading space does not hide a comment. The no-break space
  // before GET, the ideographic space after a and the carriage returns are cut as well.
  EXPECT_EQ(command_lines("\n  # note\n// other\r\n\u00a0GET a\u3000\r\nPING"),
            (std::vector<std::string>{"GET a", "PING"}));
  EXPECT_TRUE(command_lines(" \n#x\n//y\n").empty());
}

// Classification

struct ClassifyCase {
  std::string line;
  std::optional<std::string> reason; // none: a read
};

class WriteReason : public ::testing::TestWithParam<ClassifyCase> {};

// Fixed rules win over the table: config and client are flagged Read below, yet CONFIG SET and
// CLIENT KILL remain writes. SET and GET are not in the table and still get a verdict, while a
// name known nowhere, such as FOO, counts as a write.
TEST_P(WriteReason, FixedRulesStoredResultsAndTables) {
  const std::map<std::string, CommandFlag> flags{{"config", CommandFlag::Read},
                                                 {"client", CommandFlag::Read},
                                                 {"client|list", CommandFlag::Read},
                                                 {"xadd", CommandFlag::Write}};
  auto args = split_redis_args(GetParam().line);
  ASSERT_TRUE(args);
  EXPECT_EQ(redis_write_reason(*args, flags), GetParam().reason) << GetParam().line;
}

// CONFIG alone is a write although config get is a read. SORT turns into a write through its STORE
// argument, and GEORADIUS through STOREDIST, which is reported with the same STORE wording.
INSTANTIATE_TEST_SUITE_P(
    Lines, WriteReason,
    ::testing::Values(ClassifyCase{"FLUSHALL", "FLUSHALL: modifies the keyspace"},
                      ClassifyCase{"eval 'return 1' 0", "EVAL: scripts may write"},
                      ClassifyCase{"CONFIG SET x y", "CONFIG: CONFIG changes server configuration"},
                      ClassifyCase{"config get maxmemory", std::nullopt},
                      ClassifyCase{"CONFIG", "CONFIG: CONFIG changes server configuration"},
                      ClassifyCase{"ACL WHOAMI", std::nullopt},
                      ClassifyCase{"ACL SETUSER bob", "ACL: ACL administration"},
                      ClassifyCase{"CLIENT LIST", std::nullopt},
                      ClassifyCase{"CLIENT KILL ID 3", "CLIENT: client administration"},
                      ClassifyCase{"MEMORY PURGE", "MEMORY: memory administration"},
                      ClassifyCase{"SLOWLOG RESET", "SLOWLOG: resets server statistics"},
                      ClassifyCase{"PUBLISH ch hi", "PUBLISH: publishes a message"},
                      ClassifyCase{"SORT mylist STORE dst", "SORT … STORE writes a key"},
                      ClassifyCase{"sort mylist", std::nullopt},
                      ClassifyCase{"GEORADIUS g 0 0 5 km STOREDIST d",
                                   "GEORADIUS … STORE writes a key"},
                      ClassifyCase{"XADD s * f v", "XADD is a write command"},
                      ClassifyCase{"SET k v", "SET is a write command"},
                      ClassifyCase{"GET k", std::nullopt},
                      ClassifyCase{"FOO bar", "unknown command FOO; treated as a write"}));

// Reply cells and texts

TEST(RespRender, ShowsRepliesAsTheCommandLineClientDoes) {
  EXPECT_EQ(resp_render(resp_simple("OK")), "OK");
  EXPECT_EQ(resp_render(resp_error("ERR x")), "(error) ERR x");
  EXPECT_EQ(resp_render(resp_integer(-3)), "(integer) -3");
  EXPECT_EQ(resp_render(resp_nil_bulk()), "(nil)");
  EXPECT_EQ(resp_render(resp_nil_array()), "(nil)");
  EXPECT_EQ(resp_render(resp_array({})), "(empty array)");
  // Doubles print without a needless fraction or an exponent: 3.0 gives 3, and 1e21 is written out
  // with its 21 zeros.
  EXPECT_EQ(resp_render(resp_double(3.0)), "(double) 3");
  EXPECT_EQ(resp_render(resp_double(1e21)), "(double) 1000000000000000000000");
  EXPECT_EQ(resp_render(resp_double(-INFINITY)), "(double) -inf");
  EXPECT_EQ(resp_render(resp_boolean(false)), "(false)");
  EXPECT_EQ(resp_render(resp_bulk("a\tb")), "\"a\\tb\"");
  // Invalid UTF-8 and control bytes become \x and two hex digits, while the valid é on the next
  // line stays readable.
  EXPECT_EQ(resp_render(resp_bulk("\xff\x07")), "\"\\xff\\x07\"");
  EXPECT_EQ(resp_render(resp_bulk("é\"\\\x01")), "\"é\\\"\\\\\\x01\"");
  EXPECT_EQ(resp_render(resp_array({resp_array({resp_simple("x"), resp_simple("y")})})),
            "1) 1) x\n   2) y");
  // With ten items the numbers are padded to the width of 10, so items 1 to 9 gain a leading
  // space.
  std::vector<RespReply> ten(10, resp_array({}));
  const std::string ten_text = resp_render(resp_array(ten));
  EXPECT_TRUE(ten_text.starts_with(" 1) (empty array)\n 2) (empty array)")) << ten_text;
  EXPECT_TRUE(ten_text.ends_with("\n10) (empty array)")) << ten_text;
}

TEST(RespCell, OneJsonCellPerReply) {
  EXPECT_EQ(resp_cell(resp_nil_bulk()), boost::json::value(nullptr));
  EXPECT_EQ(resp_cell(resp_nil_array()), boost::json::value(nullptr));
  // 2 to the power 60 is beyond what a JSON reader using doubles holds exactly, so it travels as
  // text; 42 stays a number.
  EXPECT_EQ(resp_cell(resp_integer(1LL << 60)), boost::json::value("1152921504606846976"));
  EXPECT_EQ(resp_cell(resp_integer(42)), boost::json::value(42));
  EXPECT_EQ(resp_cell(resp_double(NAN)), boost::json::value("NaN"));
  EXPECT_EQ(resp_cell(resp_error("ERR x")), boost::json::value("(error) ERR x"));
  // A lone ff byte is not valid UTF-8, so the cell carries it as hex in an object instead of a
  // string.
  EXPECT_EQ(resp_cell(resp_bulk("\xff")), boost::json::parse(R"({"$hex":"ff"})"));
  EXPECT_EQ(resp_cell(resp_array({resp_integer(1)})), boost::json::value("1) (integer) 1"));
}

TEST(RespAccessors, TextIntegerAndErrors) {
  EXPECT_EQ(resp_text(resp_double(1.5)), "1.5");
  // The invalid byte becomes U+FFFD, three bytes in UTF-8, so the original is lost here, whereas
  // resp_cell keeps it as hex.
  EXPECT_EQ(resp_text(resp_bulk("a\xff")), "a\xef\xbf\xbd");
  EXPECT_EQ(resp_text(resp_boolean(true)), std::nullopt);
  EXPECT_EQ(resp_int(resp_bulk(" 42 ")), 42);
  EXPECT_EQ(resp_int(resp_simple("x")), std::nullopt);
  // The first word of the server's error picks the error kind. NOPER, one letter short of NOPERM,
  // falls back to a query error, and the server's text is kept whole in each case.
  EXPECT_EQ(redis_reply_error(resp_error("READONLY You can't write")),
            read_only_error("READONLY You can't write"));
  EXPECT_EQ(redis_reply_error(resp_error("NOPERM no")), auth_error("NOPERM no"));
  EXPECT_EQ(redis_reply_error(resp_error("NOPER")), query_error("NOPER"));
  EXPECT_EQ(redis_reply_error(resp_simple("OK")), std::nullopt);
}

// Empty text yields the default passed in, but text that is present and unusable is an error and
// does not fall back. 4294967296 is one more than 32 unsigned bits hold and must be refused rather
// than wrap to 0.
TEST(ParseDbIndex, DefaultsSignsAndRefusals) {
  EXPECT_EQ(parse_db_index("", 5), 5u);
  EXPECT_EQ(parse_db_index(" +3 ", 0), 3u);
  EXPECT_EQ(parse_db_index("-1", 0).error(), query_error("invalid redis db -1"));
  EXPECT_EQ(parse_db_index("abc", 0).error(), query_error("invalid redis db abc"));
  EXPECT_EQ(parse_db_index("4294967296", 0).error(), query_error("invalid redis db 4294967296"));
}

// Key patterns

TEST(KeyPattern, ReplacesIdLikeSegments) {
  EXPECT_EQ(key_pattern("user:1:name"), "user:*:name");
  EXPECT_EQ(key_pattern("login:3f2a9c0e-11aa"), "login:*");
  EXPECT_EQ(key_pattern("order/2024-05/123"), "order/2024-05/*");
  // Eight hex digits with numbers among them are replaced; deadbeef on the next line is hex too,
  // but all letters, and stays.
  EXPECT_EQ(key_pattern("user:3f9a2b7c"), "user:*");
  EXPECT_EQ(key_pattern("cache:deadbeef"), "cache:deadbeef");
  EXPECT_EQ(key_pattern("tok:abcdefghijklmn12"), "tok:*");
  EXPECT_EQ(key_pattern("12345"), "*");
  EXPECT_EQ(key_pattern("a:b/c"), "a:b/c");
  // The empty segment between the colons survives, so the separators keep their number.
  EXPECT_EQ(key_pattern("a::1"), "a::*");
}

TEST(KeyGroups, LargestFirstThenByPatternWithSortedTypes) {
  // The first two keys share user:*:name and form the one group of two, which goes first. The
  // three groups of one tie and are ordered by pattern, so a precedes b although it was added
  // later. Likewise hash is listed before string, which was met first.
  auto groups = collect_key_groups({{"user:1:name", "string"},
                                    {"user:2:name", "hash"},
                                    {"user:3:email", "string"},
                                    {"b", "list"},
                                    {"a", "list"}});
  const auto json = redis_key_patterns(groups);
  // Comparing printed text also pins the order of the members, which comparing JSON objects would
  // not.
  EXPECT_EQ(
      base::to_json_text(json),
      R"([{"pattern":"user:*:name","count":2,"types":["hash","string"],"example":"user:1:name"},)"
      R"({"pattern":"a","count":1,"types":["list"],"example":"a"},)"
      R"({"pattern":"b","count":1,"types":["list"],"example":"b"},)"
      R"({"pattern":"user:*:email","count":1,"types":["string"],"example":"user:3:email"}])");
}

TEST(ScanPageText, TheMembersAsTheirJsonValuesWouldPrint) {
  // This is 9007199254740992, the first integer past the exact range. The last case expects it in
  // quotes as size and as total, while 1000000 stays a bare number.
  const std::uint64_t unsafe = static_cast<std::uint64_t>(max_safe_integer) + 1;
  struct Case {
    ScanPage page;
    std::string text;
  };
  for (const Case& one : {
           Case{ScanPage{}, R"("cursor":"0","keys":[],"scanned":0,"total":null)"},
           Case{ScanPage{"1792",
                         {{"user:1", "hash", -1, 72}, {"a\"b\n\u00e9", "string", 30, std::nullopt}},
                         3,
                         1000000},
                R"("cursor":"1792","keys":[{"key":"user:1","type":"hash","ttl":-1,"size":72},)"
                R"({"key":"a\"b\né","type":"string","ttl":30,"size":null}],)"
                R"("scanned":3,"total":1000000)"},
           Case{ScanPage{"0", {{"big", "list", -2, unsafe}}, 1, unsafe},
                R"("cursor":"0","keys":[{"key":"big","type":"list","ttl":-2,)"
                R"("size":"9007199254740992"}],"scanned":1,"total":"9007199254740992")"},
       }) {
    base::JsonTextWriter out;
    write_scan_page_members(out, one.page);
    EXPECT_EQ(std::move(out).finish(), one.text);
  }
}

// Connect pieces

TEST(RedisServerFacts, VersionModeAndValkey) {
  auto facts = redis_server_facts("# Server\r\nredis_version:7.2.4\r\nredis_mode:standalone\r\n");
  EXPECT_EQ(facts.version, "7.2.4");
  EXPECT_EQ(facts.major, 7u);
  EXPECT_TRUE(facts.caps.at("memory_usage"));
  EXPECT_TRUE(facts.caps.at("scan_type"));
  EXPECT_TRUE(facts.caps.at("multi_db"));
  // On plain Redis the valkey key is absent rather than false, so look it up with contains first;
  // at throws on a missing key.
  EXPECT_FALSE(facts.caps.contains("valkey"));

  // Bare newlines parse as well as CRLF. SCAN has no TYPE option in version 5, and a cluster
  // offers database 0 alone.
  auto old = redis_server_facts("redis_version:5.0.14\nredis_mode:cluster\n");
  EXPECT_FALSE(old.caps.at("scan_type"));
  EXPECT_FALSE(old.caps.at("multi_db"));

  std::string info;
  // HELLO's flat list of names and values is added to the INFO text in a form redis_server_facts
  // reads, so one parser serves both sources.
  append_hello_info(info,
                    resp_array({resp_bulk("server"), resp_bulk("valkey"), resp_bulk("version"),
                                resp_bulk("8.1.0"), resp_bulk("mode"), resp_bulk("standalone")}));
  auto valkey = redis_server_facts(info);
  EXPECT_EQ(valkey.version, "8.1.0");
  EXPECT_TRUE(valkey.caps.at("valkey"));

  auto unknown = redis_server_facts("");
  EXPECT_EQ(unknown.version, "unknown");
  EXPECT_EQ(unknown.major, 0u);
}

// An unusable saved database quietly becomes 0, unlike in parse_db_index, which refuses -1 and
// abc.
TEST(RedisDefaultDb, SavedDatabaseOrZero) {
  ConnParams params;
  for (const auto& [text, db] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"3", 3}, {" 3 ", 3}, {"+3", 3}, {"-1", 0}, {"x", 0}, {"", 0}}) {
    params.database = text;
    EXPECT_EQ(redis_default_db(params), db) << text;
  }
}

// Run pieces

TEST(RedisRefusal, StreamingAndProtocolChangingCommands) {
  EXPECT_EQ(
      redis_refusal({"subscribe", "news"}),
      unsupported_error("SUBSCRIBE streams replies and is not supported in the command line"));
  EXPECT_EQ(redis_refusal({"RESET"}),
            unsupported_error("RESET is not supported (it would drop authentication)"));
  EXPECT_EQ(redis_refusal({"HELLO", "3"}), unsupported_error("only RESP2 (HELLO 2) is supported"));
  EXPECT_EQ(redis_refusal({"HELLO"}), std::nullopt);
  EXPECT_EQ(redis_refusal({"HELLO", "2"}), std::nullopt);
  EXPECT_EQ(redis_refusal({"client", "reply", "off"}),
            unsupported_error("CLIENT REPLY is not supported"));
}

// True marks state that would stay on the connection for its next user: a login, a name, watched
// keys. CLIENT is judged by its subcommand, and SELECT by the second argument, so SELECT 3 gives
// both answers.
TEST(RedisChangesSession, WhatThePoolCannotUndo) {
  EXPECT_TRUE(redis_changes_session({"AUTH", "u", "p"}, false));
  EXPECT_TRUE(redis_changes_session({"client", "setname", "x"}, false));
  EXPECT_FALSE(redis_changes_session({"CLIENT", "LIST"}, false));
  EXPECT_FALSE(redis_changes_session({"SELECT", "3"}, false));
  EXPECT_TRUE(redis_changes_session({"SELECT", "3"}, true));
  EXPECT_TRUE(redis_changes_session({"WATCH", "k"}, false));
  EXPECT_FALSE(redis_changes_session({"GET", "k"}, false));
}

TEST(RedisCommandResult, TablesByReplyShape) {
  const auto pairs =
      resp_array({resp_bulk("a"), resp_bulk("1.5"), resp_bulk("b"), resp_bulk("inf")});
  // The option is recognised in lower case too. It makes two rows of member and score out of the
  // four flat elements.
  auto scored = redis_command_result("ZRANGE z 0 -1 WITHSCORES", false,
                                     {"ZRANGE", "z", "0", "-1", "withscores"}, pairs, 10, false);
  ASSERT_EQ(scored.columns.size(), 2u);
  EXPECT_EQ(scored.columns[1], column("score", "double"));
  EXPECT_EQ(scored.rows[0][1], boost::json::value(1.5));
  // JSON has no infinity, so this score stays text even though the column is declared double.
  EXPECT_EQ(scored.rows[1][1], boost::json::value("inf"));

  // Without the option each element is its own row, so the limit of 3 cuts the same four elements
  // and sets truncated.
  auto plain =
      redis_command_result("ZRANGE z 0 -1", false, {"ZRANGE", "z", "0", "-1"}, pairs, 3, false);
  EXPECT_EQ(plain.columns[0], column("#", "integer"));
  EXPECT_EQ(plain.rows.size(), 3u);
  EXPECT_TRUE(plain.truncated);

  // A write's integer reply becomes the affected count. The OK of SET tells no count, so affected
  // stays empty rather than 0.
  auto deleted =
      redis_command_result("DEL a b", true, {"DEL", "a", "b"}, resp_integer(2), 10, false);
  EXPECT_EQ(deleted.affected, 2u);
  EXPECT_EQ(deleted.columns[0], column("value", "integer"));
  auto set = redis_command_result("SET a b", true, {"SET", "a", "b"}, resp_simple("OK"), 10, false);
  EXPECT_EQ(set.affected, std::nullopt);
  // An HGETALL row takes a field and a value, so two rows need four elements; LRANGE needs one per
  // row.
  EXPECT_EQ(redis_element_cap({"HGETALL", "h"}, 2), 4u);
  EXPECT_EQ(redis_element_cap({"LRANGE", "l", "0", "-1"}, 2), 2u);
}

// Duplicates stay, in order. MSET skips the values between its keys. EVAL goes by its key count: 2
// takes x and y and leaves z out, and a count of 5 with one argument left yields that one instead
// of reading past the end.
TEST(RedisWriteKeys, KeysEachWriteNames) {
  EXPECT_EQ(redis_write_keys({"DEL", "a", "b", "a"}), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(redis_write_keys({"MSET", "k1", "x", "k2", "y"}),
            (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(redis_write_keys({"EVAL", "s", "2", "x", "y", "z"}),
            (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(redis_write_keys({"EVAL", "s", "5", "x"}), (std::vector<std::string>{"x"}));
  // No value means the write cannot be tied to named keys; an empty list means that the command
  // takes keys but none were given.
  EXPECT_EQ(redis_write_keys({"FLUSHDB"}), std::nullopt);
  EXPECT_EQ(redis_write_keys({"INCR"}), std::vector<std::string>{});
}

} // namespace
} // namespace lanternix::engines
