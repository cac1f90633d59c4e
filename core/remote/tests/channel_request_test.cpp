// What of a tablet's "req" crosses the channel: its headers, filtered, and its body.
#include "core/remote/channel_frames.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace lanternix::core {
namespace {

namespace json = boost::json;

// Runs each text through `filter_headers` as the "h" member of a message. The rows settle the
// rules: Host is dropped, names go to lower case, a value loses the white space at its ends but
// keeps what is inside, and control characters make it a bad value.
TEST(ChannelRequest, HeadersThatMayCross) {
  // The longest value that passes the value check: with one more 'v' (4097 bytes) the answer is
  // bad_value, while at exactly 4096 it gets as far as the total and fails there with too_large.
  const std::string big(4096, 'v');
  // 4092 bytes kept so far: a name of 1 and a value of 4091; then 5 + 4096 bytes is 8193.
  const std::string kept = R"("a":")" + std::string(4091, 'k') + R"(")";
  struct Case {
    std::string h;
    // The alternative a row holds also picks the checks below: a list must come back equal and in
    // order, an error must match exactly.
    std::variant<HeaderList, HeaderError> expected;
  };
  // "X-A" and "x-a" are two keys to the JSON parser and become one name here: the later value "3"
  // wins, but it stays in the first one's place, before x-b.
  const Case cases[] = {
      {R"(null)", HeaderList{}},
      {R"({"Host":"x","X-A":"1"})", HeaderList{{"x-a", "1"}}},
      {R"({"x-a":"  in  side\t"})", HeaderList{{"x-a", "in  side"}}},
      {R"({"X-A":"1","x-b":"2","x-a":"3"})", HeaderList{{"x-a", "3"}, {"x-b", "2"}}},
      {R"({"x-a":7})", HeaderError::bad_value},
      {R"({"x-a":"a\nb"})", HeaderError::bad_value},
      {R"({"x-a":"a\u0085b"})", HeaderError::bad_value},
      {R"({"x a":"1"})", HeaderError::bad_name},
      {R"([1])", HeaderError::bad_name},
      {R"({"x-a":")" + big + "v\"}", HeaderError::bad_value},
      {"{" + kept + R"(,"abcde":")" + big + "\"}", HeaderError::too_large},
  };
  for (const auto& c : cases) {
    const json::object message{{"h", json::parse(c.h)}};
    auto got = filter_headers(message);
    if (const auto* list = std::get_if<HeaderList>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << c.h;
      EXPECT_EQ(*got, *list) << c.h;
    } else {
      ASSERT_FALSE(got.has_value()) << c.h;
      EXPECT_EQ(got.error(), std::get<HeaderError>(c.expected)) << c.h;
    }
  }
  // 65 short names with one-byte values come to 315 bytes, far below the limit on the total, so it
  // is the count that refuses them.
  json::object many;
  for (int i = 0; i < 65; ++i) {
    many["x-" + std::to_string(i)] = "1";
  }
  EXPECT_EQ(filter_headers(json::object{{"h", many}}).error(), HeaderError::too_many);
  many.erase("x-64");
  many.erase("x-63");
  many.erase("x-62");
  many.erase("x-61"); // 61 names, but only 32 may stay
  EXPECT_EQ(filter_headers(json::object{{"h", many}}).error(), HeaderError::too_many);
}

// Absent and null both mean no body, a string goes as its own bytes, and another JSON value goes
// as compact JSON text. Base64 is decoded when "b64" is the boolean true, with or without padding;
// the string "true" leaves the text as it is.
TEST(ChannelRequest, Bodies) {
  struct Case {
    const char* message;
    std::optional<std::string> body; // none: no body
    bool fails = false;
  };
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"b":null})", std::nullopt},
      {R"({"b":"text"})", "text"},
      {R"({"b":{"a":1}})", R"({"a":1})"},
      {R"({"b":"aGk=","b64":true})", "hi"},
      {R"({"b":"aGk","b64":true})", "hi"},
      {R"({"b":"aGk=","b64":"true"})", "aGk="},
      {R"({"b":"a*k=","b64":true})", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto got = request_body(json::parse(c.message).as_object());
    if (c.fails) {
      ASSERT_FALSE(got.has_value()) << c.message;
      EXPECT_EQ(got.error(), "The body is not valid base64.");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.message;
    // Two layers: the outer result says whether the body could be read, the inner optional whether
    // there was one. Both need checking before the bytes are touched.
    ASSERT_EQ(got->has_value(), c.body.has_value()) << c.message;
    if (c.body) {
      EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), *c.body) << c.message;
    }
  }
}

} // namespace
} // namespace lanternix::core
