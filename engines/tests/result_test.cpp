/*
 * Checks the functions that turn engine answers into results, and the lenient readers of JSON
 * values and version texts. Results are built, then compared both as fields and as their full JSON
 * text, which also fixes the key order and whether a number is written as a number or as text. The
 * tests work on values made in place, with no server and no shared state, and can run in any
 * order.
 */
#include "base/json_text.hpp"
#include "engines/json_read.hpp"
#include "engines/result.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

// Absent documents are written as `"docs":null`, so the JSON tells "no documents to speak of" from
// a list that happens to be empty.
TEST(ResultBuilders, DocsResultWithoutDocsHasNoTable) {
  auto result = docs_result("db.c.find()", false, std::nullopt, 7);
  EXPECT_TRUE(result.columns.empty());
  EXPECT_TRUE(result.rows.empty());
  EXPECT_FALSE(result.docs);
  EXPECT_EQ(
      base::to_json_text(statement_result_json(result)),
      R"({"columns":[],"rows":[],"docs":null,"text":null,"affected":null,"total":null,)"
      R"j("truncated":false,"elapsedMs":7,"statement":"db.c.find()","write":false,"limited":null})j");
}

// 9007199254740992 is 2^53, one above the largest integer a double-based reader can rely on. The
// row cell and the total are therefore written as strings, while the document keeps the plain
// number.
TEST(ResultBuilders, CountBeyondSafeIntegersIsTextInTheRowOnly) {
  auto result = count_result("count", 9007199254740992, 3);
  EXPECT_EQ(result.columns, (std::vector<Column>{{"count", "long"}}));
  EXPECT_EQ(base::to_json_text(statement_result_json(result)),
            R"({"columns":[{"name":"count","typeName":"long"}],"rows":[["9007199254740992"]],)"
            R"("docs":[{"count":9007199254740992}],"text":"9007199254740992","affected":null,)"
            R"("total":"9007199254740992","truncated":false,"elapsedMs":3,"statement":"count",)"
            R"("write":false,"limited":null})");
  // The total in memory stays an unsigned integer; turning it into text happens when the JSON is
  // made.
  EXPECT_EQ(result.total, 9007199254740992u);
  // A small count stays a number in its row: 5 gives [[5]], not [["5"]].
  EXPECT_EQ(base::to_json_text(statement_result_json(count_result("c", 5, 0))["rows"]), "[[5]]");
}

// A `max_rows` of 0 means the default of 10000, not "no rows". Larger wishes are cut to 10
// million, so 20 million gives 10 million, and 5 passes as it is.
TEST(RunLimits, DefaultsAndCeiling) {
  EXPECT_EQ(row_cap({.max_rows = 0}), 10000u);
  EXPECT_EQ(row_cap({.max_rows = 20'000'000}), 10'000'000u);
  EXPECT_EQ(row_cap({.max_rows = 5}), 5u);
  EXPECT_EQ(run_timeout_ms({}), 30000u);
  EXPECT_EQ(run_timeout_ms({.timeout_ms = 100}), 100u);
}

// A batch statement that does not write; the last field is the write flag that `finish_batch`
// looks at.
ClassifiedStatement read(std::string text) {
  return {std::move(text), "select", false};
}
ClassifiedStatement write(std::string text) {
  return {std::move(text), "insert", true};
}

// A reason is dropped only when it equals the one just before it: R1, R1, R2 gives "R1; R2", but
// R1, R2, R1 keeps all three. The number of reasons need not match the number of statements.
TEST(FinishBatch, MergesOnlyNeighbouringReasons) {
  EXPECT_EQ(finish_batch({write("a"), write("b")}, {"R1", "R1", "R2"}).reason, "R1; R2");
  EXPECT_EQ(finish_batch({write("a")}, {"R1", "R2", "R1"}).reason, "R1; R2; R1");
  // Without reasons the field stays unset and is not an empty text.
  auto reads = finish_batch({read("a"), read("b")}, {});
  EXPECT_FALSE(reads.reason);
  EXPECT_FALSE(reads.write);
  // One writing statement makes the whole batch a write, and the statements keep their order.
  auto mixed = finish_batch({read("x"), write("y")}, {"writes"});
  EXPECT_TRUE(mixed.write);
  EXPECT_EQ(mixed.statements, (std::vector<ClassifiedStatement>{read("x"), write("y")}));
  EXPECT_EQ(base::to_json_text(statement_batch_json(mixed)),
            R"({"statements":[{"text":"x","kind":"select","write":false},)"
            R"({"text":"y","kind":"insert","write":true}],"reason":"writes","write":true})");
}

