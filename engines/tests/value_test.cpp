/*
 * Pins the exact results of the functions that turn engine values into JSON cells and of those
 * that write SQL literals. The cell tests share one rule: a number stays a JSON number only if a
 * double holds it exactly, and otherwise its text is kept. Bytes become text or a {"$hex": …}
 * object. The literal tests fix the quoting for MySQL and PostgreSQL, the order in which a value
 * is refused, and the splitting of a comma-separated list. Most inputs sit directly on either side
 * of a limit, so a shifted bound or a reordered check shows up as a failed case.
 */
#include "base/json_text.hpp"
#include "engines/literal.hpp"
#include "engines/value.hpp"

#include <boost/json/parse.hpp>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace lanternix::engines {
namespace {

// Comparing serialized text makes the kind of the cell visible: a result with quotes inside the
// raw string is a JSON string, one without them is a number.
std::string json(const boost::json::value& v) {
  return base::to_json_text(v);
}

// The limit is 2^53 - 1 = 9007199254740991 on both sides of zero. 2^53 itself already becomes
// text, because 2^53 + 1 rounds to the same double and the two could not be told apart. The
// extremes of both 64-bit types check that nothing wraps on the way to text.
TEST(CellIntegers, OnlySafeIntegersStayNumbers) {
  EXPECT_EQ(u64_cell(9007199254740991), boost::json::value(9007199254740991ULL));
  EXPECT_EQ(json(u64_cell(9007199254740992)), R"("9007199254740992")");
  EXPECT_EQ(json(u64_cell(std::numeric_limits<std::uint64_t>::max())), R"("18446744073709551615")");
  EXPECT_EQ(i64_cell(-9007199254740991), boost::json::value(-9007199254740991LL));
  EXPECT_EQ(json(i64_cell(-9007199254740992)), R"("-9007199254740992")");
  EXPECT_EQ(json(i64_cell(std::numeric_limits<std::int64_t>::min())), R"("-9223372036854775808")");
}

// JSON has no number for NaN or the infinities, so these cells are strings. The spelling is part
// of the contract: "NaN" in mixed case, the infinities in lower case.
TEST(CellFloats, NonFiniteBecomeTheirDisplayText) {
  EXPECT_EQ(float_cell(1.5), boost::json::value(1.5));
  EXPECT_EQ(float_cell(std::nan("")), boost::json::value("NaN"));
  EXPECT_EQ(float_cell(std::numeric_limits<double>::infinity()), boost::json::value("inf"));
  EXPECT_EQ(float_cell(-std::numeric_limits<double>::infinity()), boost::json::value("-inf"));
}

struct NumberCase {
  std::string text;
  std::optional<double> number; // nothing: the cell is the text itself
};

class NumberOrText : public ::testing::TestWithParam<NumberCase> {};

// Numeric text gives a double even when it looks like an integer, so "12" must come back as 12.0.
// The kind is asserted first because get_double requires a cell that holds a double. The
// comparison has no tolerance, and it treats -0.0 and 0.0 as equal.
TEST_P(NumberOrText, NumberOnlyWhenItPrintsBackAsTheSameValue) {
  const auto& c = GetParam();
  auto cell = number_or_text_cell(c.text);
  if (c.number) {
    ASSERT_TRUE(cell.is_double()) << c.text << " gave " << json(cell);
    EXPECT_EQ(cell.get_double(), *c.number) << c.text;
  } else {
    EXPECT_EQ(cell, boost::json::value(c.text)) << c.text;
  }
}

// Spelling may differ as long as the value survives: "005", "1.50" and "5." are numbers.
// 9007199254740992 is 2^53 and fits a double, while 9007199254740993 would round to it and so
// stays text. "1e400" would overflow to infinity and "1e-400" would underflow to zero, so both
// keep their text. Surrounding spaces, hex digits and the names of non-finite values are not
// accepted as numbers.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumberOrText,
    ::testing::Values(NumberCase{"1.5", 1.5}, NumberCase{"12", 12.0}, NumberCase{"+5", 5.0},
                      NumberCase{"005", 5.0}, NumberCase{"1.50", 1.5}, NumberCase{"-0.25", -0.25},
                      NumberCase{"1e3", 1000.0}, NumberCase{"2.5E-3", 0.0025},
                      NumberCase{".5", 0.5}, NumberCase{"5.", 5.0}, NumberCase{"0", 0.0},
                      NumberCase{"-0", -0.0}, NumberCase{"3.4028235e38", 3.4028235e38},
                      NumberCase{"1e21", 1e21}, NumberCase{"9007199254740992", 9007199254740992.0},
                      // A decimal the double cannot hold keeps its exact text.
                      NumberCase{"12345678901234567890.123", std::nullopt},
                      NumberCase{"9007199254740993", std::nullopt},
                      NumberCase{"0.1000000000000000000001", std::nullopt},
                      NumberCase{"1e400", std::nullopt}, NumberCase{"1e-400", std::nullopt},
                      NumberCase{" 1", std::nullopt}, NumberCase{"1 ", std::nullopt},
                      NumberCase{"", std::nullopt}, NumberCase{"NaN", std::nullopt},
                      NumberCase{"nan", std::nullopt}, NumberCase{"inf", std::nullopt},
                      NumberCase{"-Infinity", std::nullopt}, NumberCase{"+-5", std::nullopt},
                      NumberCase{"0x1F", std::nullopt}, NumberCase{"1e", std::nullopt},
                      NumberCase{".", std::nullopt}, NumberCase{"nan(1)", std::nullopt}));

