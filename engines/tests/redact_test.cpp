/*
 * Runs statements of each engine kind through `redact_statement` and compares the answer,
 * character by character, with the text that may be shown: literals become `?` and the shape of
 * the statement stays. One parameterised test does the comparison, and four suites feed it cases,
 * one suite for each family of syntax. The kind travels inside the case, because the same
 * characters can be a name in one language and a literal in another. The cases share no state and
 * need no server.
 */
#include "engines/redact.hpp"

#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

// The suites fill this by position: the kind that picks the rules, the statement as typed, then
// the exact text expected.
struct RedactCase {
  EngineKind kind;
  std::string text;
  std::string redacted;
};

class RedactStatement : public ::testing::TestWithParam<RedactCase> {};

// The input is added to the failure message because the generated test names carry just an index,
// which does not tell which statement failed.
TEST_P(RedactStatement, HidesLiteralsKeepsTheShape) {
  EXPECT_EQ(redact_statement(GetParam().kind, GetParam().text), GetParam().redacted)
      << GetParam().text;
}

constexpr auto pg = EngineKind::Postgres;
constexpr auto my = EngineKind::Mysql;
constexpr auto redis = EngineKind::Redis;
constexpr auto es = EngineKind::Elastic;
constexpr auto mongo = EngineKind::Mongo;

// Double quotes enclose a name in PostgreSQL, so `"Weird""Name"` stays, but a string in MySQL, so
// `"x"` becomes `?`. A dollar-quoted body is one literal from tag to tag, while the parameter `$1`
// stays. A prefix goes with its literal: X'1F' gives `?`, not `X?`. A minus sign is an operator
// and stays, so -42 gives `-?`. Comments are copied whole, quotes included. Doubled and
// backslashed quotes must not end a string early, or the rest of a password would be left in view.
INSTANTIATE_TEST_SUITE_P(
    Sql, RedactStatement,
    ::testing::Values(
        RedactCase{pg, "SELECT * FROM t WHERE a = 'x' AND b = 5",
                   "SELECT * FROM t WHERE a = ? AND b = ?"},
        RedactCase{pg, R"(SELECT "Weird""Name" FROM t)", R"(SELECT "Weird""Name" FROM t)"},
        RedactCase{pg, "CREATE FUNCTION f() RETURNS int AS $body$ SELECT 1 $body$ LANGUAGE sql",
                   "CREATE FUNCTION f() RETURNS int AS ? LANGUAGE sql"},
        RedactCase{pg, "SELECT 1 /* keep 'this' */ -- and 'this'\n",
                   "SELECT ? /* keep 'this' */ -- and 'this'\n"},
        RedactCase{pg, "ALTER USER bob WITH PASSWORD 'it''s s3cret'",
                   "ALTER USER bob WITH PASSWORD ?"},
        RedactCase{pg, "CREATE ROLE r LOGIN PASSWORD E'a\\'b'", "CREATE ROLE r LOGIN PASSWORD ?"},
        RedactCase{pg, "SELECT B'0101', X'1F', N'n', U&'d\\0061t', e'x'", "SELECT ?, ?, ?, ?, ?"},
        RedactCase{pg, "SELECT * FROM t WHERE id = $1 AND x > 1.5e-3",
                   "SELECT * FROM t WHERE id = $1 AND x > ?"},
        RedactCase{pg, "SELECT -42", "SELECT -?"},
        RedactCase{my, R"(SELECT * FROM `t` WHERE a = "x" LIMIT 10)",
                   "SELECT * FROM `t` WHERE a = ? LIMIT ?"},
        RedactCase{my, "CREATE USER 'bob'@'%' IDENTIFIED BY 'pa''ss\\'word'",
                   "CREATE USER ?@? IDENTIFIED BY ?"},
        RedactCase{my, "SET PASSWORD FOR 'bob'@'localhost' = PASSWORD(\"x\\\"y\")",
                   "SET PASSWORD FOR ?@? = PASSWORD(?)"},
        RedactCase{my, "ALTER USER u IDENTIFIED WITH mysql_native_password BY 'p'",
                   "ALTER USER u IDENTIFIED WITH mysql_native_password BY ?"},
        RedactCase{my, "SELECT 0x1F, X'ab', b'01' # 'comment'", "SELECT ?, ?, ? # 'comment'"},
        // An unclosed quote is beyond the lexer; the walk of `mask_literals` still hides it.
        RedactCase{pg, "SELECT 'abc FROM t", "SELECT ?"},
        RedactCase{my, "INSERT INTO t VALUES (1, 'x", "INSERT INTO t VALUES (1, ?"},
        RedactCase{EngineKind{9}, "SELECT 'x'", "SELECT ?"}, RedactCase{pg, "", ""},
        RedactCase{pg, "  \n", "  \n"}));

