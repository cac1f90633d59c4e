#include "base/base64.hpp"

#include <gtest/gtest.h>

using namespace lanternix::base;

TEST(Base64, StandardVectorsBothPaddings) {
    struct Case {
        const char* plain;
        const char* padded;
        const char* bare;
    } cases[] = {{"", "", ""},         {"f", "Zg==", "Zg"},     {"fo", "Zm8=", "Zm8"},
                 {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(std::string_view(c.plain)), c.padded);
        EXPECT_EQ(base64_encode(std::string_view(c.plain), Padding::without), c.bare);
        for (const char* text : {c.padded, c.bare}) {
            auto decoded = base64_decode(text);
            ASSERT_TRUE(decoded) << text;
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.plain);
        }
    }
}

TEST(Base64, RejectsForeignCharactersAndBadLengths) {
    for (const char* text : {"Zm9v!", "Z", "Zm9v Zg", "Zh"}) {
        EXPECT_FALSE(base64_decode(text)) << text;
    }
}