// `cell_json` is the serialized cell, so inner quotes mean that the text was kept.
struct IntTextCase {
  std::string text;
  std::string cell_json;
};

class IntTextToJson : public ::testing::TestWithParam<IntTextCase> {};

TEST_P(IntTextToJson, IntegersWithinRangeElseText) {
  EXPECT_EQ(json(int_text_to_json(GetParam().text)), GetParam().cell_json) << GetParam().text;
}

// A plus sign and leading zeros vanish once the text counts as an integer: "+0012" gives 12. The
// large cases step over 2^53 - 1, the signed 64-bit range (2^63 and -2^63 - 1) and the unsigned
// one (2^64); all of them must keep their digits instead of wrapping or failing. "12.0" stays text
// although its value is whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntTextToJson,
    ::testing::Values(IntTextCase{"+0012", "12"}, IntTextCase{"-5", "-5"},
                      IntTextCase{"9007199254740991", "9007199254740991"},
                      IntTextCase{"9007199254740992", R"("9007199254740992")"},
                      IntTextCase{"9223372036854775808", R"("9223372036854775808")"},
                      IntTextCase{"18446744073709551615", R"("18446744073709551615")"},
                      IntTextCase{"18446744073709551616", R"("18446744073709551616")"},
                      IntTextCase{"-9223372036854775809", R"("-9223372036854775809")"},
                      IntTextCase{"12.0", R"("12.0")"}, IntTextCase{"", R"("")"},
                      IntTextCase{"-", R"("-")"}, IntTextCase{"+", R"("+")"},
                      IntTextCase{"+-1", R"("+-1")"}, IntTextCase{" 1", R"(" 1")"}));

struct BytesCase {
  std::string bytes;
  std::string cell_json;
};

class BytesCell : public ::testing::TestWithParam<BytesCase> {};

TEST_P(BytesCell, PrintableUtf8IsTextElseHex) {
  EXPECT_EQ(json(bytes_cell(GetParam().bytes)), GetParam().cell_json);
}

// One unprintable or malformed sequence turns the whole value into hex: "a", NUL, "b" gives
// 610062. Tab, line feed and carriage return are the control characters that still count as text
// here. Inputs with a NUL pass an explicit length, since the constructor from a plain C string
// would stop at it. U+0085 is the control-character side of the limit and U+00A0 the text side;
// U+FFFD goes to hex although its encoding is valid.
INSTANTIATE_TEST_SUITE_P(
    Cases, BytesCell,
    ::testing::Values(BytesCase{"", R"("")"}, BytesCase{"caf\xC3\xA9", "\"caf\xC3\xA9\""},
                      BytesCase{"a\tb\nc\r", R"("a\tb\nc\r")"},
                      BytesCase{std::string("a\0b", 3), R"({"$hex":"610062"})"},
                      BytesCase{"\x7F", R"({"$hex":"7f"})"},
                      BytesCase{"\xC2\x85", R"({"$hex":"c285"})"},       // U+0085
                      BytesCase{"\xC2\xA0", "\"\xC2\xA0\""},             // U+00A0
                      BytesCase{"\xEF\xBF\xBD", R"({"$hex":"efbfbd"})"}, // U+FFFD
                      BytesCase{std::string("\xFF\x00", 2), R"({"$hex":"ff00"})"},
                      BytesCase{"\xC0\xAF", R"({"$hex":"c0af"})"},       // overlong
                      BytesCase{"\xED\xA0\x80", R"({"$hex":"eda080"})"}, // surrogate
                      BytesCase{"\xE2\x82", R"({"$hex":"e282"})"}));     // cut short

// "Hi" is printable, so `bytes_cell` would give text for it; `hex_cell` doesn't look at the
// content. Empty input still gives the object, with an empty string inside.
TEST(HexCell, AlwaysHexWhateverTheBytes) {
  EXPECT_EQ(json(hex_cell("Hi")), R"({"$hex":"4869"})");
  EXPECT_EQ(json(hex_cell("")), R"({"$hex":""})");
}