// Each line is a command of its own, and blank lines are kept. GET and SET keep their key and hide
// each later argument with one `?`, so `SET user:1 secret EX 60` ends in three. AUTH, HELLO,
// CONFIG and CLIENT hide every argument, since a password may stand at different places in them.
// The command word matches in either case and is printed as typed. Runs of spaces between
// arguments shrink to one, and an unclosed quote counts as one argument up to the end.
INSTANTIATE_TEST_SUITE_P(
    Redis, RedactStatement,
    ::testing::Values(RedactCase{redis, "SET user:1 secret EX 60", "SET user:1 ? ? ?"},
                      RedactCase{redis, "auth pass", "auth ?"},
                      RedactCase{redis, "AUTH user pass", "AUTH ? ?"},
                      RedactCase{redis, "AUTH \"p a'ss\"", "AUTH ?"},
                      RedactCase{redis, "HELLO 3 AUTH default pw", "HELLO ? ? ? ?"},
                      RedactCase{redis, "CONFIG SET requirepass hunter2", "CONFIG ? ? ?"},
                      RedactCase{redis, "CLIENT SETNAME x", "CLIENT ? ?"},
                      RedactCase{redis, "GET  key", "GET key"},
                      RedactCase{redis, "SET 'my key' \"a b\"", "SET 'my key' ?"},
                      RedactCase{redis, "SET k ''", "SET k ?"},
                      RedactCase{redis, "SET k \"unclosed value", "SET k ?"},
                      RedactCase{redis, "PING\n   \nAUTH x\n", "PING\n   \nAUTH ?\n"},
                      RedactCase{redis, "", ""}));

// The request line is copied as typed, the case of its method included. In the JSON body keys stay
// and values are hidden one by one, so [1, 2] becomes [?, ?] and the length of a list can still be
// read. A body without a request line is treated the same way.
INSTANTIATE_TEST_SUITE_P(
    Elastic, RedactStatement,
    ::testing::Values(
        RedactCase{es, "GET /logs/_search?q=x", "GET /logs/_search?q=x"},
        RedactCase{es, "post /logs/_doc", "post /logs/_doc"},
        RedactCase{es,
                   "GET /i/_search\n{\"query\": {\"match\": {\"title\": \"hello\"}}, \"size\": 10}",
                   "GET /i/_search\n{\"query\": {\"match\": {\"title\": ?}}, \"size\": ?}"},
        RedactCase{es, "{\"ids\": [1, 2]}", "{\"ids\": [?, ?]}"}));

// A string followed by a colon is a key and stays, even when spaces come between. In these cases a
// number is hidden after a colon, a comma or an opening square bracket, and stays after a
// parenthesis or a slash or at the start: `42, 7` gives `42, ?`. Its minus sign is hidden with it,
// unlike in SQL. A slash starts a regular expression only where a value may stand and the closing
// slash is on the same line, so `1 / 2` is read as a division.
INSTANTIATE_TEST_SUITE_P(
    Mongo, RedactStatement,
    ::testing::Values(
        RedactCase{mongo, "db.c.find({age: {$gt: 30}}).limit(10)",
                   "db.c.find({age: {$gt: ?}}).limit(10)"},
        RedactCase{mongo, "db.c.find({_id: ObjectId(\"65a1\")})", "db.c.find({_id: ObjectId(?)})"},
        RedactCase{mongo, "db.c.find({name: /^bo\\/b/i, n: -1.5e-3})",
                   "db.c.find({name: ?, n: ?})"},
        RedactCase{mongo, "db.c.find({\"key\" : 'it\\'s'})", "db.c.find({\"key\" : ?})"},
        RedactCase{mongo, "db.c.find({a: 1 / 2})", "db.c.find({a: ? / 2})"},
        RedactCase{mongo, "db.c.find({a: /x\n/})", "db.c.find({a: /x\n/})"},
        RedactCase{mongo, "db.createUser({user: \"u\", pwd: \"p\\\"w\", roles: []})",
                   "db.createUser({user: ?, pwd: ?, roles: []})"},
        RedactCase{mongo, "42, 7", "42, ?"}, RedactCase{mongo, "[1, 2]", "[?, ?]"},
        RedactCase{mongo, "x = 'open", "x = ?"}));

} // namespace
} // namespace lanternix::engines
