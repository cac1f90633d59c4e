/*
 * Checks how shell constructors and Extended JSON wrappers become BSON values and how those are
 * written back. The table works on text through as_json, while the tests after it use value_of to
 * look at what text hides, such as integer width and equality between date forms. One test sends a
 * document through to_bson and from_bson, and the last covers the naming of index keys.
 */
#include "base/json_text.hpp"
#include "engines/mongo/ext_json.hpp"
#include "engines/mongo/mongo.hpp"
#include "engines/mongo/shell_values.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace lanternix::engines {
namespace {

std::string as_json(std::string_view text) {
  auto json = mongo_text_json(text);
  return json ? base::to_json_text(*json) : json.error();
}

// Uses EXPECT because the fatal ASSERT macros need a function returning void. After a parse
// failure the caller goes on with a default value.
BsonValue value_of(std::string_view text) {
  auto value = parse_relaxed(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : BsonValue{};
}

struct Case {
  std::string_view input;
  std::string_view expected;
};

class ShellValues : public ::testing::TestWithParam<Case> {};

// A wrapper whose content has an unexpected type or value can stay a plain document, as
// {$numberLong: 5} and {$minKey: 2} do. A string of the right kind that cannot be converted is an
// error.
TEST_P(ShellValues, ConvertAndWriteBack) {
  EXPECT_EQ(as_json(GetParam().input), GetParam().expected) << GetParam().input;
}

// A 64-bit integer is written as a bare number up to 9007199254740991, which is 2^53 - 1, the end
// of the range where a double holds every integer exactly; 9007199254740993 keeps its wrapper.
// Dates are written as text from 1970 to the last millisecond of 9999 and as milliseconds outside
// that. Fractions of a millisecond are cut, not rounded: .1239 becomes .123. Regex options are
// sorted and lose repeats, so gmig becomes gim.
INSTANTIATE_TEST_SUITE_P(
    Conversions, ShellValues,
    ::testing::Values(
        Case{"{$numberLong: '9007199254740993'}", R"({"$numberLong":"9007199254740993"})"},
        Case{"{$numberLong: '9007199254740991'}", "9007199254740991"},
        Case{"{$numberLong: '-9223372036854775808'}", R"({"$numberLong":"-9223372036854775808"})"},
        Case{"{$numberLong: '9223372036854775808'}",
             "parse error: bad $numberLong 9223372036854775808"},
        Case{"{$numberLong: 5}", R"({"$numberLong":5})"},
        Case{"NumberLong(1e20)", R"({"$numberLong":"9223372036854775807"})"},
        Case{"NumberLong(2.5)", "parse error: NumberLong() expects an integer argument"},
        Case{"NumberInt('42')", "42"},
        Case{"NumberInt('4x')", "parse error: NumberInt(): not an integer: 4x"},
        Case{"NumberInt(3000000000)", "parse error: NumberInt(3000000000) out of range"},
        Case{"{$oid: '5f1d7a2b9c8e4f0012345678'}", R"({"$oid":"5f1d7a2b9c8e4f0012345678"})"},
        Case{"ObjectId('5F1D7A2B9C8E4F0012345678')", R"({"$oid":"5f1d7a2b9c8e4f0012345678"})"},
        Case{"{$oid: 'xyz'}", "parse error: invalid $oid xyz"},
        Case{"ISODate('2024-03-01T10:00+02:00')", R"({"$date":"2024-03-01T08:00:00.000Z"})"},
        Case{"ISODate('2024-03-01')", R"({"$date":"2024-03-01T00:00:00.000Z"})"},
        Case{"ISODate('2024-03-01 10:00:00.1239Z')", R"({"$date":"2024-03-01T10:00:00.123Z"})"},
        Case{"ISODate('yesterday')", "parse error: invalid date yesterday"},
        Case{"new Date(-1)", R"({"$date":{"$numberLong":"-1"}})"},
        Case{"{$date: {$numberLong: '-1000'}}", R"({"$date":{"$numberLong":"-1000"}})"},
        Case{"{$date: {$numberLong: 'x'}}", "parse error: bad $date"},
        Case{"{$date: 253402300799999}", R"({"$date":"9999-12-31T23:59:59.999Z"})"},
        Case{"{$date: 253402300800000}", R"({"$date":{"$numberLong":"253402300800000"}})"},
        Case{"{$numberDecimal: '1.10'}", R"({"$numberDecimal":"1.10"})"},
        Case{"NumberDecimal('-0.5E-3')", R"({"$numberDecimal":"-0.0005"})"},
        Case{"{$numberDecimal: 'abc'}", "parse error: bad $numberDecimal abc"},
        Case{"{$binary: {base64: 'AQID', subType: '80'}}",
             R"({"$binary":{"base64":"AQID","subType":"80"}})"},
        Case{"{$binary: 'AQI', $type: '0'}", R"({"$binary":{"base64":"AQI=","subType":"00"}})"},
        Case{"{$binary: {base64: 'AQID', subType: '100'}}", "parse error: bad subType"},
        Case{"UUID('{01234567-89ab-cdef-0123-456789ABCDEF}')",
             R"({"$binary":{"base64":"ASNFZ4mrze8BI0VniavN7w==","subType":"04"}})"},
        Case{"UUID('123')", "parse error: invalid UUID 123"},
        Case{"BinData(256, 'AQID')", R"({"$binary":{"base64":"AQID","subType":"00"}})"},
        Case{"HexData(0, '0g')", "parse error: invalid hex"},
        Case{
            "[Timestamp(1, 2), Timestamp({t: 1, i: 2}), Timestamp('x', 1)]",
            R"([{"$timestamp":{"t":1,"i":2}},{"$timestamp":{"t":1,"i":2}},{"$timestamp":{"t":0,"i":1}}])"},
        Case{
            "[/x/mig, RegExp('x', 'gmig')]",
            R"([{"$regularExpression":{"pattern":"x","options":"gim"}},{"$regularExpression":{"pattern":"x","options":"gim"}}])"},
        Case{"{a: undefined, b: {$undefined: true}}", R"({"a":null,"b":{"$undefined":true}})"},
        Case{"[{$minKey: 1}, {$minKey: 2}, MaxKey]",
             R"([{"$minKey":1},{"$minKey":2},{"$maxKey":1}])"},
        Case{"[Double('2.5'), 3.0, 2147483648]", "[2.5,3,2147483648]"},
        Case{"Double('abc')", "parse error: Double(abc)"},
        Case{"foo(1)", "parse error: unknown function foo()"},
        Case{"{'a\\0b': 1}", "parse error: a key cannot contain a NUL character"},
        Case{"{b: 1, a: [{d: 1, c: 2}]}", R"({"b":1,"a":[{"d":1,"c":2}]})"}));

// Looks at the stored type, which the JSON text does not show. 2147483648 is one past the 32-bit
// maximum and so becomes 64-bit, and a decimal point makes a double even of a whole number.
TEST(ShellValues, IntegerWidths) {
  EXPECT_TRUE(value_of("5").is<std::int32_t>());
  EXPECT_TRUE(value_of("-2147483648").is<std::int32_t>());
  EXPECT_TRUE(value_of("2147483648").is<std::int64_t>());
  EXPECT_TRUE(value_of("3.0").is<double>());
}

// A time without a zone is read as UTC, so all the forms name the same instant, 1709287200000
// milliseconds after the epoch.
TEST(ShellValues, DatesAgreeAcrossForms) {
  const auto expected = value_of("{$date: '2024-03-01T10:00:00Z'}");
  for (const auto* form : {"ISODate('2024-03-01 10:00:00Z')", "ISODate('2024-03-01T10:00:00')",
                           "new Date(1709287200000)"}) {
    EXPECT_EQ(value_of(form), expected) << form;
  }
}

// A double counts only if it is whole, and one beyond the 64-bit range is clamped to the limit
// instead of failing. Strings are not parsed here, unlike in NumberInt('42').
TEST(ShellValues, BsonIntegerReadsWholeNumbers) {
  EXPECT_EQ(bson_integer(BsonValue(std::int32_t{7})), 7);
  EXPECT_EQ(bson_integer(BsonValue(7.0)), 7);
  EXPECT_EQ(bson_integer(BsonValue(7.5)), std::nullopt);
  EXPECT_EQ(bson_integer(BsonValue(1e300)), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(bson_integer(BsonValue(std::string("7"))), std::nullopt);
}

// Picks values at the edges: the lowest 64-bit integer, and a date one millisecond before the
// epoch, stored as -1. `u` and `n` check that undefined and null stay apart in binary form.
TEST(ShellValues, SurviveTheWire) {
  const auto value =
      value_of("{a: NumberLong('-9223372036854775808'), d: ISODate('1969-12-31T23:59:59.999Z'), "
               "x: NumberDecimal('1E+10'), b: BinData(4, 'AQID'), r: /p/i, t: Timestamp(5, 6), "
               "c: {$code: 'f()'}, m: MinKey, u: {$undefined: true}, n: null, o: "
               "ObjectId('5f1d7a2b9c8e4f0012345678')}");
  const auto& doc = *value.get<BsonDoc>();
  // The temporary that to_bson returns lives until the comparison is done, so the pointer from
  // get() stays valid for from_bson.
  EXPECT_EQ(from_bson(to_bson(doc).get()), doc);
}

// The name is the field, an underscore and the value; a whole double is written without a
// fraction, so -1.0 gives "b_-1" just as an integer would.
TEST(KeyNames, FollowTheIndexNamingRule) {
  EXPECT_EQ(mongo_key_name("a", BsonValue(std::int32_t{1})), "a_1");
  EXPECT_EQ(mongo_key_name("b", BsonValue(-1.0)), "b_-1");
  EXPECT_EQ(mongo_key_name("title", BsonValue(std::string("text"))), "title_text");
  EXPECT_EQ(mongo_key_name("w", BsonValue(0.5)), "w_0.5");
}

} // namespace
} // namespace lanternix::engines