// `json` is JSON source, not a value, so a case can tell the number -1 from the string "-1". No
// `value` means the reader must refuse.
struct U64Case {
  std::string json;
  std::optional<std::uint64_t> value;
};

class JsonU64 : public ::testing::TestWithParam<U64Case> {};

TEST_P(JsonU64, ReadsCountsLeniently) {
  EXPECT_EQ(json_u64(boost::json::parse(GetParam().json)), GetParam().value) << GetParam().json;
}

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// A negative number gives nothing, while a negative number in a string gives 0. Fractions are cut,
// so 2.9 gives 2, and values too large stop at the maximum instead of wrapping. Strings may have
// spaces around them, a plus sign or an exponent: "1e3" gives 1000.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonU64,
    ::testing::Values(U64Case{R"("+42")", 42}, U64Case{R"(" 7 ")", 7}, U64Case{R"("1e3")", 1000},
                      U64Case{R"("abc")", std::nullopt}, U64Case{"-1", std::nullopt},
                      U64Case{"2.9", 2}, U64Case{"-0.5", std::nullopt}, U64Case{"1e30", u64_max},
                      U64Case{R"("-5")", 0}, U64Case{R"("99999999999999999999")", u64_max},
                      U64Case{"18446744073709551615", u64_max}, U64Case{R"("")", std::nullopt},
                      U64Case{R"("+")", std::nullopt}, U64Case{"null", std::nullopt},
                      U64Case{"true", std::nullopt}, U64Case{"[1]", std::nullopt}));

// Words match only as spelled here: "yes" and "YES" count, "Yes" does not. Numbers count when they
// are nonzero signed integers, so 1.0, a double, is false, and so is 9223372036854775808, which is
// 2^63 and parses as unsigned.
TEST(Truthy, ExactWordsAndSignedIntegers) {
  for (auto yes :
       {R"("t")", R"("1")", R"("on")", R"("yes")", R"("YES")", R"("true")", "true", "-3", "1"}) {
    EXPECT_TRUE(truthy(boost::json::parse(yes))) << yes;
  }
  for (auto no : {R"("Yes")", R"("TRUE")", R"("y")", "false", "0", "1.0", "9223372036854775808",
                  "null", "[1]", "{}"}) {
    EXPECT_FALSE(truthy(boost::json::parse(no))) << no;
  }
}

// Null has no text at all. A string gives its bare characters without quotes, and arrays and
// objects give compact JSON.
TEST(JsonText, EachKind) {
  EXPECT_FALSE(json_text(nullptr));
  EXPECT_EQ(json_text(true), "true");
  EXPECT_EQ(json_text(1.5), "1.5");
  EXPECT_EQ(json_text(-3), "-3");
  EXPECT_EQ(json_text("plain"), "plain");
  EXPECT_EQ(json_text(boost::json::parse(R"({"a": [1, "x"]})")), R"({"a":[1,"x"]})");
}

// Reading stops at the first character that is neither digit nor dot, and parts after the second
// are dropped: "8.0.36-log" gives 8, 0. Empty parts are skipped, so "  ..3..5" gives 3, 5. A part
// too large for 32 bits becomes 0 without spoiling the next: "99999999999.1" gives 0, 1.
TEST(ParseVersion, LeadingDigitsAndDots) {
  using V = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(parse_version("16.4 (Debian 16.4-1.pgdg120+1)"), V(16, 4));
  EXPECT_EQ(parse_version("8.0.36-log"), V(8, 0));
  EXPECT_EQ(parse_version("10.11.6-MariaDB"), V(10, 11));
  EXPECT_EQ(parse_version("7"), V(7, 0));
  EXPECT_EQ(parse_version("v7.2"), V(0, 0));
  EXPECT_EQ(parse_version(""), V(0, 0));
  EXPECT_EQ(parse_version("99999999999.1"), V(0, 1));
  EXPECT_EQ(parse_version("  ..3..5"), V(3, 5));
}

} // namespace
} // namespace lanternix::engines