// boost::json::value built from a C string is a string and is not parsed, so the container cases
// expect one string holding compact JSON. The large integer inside it needs no quotes of its own.
// The limit applies to integers only: 1e300 stays a number, while 2^53 and -2^60 become digits.
TEST(JsSafeNumber, ContainersBecomeOneTextAndUnsafeIntegersDigits) {
  EXPECT_EQ(js_safe_number(boost::json::parse("[1,2]")), boost::json::value("[1,2]"));
  EXPECT_EQ(js_safe_number(boost::json::parse(R"({"a": 1, "b": [9007199254740993]})")),
            boost::json::value(R"({"a":1,"b":[9007199254740993]})"));
  EXPECT_EQ(js_safe_number(1e300), boost::json::value(1e300));
  EXPECT_EQ(js_safe_number(-(std::int64_t{1} << 60)), boost::json::value("-1152921504606846976"));
  EXPECT_EQ(js_safe_number(std::uint64_t{1} << 53), boost::json::value("9007199254740992"));
  EXPECT_EQ(js_safe_number(42), boost::json::value(42));
  EXPECT_EQ(js_safe_number(nullptr), boost::json::value(nullptr));
  EXPECT_EQ(js_safe_number("x"), boost::json::value("x"));
  EXPECT_EQ(js_safe_number(true), boost::json::value(true));
}

struct LiteralCase {
  EngineKind kind;
  std::string value;
  std::string literal;
};

class QuoteLiteral : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(QuoteLiteral, WritesOneValue) {
  auto literal = sql_quote_literal(GetParam().kind, GetParam().value);
  ASSERT_TRUE(literal) << engine_error_text(literal.error());
  EXPECT_EQ(*literal, GetParam().literal);
}

// MySQL reads a backslash in quotes according to its SQL mode, so such a value is written as hex
// bytes, which mean the same in each mode: a\b is 61 5c 62. PostgreSQL gets an E'' string with the
// backslash doubled. Without a backslash both use plain quotes with inner quotes doubled.
INSTANTIATE_TEST_SUITE_P(Cases, QuoteLiteral,
                         ::testing::Values(LiteralCase{EngineKind::Mysql, "O'Brien", "'O''Brien'"},
                                           LiteralCase{EngineKind::Mysql, "a\\b",
                                                       "_utf8mb4 X'615c62'"},
                                           LiteralCase{EngineKind::Mysql, "", "''"},
                                           LiteralCase{EngineKind::Postgres, "a\\b", "E'a\\\\b'"},
                                           LiteralCase{EngineKind::Postgres, "it's", "'it''s'"}));

// Redis is not a supported kind, yet the first call reports the NUL: the value is checked before
// the kind. The same kind with a harmless value then gets the unsupported error.
TEST(QuoteLiteral, RefusesNulBeforeKindAndOtherKinds) {
  auto nul = sql_quote_literal(EngineKind::Redis, std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), query_error("a filter value can't contain a NUL character"));
  auto redis = sql_quote_literal(EngineKind::Redis, "a");
  ASSERT_FALSE(redis);
  EXPECT_EQ(redis.error(), unsupported_error("table data is for MySQL / PostgreSQL"));
  EXPECT_EQ(sql_flavour(EngineKind::Postgres), true);
  EXPECT_EQ(sql_flavour(EngineKind::Mysql), false);
  EXPECT_FALSE(sql_flavour(EngineKind::Mongo));
}

// The pieces are "1", an ideographic space with a plain one, "2" and an empty tail, so trimming
// has to know Unicode spaces to leave just two literals. An empty list is a success without
// literals, not an error. Each piece is quoted on its own, so one list can mix hex and quoted
// forms.
TEST(InListLiterals, TrimsAndSkipsEmptyPieces) {
  auto list = in_list_literals(EngineKind::Postgres, "1,\u3000 ,2,");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"'1'", "'2'"}));
  auto empty = in_list_literals(EngineKind::Mysql, "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto mixed = in_list_literals(EngineKind::Mysql, "a\\b, O'Neil");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, (std::vector<std::string>{"_utf8mb4 X'615c62'", "'O''Neil'"}));
  EXPECT_FALSE(in_list_literals(EngineKind::Elastic, "1"));
}

// `sql_string_literal` doubles quotes and leaves a backslash alone, so its result fits only where
// the server reads a backslash as an ordinary character.
TEST(BytesLiteral, HexOrTwoQuotes) {
  EXPECT_EQ(mysql_bytes_literal(""), "''");
  EXPECT_EQ(mysql_bytes_literal("\xFF\x01"), "_utf8mb4 X'ff01'");
  EXPECT_EQ(sql_string_literal("a'b\\"), "'a''b\\'");
}

} // namespace
} // namespace lanternix::engines
