#include "base/json_text.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using lanternix::base::js_number_text;
using lanternix::base::to_json_text;

TEST(JsNumberText, PrintsAsJavaScript) {
  struct Case {
    double number;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1.5e-7, "1.5e-7"},
      {0.000001, "0.000001"},
      {123456.789, "123456.789"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      // whole numbers around 2^53, where the plain integer form ends
      {9007199254740992.0, "9007199254740992"},
      {-9007199254740992.0, "-9007199254740992"},
      {18014398509481984.0, "18014398509481984"},
      {123456789012345680000.0, "123456789012345680000"},
      {-1e-7, "-1e-7"},
      {2.5e25, "2.5e+25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(js_number_text(c.number), c.text) << c.text;
  }
  EXPECT_EQ(js_number_text(std::numeric_limits<double>::quiet_NaN()), "null");
}

TEST(JsonText, CompactWithInsertionOrderAndEscapes) {
  boost::json::object obj;
  obj["z"] = 1;
  obj["a"] = 1.0;
  obj["s"] = "quote\" and \n";
  obj["list"] = boost::json::array{true, nullptr, -3};
  EXPECT_EQ(to_json_text(obj), R"({"z":1,"a":1,"s":"quote\" and \n","list":[true,null,-3]})");
  EXPECT_EQ(to_json_text(boost::json::parse("[1.0e2]")), "[100]");
}

TEST(JsonText, StringsAreEscapedExactlyAsBoostJsonDoes) {
  std::string every_byte;
  for (int byte = 0; byte < 256; ++byte) {
    every_byte.push_back(static_cast<char>(byte));
  }
  std::vector<std::string> texts = {"",
                                    "plain",
                                    "\"\\",
                                    "a\x01"
                                    "b\x1f\x7f",
                                    "é中\n\t\r\b\f",
                                    every_byte,
                                    std::string(1000, '"')};
  // Plain runs are read eight bytes at a time: a byte to escape, or one beside those that need
  // none, at every place in and across those words.
  for (const char byte : {'"', '\\', '\x1f', '\0', ' ', '!', '[', ']', '\x7f', '\x80', '\xff'}) {
    for (std::size_t at = 0; at < 18; ++at) {
      texts.push_back(std::string(at, 'x') + byte + std::string(18 - at, 'y') + byte);
    }
  }
  for (const auto& text : texts) {
    const boost::json::value value = boost::json::string(text);
    EXPECT_EQ(to_json_text(value), boost::json::serialize(value)) << text;
    boost::json::object keyed;
    keyed[text] = text;
    EXPECT_EQ(to_json_text(keyed), boost::json::serialize(keyed)) << text;
  }
  EXPECT_EQ(to_json_text(boost::json::array{INT64_MIN, UINT64_MAX, 0}),
            "[-9223372036854775808,18446744073709551615,0]");
}

TEST(JsonText, LargeTextsMatchBoostJsonBeyondTheFirstBlock) {
  // Rows of mixed cells whose escapes make the text longer than first reckoned.
  boost::json::array rows;
  for (int i = 0; i < 20000; ++i) {
    rows.push_back(boost::json::array{i, -i * 1000003LL, "name \"" + std::to_string(i) + "\"\n",
                                      i % 2 == 0, nullptr, std::string(i % 40, '\x01'),
                                      boost::json::object{{"$hex", "00ff"}}});
  }
  const boost::json::value value = boost::json::object{{"rows", rows}, {"count", 20000}};
  EXPECT_EQ(to_json_text(value), boost::json::serialize(value));
  boost::json::array numbers;
  std::string expected = "[";
  for (int i = 1; i <= 5000; ++i) {
    const double ratio = i / 7.0;
    numbers.push_back(ratio);
    expected += (i > 1 ? "," : "") + js_number_text(ratio);
  }
  EXPECT_EQ(to_json_text(numbers), expected + "]");
}
