/*
 * Checks how a vocabulary file on disk is edited, read back and taught new corrections. Requests
 * go through the `edit` helper, which turns the reply into one string, while other checks read the
 * file directly or through the loader. Each test works on a path in a temporary folder of its own,
 * so the file is absent until the test causes it to be written. Messages are compared in English,
 * which the fixture switches on before a test and off after it.
 */
#include "base/files.hpp"
#include "base/language.hpp"
#include "speech-kit/vocab.hpp"
#include "testing/harness/temp_dir.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace lanternix::speech {
namespace {

namespace json = boost::json;
using lanternix::testing::TempDir;

class LocalVocabulary : public ::testing::Test {
protected:
  void SetUp() override {
    auto made = TempDir::create("speech-vocab-");
    ASSERT_TRUE(made.has_value());
    dir_ = std::move(*made);
    // Just the path is made here. The "data" folder does not exist yet, so a first successful edit
    // has to create it.
    file_ = dir_.path() / "data" / "speech-vocabulary.json";
    base::set_language_english(true);
  }
  void TearDown() override { base::set_language_english(false); }

  // Gives the status, a space and the body, as in "200 {...}"; dropping the first four characters
  // therefore leaves the JSON. `params` must be valid JSON, because parsing it throws otherwise.
  std::string edit(std::string_view kind, const std::string& params) {
    const auto reply = edit_local_vocabulary(file_, kind, json::parse(params));
    return std::to_string(reply.status) + " " + json::serialize(reply.body);
  }

  TempDir dir_;
  std::filesystem::path file_;
};

TEST_F(LocalVocabulary, OwnWordsAreRefusedWithTheTextsAndNothingIsWritten) {
  std::string many = "[";
  // Builds "w0" to "w200", one word more than the 200 allowed. They all differ, so dropping
  // duplicates could not bring the list under the limit.
  for (int i = 0; i < 201; ++i) {
    many += (i ? ",\"w" : "\"w") + std::to_string(i) + "\"";
  }
  many += "]";
  // The first case puts a good word beside a bad one: a single bad word refuses the whole request.
  // The full-width comma U+FF0C counts as a comma, and a control character gets the same answer.
  const struct {
    const char* kind;
    std::string params;
    std::string answer;
  } cases[] = {
      {"my-words", R"({"words":["ok","a, b"]})",
       R"(400 {"error":"bad_word","message":"Put one word or phrase per line, without commas."})"},
      {"my-words", R"({"words":["x\uFF0Cy"]})",
       R"(400 {"error":"bad_word","message":"Put one word or phrase per line, without commas."})"},
      {"my-words", R"({"words":["tab\u0001"]})",
       R"(400 {"error":"bad_word","message":"Put one word or phrase per line, without commas."})"},
      {"my-words", R"({"words":[")" + std::string(61, 'a') + R"("]})",
       R"(400 {"error":"word_too_long","message":"Keep each word under 61 characters: \"aaaaaaaaaaaaaaaaaaaa…\" is longer."})"},
      {"my-words", R"({"words":)" + many + "}",
       R"(400 {"error":"too_many_words","message":"Keep at most 200 words."})"},
      {"team-words", R"({"words":["Pg"]})",
       R"(403 {"error":"signed_out","message":"Sign in to Solvance to share words with a team."})"},
      {"promote", R"({"word":"Pg"})",
       R"(403 {"error":"signed_out","message":"Sign in to Solvance to share words with a team."})"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(edit(each.kind, each.params), each.answer) << each.params;
  }
  // All the cases used the same path, so one check at the end covers them.
  EXPECT_FALSE(std::filesystem::exists(file_));
  // Empty parameters still give the sign-in refusal, so it does not depend on the words. The error
  // code stays the same in both languages and just the message changes.
  base::set_language_english(false);
  EXPECT_EQ(edit("team-words", "{}"),
            R"(403 {"error":"signed_out","message":"登录 Solvance 账号后才能和团队共用词汇"})");
}

TEST_F(LocalVocabulary, OwnWordsAreFoldedAndTheFileIsPrivate) {
  // Thirty emoji are sixty UTF-16 units: as long as a word may be.
  std::string emoji;
  // Each emoji is four bytes in UTF-8, so this word has 120 bytes and a limit counted in bytes
  // would refuse it.
  for (int i = 0; i < 30; ++i) {
    emoji += "\xF0\x9F\x98\x80";
  }
  // "  Post   gres " is folded to "Post gres"; "post gres" is then a duplicate in another case and
  // the first spelling stays. The number 7 is skipped without an error.
  EXPECT_EQ(edit("my-words", R"({"words":["  Post   gres ","post gres",7,")" +
                                 std::string(60, 'b') + R"(",")" + emoji + R"("]})"),
            R"(200 {"team":null,"mine":["Post gres",")" + std::string(60, 'b') + R"(",")" + emoji +
                R"("],"pairs":[],"canEdit":false,"where":"local"})");
  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  // The mask drops the file type bits, leaving read and write for the owner and nothing for anyone
  // else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto text = base::read_file(file_);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\n  \"words\": [\n    \"Post gres\",\n    \"" + std::string(60, 'b') +
                       "\",\n    \"" + emoji + "\"\n  ],\n  \"pairs\": []\n}");
  // Without "words" the own words are cleared.
  EXPECT_EQ(edit("my-words", "{}"),
            R"(200 {"team":null,"mine":[],"pairs":[],"canEdit":false,"where":"local"})");
}

