// The text copy of a tool's answer cut short in front of the JSON reader: where the cut falls
// (never inside an escape or a character), what stays untouched, and the same output whatever
// the pieces the message arrives in.
#include "base/json_text.hpp"
#include "cli/content_cut.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <string>

namespace lanternix::cli {
namespace {

namespace json = boost::json;

// The message through a cut keeping `kept` bytes, fed `step` bytes at a time (0: all at once).
std::string cut(std::string_view message, std::size_t kept, std::size_t step = 0) {
  ContentCut cutter(kept);
  std::string out;
  const ContentCut::Pass pass = [&](std::string_view piece) {
    out += piece;
    return true;
  };
  const std::size_t size = step == 0 ? message.size() : step;
  for (std::size_t at = 0; at < message.size(); at += size) {
    EXPECT_TRUE(cutter.write(message.substr(at, size), pass));
  }
  return out;
}

// A text copy with escapes, a two-byte and a four-byte character, a \u escape and an escaped
// surrogate pair.
constexpr std::string_view copy = R"(ab\"c\\é😀x\u00e9y\ud83d\ude00z)";

std::string message_with(std::string_view text) {
  return std::string(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")") +
         std::string(text) +
         R"("}],"isError":false,"structuredContent":{"text":"also \"text\"","content":"x"}}})";
}

TEST(LanxContentCut, TheCopyEndsWhereAnEscapeAndACharacterEnd) {
  struct Case {
    std::size_t kept;
    std::string_view text; // as it stays in the message
  };
  const Case cases[] = {
      {0, ""},
      {1, "a"},
      {2, R"(ab\")"}, // not between a backslash and what it escapes
      {5, R"(ab\"c\\)"},
      {8, R"(ab\"c\\é)"},   // é is two bytes: not halved
      {10, R"(ab\"c\\é😀)"}, // nor the four of 😀
      {14, R"(ab\"c\\é😀x\u00e9)"},
      {16, R"(ab\"c\\é😀x\u00e9)"},              // nor a \u escape
      {21, R"(ab\"c\\é😀x\u00e9y\ud83d\ude00)"}, // nor a surrogate pair
      {copy.size(), copy},
      {1 << 20, copy},
  };
  for (const auto& each : cases) {
    const std::string expected = message_with(each.text);
    for (const std::size_t step : {0, 1, 2, 3, 7}) {
      EXPECT_EQ(cut(message_with(copy), each.kept, step), expected)
          << "kept " << each.kept << ", step " << step;
    }
  }
}

TEST(LanxContentCut, EveryCutIsJsonWithTheCopysStartAndTheRestUntouched) {
  const std::string message = message_with(copy);
  const json::value whole = json::parse(message);
  const std::string full_text(whole.at("result").at("content").at(0).at("text").as_string());
  for (std::size_t kept = 0; kept <= copy.size(); ++kept) {
    boost::system::error_code error;
    json::value read = json::parse(cut(message, kept, 3), error);
    ASSERT_FALSE(error) << "kept " << kept;
    auto& text = read.at("result").at("content").at(0).at("text").as_string();
    EXPECT_TRUE(full_text.starts_with(std::string_view(text))) << "kept " << kept;
    text = full_text;
    EXPECT_EQ(read, whole) << "kept " << kept;
  }
}

TEST(LanxContentCut, OnlyTheTextOfTheContentItemsIsCut) {
  struct Case {
    std::string name;
    std::string message;
    std::string read;
  };
  const Case cases[] = {
      {"every content item",
       R"({"result":{"content":[{"text":"abcdef","type":"text"},{"type":"text","text":"ghijk"}]}})",
       R"({"result":{"content":[{"text":"ab","type":"text"},{"type":"text","text":"gh"}]}})"},
      {"content after the structured content",
       R"({"result":{"structuredContent":{"text":"abcdef"},"content":[{"text":"abcdef"}]}})",
       R"({"result":{"structuredContent":{"text":"abcdef"},"content":[{"text":"ab"}]}})"},
      {"texts elsewhere",
       R"({"id":1,"text":"abcdef","result":{"text":"abcdef","content":"abcdef"}})",
       R"({"id":1,"text":"abcdef","result":{"text":"abcdef","content":"abcdef"}})"},
      {"an item's other members", R"({"result":{"content":[{"type":"abcdef","text":1}]}})",
       R"({"result":{"content":[{"type":"abcdef","text":1}]}})"},
      {"keys with blanks and escapes around",
       R"( { "result" : { "content" : [ { "t\"" : "abcdef" , "text" : "abcdef" } ] } } )",
       R"( { "result" : { "content" : [ { "t\"" : "abcdef" , "text" : "ab" } ] } } )"},
  };
  for (const auto& each : cases) {
    for (const std::size_t step : {0, 1, 4}) {
      EXPECT_EQ(cut(each.message, 2, step), each.read) << each.name << ", step " << step;
    }
  }
}

TEST(LanxContentCut, ANewMessageIsCutAfterARestart) {
  const std::string message = R"({"result":{"content":[{"text":"abcdef"}]}})";
  ContentCut cutter(3);
  std::string out;
  const ContentCut::Pass pass = [&](std::string_view piece) {
    out += piece;
    return true;
  };
  ASSERT_TRUE(cutter.write(message, pass));
  cutter.restart();
  ASSERT_TRUE(cutter.write(message, pass));
  EXPECT_EQ(out, std::string(R"({"result":{"content":[{"text":"abc"}]}})") +
                     R"({"result":{"content":[{"text":"abc"}]}})");
  // A refusal to take a piece stops the writing.
  cutter.restart();
  EXPECT_FALSE(cutter.write(message, [](std::string_view) { return false; }));
}

} // namespace
} // namespace lanternix::cli
