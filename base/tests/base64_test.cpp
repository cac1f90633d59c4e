#include "base/base64.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace lanternix::base;

TEST(Base64, StandardVectorsBothPaddings) {
  struct Case {
    const char* plain;
    const char* padded;
    const char* bare;
  } cases[] = {{"", "", ""},
               {"f", "Zg==", "Zg"},
               {"fo", "Zm8=", "Zm8"},
               {"foo", "Zm9v", "Zm9v"},
               {"foob", "Zm9vYg==", "Zm9vYg"},
               {"fooba", "Zm9vYmE=", "Zm9vYmE"}};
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

TEST(Base64Url, IsReadStrictlyAndWrittenUnpadded) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", ""},
      {"QQ", "A"},
      {"QQ==", "A"},
      {"QUI", "AB"},
      {"QR", std::nullopt},
      {"Q", std::nullopt},
      {"Q+8", std::nullopt},
      {"_-8", "\xff\xef"},
  };
  for (const auto& [text, expected] : cases) {
    auto decoded = base64url_decode(text);
    ASSERT_EQ(decoded.has_value(), expected.has_value()) << text;
    if (decoded) {
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *expected) << text;
    }
  }
  EXPECT_EQ(base64url_encode(std::string_view("\xff\xef")), "_-8");
  EXPECT_EQ(base64url_encode(std::string_view("A")), "QQ");
}
