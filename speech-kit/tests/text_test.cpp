/*
 * Pins the text rules around recognition, mostly as tables of input and expected output: cleaning
 * what a recogniser wrote, joining pieces, and turning vocabulary words into the tokens a
 * recogniser accepts as hotwords. The hotword tests first parse a small token table and then build
 * from it, so each expected line can be worked out from the table shown.
 */
#include "speech-kit/hotwords.hpp"
#include "speech-kit/text.hpp"

#include <gtest/gtest.h>

namespace lanternix::speech {
namespace {

TEST(SpeechText, PrimaryTextIsCleanedOfTagsSpacesAndCapitals) {
  // Tags go before capitals are lowered: `<B>` is not a tag and survives as `<b>`, which the other
  // order would remove. A tag leaves a space behind, so `a<b>c` becomes `a c`, and spaces are then
  // collapsed and trimmed. Empty brackets and brackets with a space inside are kept as text.
  const struct {
    std::string raw, shown;
  } cases[] = {
      {"<unk>你好<blank>", "你好"},
      {"OPEN THE  FILE 文件", "open the file 文件"},
      {"a<b>c", "a c"},
      {"a<B>c", "a<b>c"},
      {"a<>c", "a<>c"},
      {"a<b c>", "a<b c>"},
      {"x < y", "x < y"},
      {"<<unk>x", "< x"},
      {"ΟΔΟΣ", "οδος"},
      {" \u3000 HELLO\tWORLD \n", "hello world"},
      {"", ""},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(clean_primary(each.raw), each.shown) << each.raw;
  }
  // A capital sigma has two small forms: ς at the end of a word, σ elsewhere.
  EXPECT_EQ(lower_case("ΟΔΟΣ ΣΑ"), "οδος σα");
}

TEST(SpeechText, StreamingTextLosesLeadingPunctuation) {
  // Only the start is stripped; punctuation at the end stays, even with a space before it.
  const struct {
    std::string heard, shown;
  } cases[] = {
      {"，。 Hello,  world", "Hello, world"},
      {"！？", ""},
      {"？你好，世界", "你好，世界"},
      {"  . ok .", "ok ."},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(tidy_heard(each.heard), each.shown) << each.heard;
  }
}

TEST(SpeechText, PiecesJoinWithASpaceOnlyBetweenLatinWords) {
  // The characters on both sides of the seam decide. An empty piece is skipped, so `OK` and `fine`
  // meet with one space, not two.
  const struct {
    std::vector<std::string> pieces;
    std::string joined;
  } cases[] = {
      {{"Hello.", "World"}, "Hello. World"},
      {{"你好。", "World"}, "你好。World"},
      {{"hello", "世界"}, "hello世界"},
      {{"OK", "", "fine"}, "OK fine"},
      {{"a-", "b"}, "a-b"},
      {{"", ""}, ""},
      {{"2", "3"}, "2 3"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(join_pieces(each.pieces), each.joined) << each.joined;
  }
}

TEST(SpeechText, ChineseIsToldByItsIdeographs) {
  EXPECT_TRUE(contains_cjk("open 文 file"));
  EXPECT_TRUE(contains_cjk("\xF0\xA0\x80\x80")); // U+20000
  // Full-width letters and Chinese punctuation do not count as ideographs.
  EXPECT_FALSE(contains_cjk("hello, ｗorld。"));
  EXPECT_FALSE(contains_cjk(""));
}

TEST(SpeechHotwords, TokenTableSkipsMalformedLines) {
  // The last space splits token from number, so `a b 5` gives the token `a b`. A later line
  // replaces an earlier one, and one plus sign or a carriage return is accepted. 4294967296 is
  // 2^32, one more than 32 bits can hold, so that line is skipped.
  const auto vocabulary = parse_hotword_vocabulary("▁the 10\n▁the 12\nabc +7\r\nx -1\nx\n"
                                                   "big 4294967296\n 3\nz ++1\na b 5\n");
  EXPECT_EQ(vocabulary.ids.size(), 3u);
  EXPECT_EQ(vocabulary.ids.at("▁the"), 12u);
  EXPECT_EQ(vocabulary.ids.at("abc"), 7u);
  EXPECT_EQ(vocabulary.ids.at("a b"), 5u);
}

TEST(SpeechHotwords, WordsBecomeTokensTheTableCanExpress) {
  const auto vocabulary = parse_hotword_vocabulary(
      "▁ 1\na 2\nb 3\nc 4\n▁a 5\nbc 6\n数 7\n据 8\n库 9\n张 10\n三 11\n▁p 12\ng 13\n▁pg 14\n"
      "P 15\nG 16\n▁P 17\n▁PG 18\n-mail 19\ne 20\n▁e 21\nm 22\ni 23\nl 24\n- 25\n"
      "q 26\nu 27\no 28\nt 29\nd 30\n▁q 31\n");
  // Latin words start with a ▁ token and take the longest match: `abc` becomes `▁a bc`, not `▁a b
  // c`. Each ideograph stands alone. `16` has no tokens here, so `PG 16` keeps only `▁PG`. Words
  // that come out the same are listed once, and a slash separates the rest.
  const struct {
    std::vector<std::string> words;
    std::string hotwords;
  } cases[] = {
      {{"数据库abc"}, "数 据 库 ▁a bc"},
      {{"张三"}, "张 三"},
      {{"张"}, ""},
      {{"张a"}, ""},
      {{"PG 16"}, "▁PG"},
      {{"R2"}, ""},
      {{"abc", "abc!"}, "▁a bc"},
      {{"abc", "PG"}, "▁a bc/▁PG"},
      {{"'quoted'"}, "▁q u o t e d"},
      {{"e-mail"}, "▁e - m a i l"},
      {{"王五"}, ""},
      {{}, ""},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(build_hotwords(vocabulary, each.words), each.hotwords)
        << (each.words.empty() ? "" : each.words.front());
  }
}

TEST(SpeechHotwords, LongWordsAndTheTwoHundredFirstAreLeftOut) {
  const auto vocabulary = parse_hotword_vocabulary("▁ 1\na 2\nb 3\n");
  // 23 letters are the longest run kept. This table has no `▁a`, so the word mark becomes a token
  // of its own.
  EXPECT_EQ(build_hotwords(vocabulary, std::vector<std::string>{std::string(24, 'a')}), "");
  EXPECT_EQ(
      build_hotwords(vocabulary, std::vector<std::string>{std::string(23, 'a')}), "▁ " + [] {
        std::string tokens;
        for (int i = 0; i < 23; ++i) {
          tokens += i ? " a" : "a";
        }
        return tokens;
      }());
  std::vector<std::string> words;
  for (int i = 0; i < 201; ++i) {
    std::string word = "ab";
    for (int bit = 0; bit < 8; ++bit) {
      // The eight low bits of `i` spell the ending, so all 201 words differ and none is dropped as
      // a repeat: 5 gives `abbabaaaaa`.
      word += (i >> bit) & 1 ? 'b' : 'a';
    }
    words.push_back(word);
  }
  const auto text = build_hotwords(vocabulary, words);
  // Slashes stand between words, so 199 of them mean 200 words.
  EXPECT_EQ(std::count(text.begin(), text.end(), '/'), 199);
}

TEST(SpeechHotwords, InputsKeepTheFirstSpellingOfEachWord) {
  const std::vector<std::string> team{" Postgres ", "", "Team  Room"};
  const std::vector<std::string> own{"postgres", "team room", "psql"};
  const std::vector<std::string> meant{"PSQL", "vacuum"};
  // Team words come first, then the speaker's own, then the meant ones. Case and runs of spaces
  // are ignored when comparing, but the kept word loses only its outer spaces.
  EXPECT_EQ(hotword_inputs(team, own, meant),
            (std::vector<std::string>{"Postgres", "Team  Room", "psql", "vacuum"}));
}

} // namespace
} // namespace lanternix::speech
