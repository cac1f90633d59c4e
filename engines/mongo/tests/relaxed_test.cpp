/*
 * Feeds relaxed, JavaScript-like text to mongo_text_json and compares the JSON text or the error
 * text with a literal. read_as_json folds both outcomes into one string, so accepted and rejected
 * inputs can share one table. Two further tests go past the table: one probes the nesting limit
 * from both sides, the other calls read_identifier directly to watch where it leaves the reader's
 * position.
 */
#include "base/json_text.hpp"
#include "engines/mongo/mongo.hpp"
#include "engines/mongo/relaxed.hpp"

#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

// The text as relaxed Extended JSON text, or the error's display text.
std::string read_as_json(std::string_view text) {
  auto json = mongo_text_json(text);
  return json ? base::to_json_text(*json) : json.error();
}

struct Case {
  std::string_view input;
  std::string_view expected;
};

class RelaxedReads : public ::testing::TestWithParam<Case> {};

TEST_P(RelaxedReads, GiveTheirValueOrError) {
  EXPECT_EQ(read_as_json(GetParam().input), GetParam().expected) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Values, RelaxedReads,
    ::testing::Values(
        Case{"{a: 1, 'b': 'x', c: [1, 2, ], }", R"({"a":1,"b":"x","c":[1,2]})"},
        Case{"{`q k`: 1, $gt: 5, a.b: 2}", R"({"q k":1,"$gt":5,"a.b":2})"},
        Case{"{1: 'x', 1.50: 'y', 0x10: 1, -5: 2, 1e3: 3}",
             R"({"1":"x","1.5":"y","16":1,"-5":2,"1000":3})"},
        Case{"{a: 1, a: 2}", R"({"a":2})"},
        Case{"[123456789012345678901, 1_000_000, 0x1F, -0x10, 1e3, 2.]",
             R"([123456789012345680000,1000000,31,-16,1000,2])"},
        Case{"[-Infinity, NaN]", R"([{"$numberDouble":"-Infinity"},{"$numberDouble":"NaN"}])"},
        Case{"'caf\\xe9'", R"("café")"},
        Case{"['\\u{1F600}', '\\uD83D\\uDE00', '\\uD83D']", R"(["😀","😀","�"])"},
        Case{R"(""" a "quoted" \n """)", R"(" a \"quoted\" \\n ")"}, Case{R"("")", R"("")"},
        Case{"/a\\/b[/]c/gim", R"({"$regularExpression":{"pattern":"a\\/b[/]c","options":"gim"}})"},
        Case{"// note\n{a: /* inline */ 1}", R"({"a":1})"}, Case{"  ", "{}"},
        Case{"[{$match: {}}]", R"([{"$match":{}}])"},
        Case{"{a 1}", "parse error: expected ':' but found '1' at line 1, column 4"},
        Case{"{a: 1} x", "parse error: unexpected trailing input at line 1, column 8"},
        Case{"-NaN", "parse error: bad number - at line 1, column 1"},
        Case{"'\\x4'", "parse error: bad \\x escape at line 1, column 6"},
        Case{"{a: /x\n/}", "parse error: unterminated regex at line 2, column 1"},
        Case{"ObjectId",
             "parse error: unknown identifier 'ObjectId' (quote strings) at line 1, column 9"},
        Case{"// only a comment",
             "parse error: expected a value but the input ended at line 1, column 18"},
        Case{"0x", "parse error: bad hex number"},
        Case{"{\n\tb: 😀 }", "parse error: unexpected character '😀' at line 2, column 5"},
        Case{"{a: 'open", "parse error: unterminated string at line 1, column 10"},
        Case{"[1, 2", "parse error: expected ']' but the input ended at line 1, column 6"}));

// The limit itself must pass: 100 brackets parse, and the 101st opening one is refused at its own
// column.
TEST(RelaxedReader, BoundsNesting) {
  const std::string deep =
      std::string(max_relaxed_depth + 1, '[') + std::string(max_relaxed_depth + 1, ']');
  EXPECT_EQ(read_as_json(deep),
            "parse error: nesting deeper than 100 levels at line 1, column 101");
  const std::string fits =
      std::string(max_relaxed_depth, '[') + std::string(max_relaxed_depth, ']');
  EXPECT_TRUE(mongo_text_json(fits).has_value());
}

// `pos` counts characters rather than UTF-8 bytes: two skipped spaces and nine characters give 11,
// not 13. A failed read leaves it at 0, so a caller can try something else from there.
TEST(RelaxedReader, IdentifierSharesPositionWithCaller) {
  RelaxedReader reader("  ünïcode_1 rest");
  EXPECT_EQ(read_identifier(reader), "ünïcode_1");
  EXPECT_EQ(reader.pos, 11u);
  RelaxedReader digits("9abc");
  EXPECT_EQ(read_identifier(digits), std::nullopt);
  EXPECT_EQ(digits.pos, 0u);
}

} // namespace
} // namespace lanternix::engines