TEST_F(LocalVocabulary, FileFormsThatReadAndThatDoNot) {
  // The object form names its members, while the array form goes by position: words, then pairs,
  // and within a pair id, heard, meant, count and lastAt. Missing pairs and unknown members are
  // accepted. The count 4294967296 is 2 to the power 32, one more than an unsigned 32-bit number
  // can hold.
  const struct {
    std::string text;
    std::size_t words;
    std::size_t pairs;
  } cases[] = {
      {R"({"words":["a"],"pairs":[{"id":"x","heard":"h","meant":"m","count":2,"lastAt":5}]})", 1,
       1},
      {R"({"other":1})", 0, 0},
      {R"([["a","b"],[["x","h","m",1,2]]])", 2, 1},
      {R"([["a"]])", 1, 0},
      // Any deviation empties the whole vocabulary, own words included.
      {R"({"words":["a"],"pairs":[{"id":"x","heard":"h","meant":"m","count":2}]})", 0, 0},
      {R"({"words":["a"],"words":["b"]})", 0, 0},
      {R"({"words":["a"],"pairs":[["x","h","m",4294967296,2]]})", 0, 0},
      {R"({"words":["a"],"pairs":[["x","h","m",-1,2]]})", 0, 0},
      {R"({"words":["a"],"pairs":[["x","h","m",1.5,2]]})", 0, 0},
      {R"({"words":["a"]} x)", 0, 0},
      {R"({"words":[1]})", 0, 0},
  };
  std::filesystem::create_directories(file_.parent_path());
  for (const auto& each : cases) {
    ASSERT_TRUE(base::write_file_atomic(file_, each.text).has_value());
    const auto file = load_vocabulary(file_);
    EXPECT_EQ(file.words.size(), each.words) << each.text;
    EXPECT_EQ(file.pairs.size(), each.pairs) << each.text;
  }
}

TEST_F(LocalVocabulary, LearnedCorrectionsMerge) {
  // Of these three, the second batch removes "century", raises "cafe" to two and replaces the
  // meaning of "play right". With "café" added, three pairs remain.
  std::vector<Correction> first{
      {"century", "Sentry"}, {"cafe", "Café"}, {"play right", "Playwright"}};
  EXPECT_EQ(merge_learned_pairs(file_, first), "local");
  const std::vector<Correction> second{
      {"Sentry", "century"},       // the way back cancels the earlier correction
      {"CAFE", "café"},            // the same correction in another case counts once more
      {"café", "Kaffee"},          // accents are not folded: a pair of its own
      {"play right", "Playright"}, // another meaning starts again at one
  };
  EXPECT_EQ(merge_learned_pairs(file_, second), "local");
  // Merging nothing also answers "local" and must leave the pairs as they are.
  EXPECT_EQ(merge_learned_pairs(file_, {}), "local");
  auto file = load_vocabulary(file_);
  ASSERT_EQ(file.pairs.size(), 3u);
  // Looked up by the heard text, so the checks do not depend on the order of the pairs in the
  // file. The keys are exact bytes, which keeps "cafe" and "café" apart.
  std::map<std::string, Pair> by_heard;
  for (const auto& pair : file.pairs) {
    EXPECT_EQ(pair.id.size(), 12u);
    EXPECT_EQ(pair.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    by_heard[pair.heard] = pair;
  }
  EXPECT_EQ(by_heard["cafe"].meant, "Café");
  // The count grew although the second batch wrote "CAFE" and "café"; the spelling first learned
  // is the one kept.
  EXPECT_EQ(by_heard["cafe"].count, 2u);
  EXPECT_EQ(by_heard["café"].meant, "Kaffee");
  EXPECT_EQ(by_heard["play right"].meant, "Playright");
  EXPECT_EQ(by_heard["play right"].count, 1u);

  // "forget" of an id that matches nothing leaves the file as it was; of a known id removes it.
  const auto before = base::read_file(file_);
  EXPECT_EQ(edit("forget", R"({"pair":"nothing"})").substr(0, 4), "200 ");
  EXPECT_EQ(base::read_file(file_), before);
  // The id can go into the JSON unescaped because it was checked above to be hexadecimal digits.
  const auto forgotten =
      json::parse(edit("forget", R"({"pair":")" + by_heard["cafe"].id + "\"}").substr(4));
  EXPECT_EQ(forgotten.at("pairs").as_array().size(), 2u);
  // Without a "pair" member, "forget" removes all the pairs.
  EXPECT_EQ(json::parse(edit("forget", "{}").substr(4)).at("pairs").as_array().size(), 0u);
}

TEST_F(LocalVocabulary, AFailedWriteDropsTheCorrections) {
  // The data folder is a file: nothing can be written below it.
  std::filesystem::create_directories(dir_.path());
  ASSERT_TRUE(base::write_file_atomic(dir_.path() / "data", "x").has_value());
  const std::vector<Correction> learned{{"a", "b"}};
  // The failure is told through the return value, so a caller has to look at it to know that the
  // corrections were lost.
  EXPECT_EQ(merge_learned_pairs(file_, learned), "dropped");
  // The 62 characters reach just past "could not be "; the rest of the message is left unchecked.
  EXPECT_EQ(edit("my-words", R"({"words":["a"]})").substr(0, 62),
            R"(500 {"error":"io","message":"the dictation words could not be )");
}

} // namespace
} // namespace lanternix::speech
