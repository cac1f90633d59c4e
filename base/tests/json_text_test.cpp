#include "base/json_text.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

using lanternix::base::js_number_text;
using lanternix::base::to_json_text;

TEST(JsNumberText, PrintsAsJavaScript) {
    struct Case {
        double number;
        const char* text;
    } cases[] = {
        {0.0, "0"},       {-0.0, "0"},        {1.0, "1"},         {-2.5, "-2.5"},
        {0.1, "0.1"},     {1e21, "1e+21"},    {1e20, "100000000000000000000"},
        {1.5e-7, "1.5e-7"}, {0.000001, "0.000001"}, {123456.789, "123456.789"},
        {1.7976931348623157e308, "1.7976931348623157e+308"}, {5e-324, "5e-324"},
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
