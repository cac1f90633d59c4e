/*
 * Checks how corrections are learned from the difference between a text as written down and as
 * sent. The edit is first cut down to short replacements, the candidates; if there are some, the
 * model is asked once, and its verdicts are then held against those candidates. A scripted model
 * gives fixed answers and records what it was asked, so both the question and the handling of the
 * answer can be compared exactly.
 */
#include "scripted_model.hpp"
#include "speech-kit/learn.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace lanternix::speech {
namespace {

using testing::ScriptedModel;
using Answer = ScriptedModel::Answer;

// Pairs the outcome with the questions the model received, since the model itself is gone once
// learn returns.
struct Learned {
  LearningOutcome outcome;
  std::vector<testing::Asked> asked;
};

Learned learn(const std::string& before, const std::string& after, const std::string& answer) {
  ScriptedModel model({answer});
  auto outcome = learn_from_edit(model, before, after, *CancelFlag::make());
  return {std::move(outcome), model.asked()};
}

TEST(SpeechLearning, OnlyShortReplacementsAreShown) {
  // Nine characters against eight straddle the length limit for this script: the first is refused
  // as a candidate, the second accepted.
  std::string nine_cjk;
  std::string eight_cjk;
  for (int i = 0; i < 9; ++i) {
    nine_cjk += "\xE5\xAD\x97"; // 字
  }
  for (int i = 0; i < 8; ++i) {
    eight_cjk += "\xE8\xAF\x8D"; // 词
  }
  // Replacements count against the whole text: the kept words around them make room.
  const std::string tail = " a b c d e f g h";
  // The unchanged word after each changed one keeps the twelve replacements apart; side by side
  // they would form one long replacement.
  std::string twelve_before = "x";
  std::string twelve_after = "x";
  for (int i = 0; i < 12; ++i) {
    twelve_before += " a" + std::to_string(i) + " keep";
    twelve_after += " b" + std::to_string(i) + " keep";
  }
  // Twelve of the 50 words change, few enough that the text does not count as rewritten.
  for (int i = 0; i < 25; ++i) {
    twelve_before += " t" + std::to_string(i);
    twelve_after += " t" + std::to_string(i);
  }
  // Case and punctuation alone are no change. Insertions and deletions give no candidate, even
  // when ten words grow to twenty. Four words replaced by four are accepted and five replaced by
  // one are refused, while a text with no kept word is a rewrite.
  const struct {
    std::string before;
    std::string after;
    std::uint32_t candidates;
    std::optional<std::string> problem;
  } cases[] = {
      {"Open the Table.", "open the table", 0, "no change"},
      {"  ", "open", 0, "empty"},
      {"one two three four", "five six seven eight", 0, "rewritten"},
      {"open the orders table", "open the orders table now", 0, "no replacement"},
      {"open the orders table", "open table", 0, "no replacement"},
      {"a b c d e f g h i j", "a b c d e f g h i j k l m n o p q r s t", 0, "no replacement"},
      {"x one two three four five y z w v", "x six y z w v", 0, "no replacement"},
      {"x one two three four y z w v", "x five six seven eight y z w v", 1, std::nullopt},
      {"x " + nine_cjk + tail, "x " + eight_cjk + tail, 0, "no replacement"},
      {"x " + eight_cjk + tail, "x Sentry" + tail, 1, std::nullopt},
      {twelve_before, twelve_after, 10, std::nullopt},
      {std::string(4001, 'a'), "b", 0, "longer than 4000 characters"},
  };
  for (const auto& each : cases) {
    const auto learned = learn(each.before, each.after, "[]");
    EXPECT_EQ(learned.outcome.candidates, each.candidates) << each.after;
    EXPECT_EQ(learned.outcome.problem, each.problem) << each.after;
    EXPECT_TRUE(learned.outcome.learned.empty());
    // The model is asked only when there is something to judge, so an edit without candidates
    // costs no call.
    EXPECT_EQ(learned.asked.size(), each.candidates > 0 ? 1u : 0u) << each.after;
  }
  const auto twelve = learn(twelve_before, twelve_after, "[]");
  const auto shown = boost::json::parse(twelve.asked.at(0).user).as_array();
  ASSERT_EQ(shown.size(), 10u);
  // Numbers shown to the model start at 1, and of the twelve replacements only ten are shown, so
  // the last entry carries 10.
  EXPECT_EQ(shown[9].at("n"), 10);
}

TEST(SpeechLearning, TheModelsVerdictsAreChecked) {
  // A long unchanged ending, so that three replacements remain a small part of the text.
  const std::string rest = ", and tell me what failed in the nightly build of the web app";
  const std::string before =
      "please run the e to e tests against century, then open play right" + rest;
  const std::string after = "please run the e2e tests against Sentry, then open Playwright" + rest;
  // Prose ahead of the array is skipped, and the doubled space in "e  to e" does not stop it from
  // matching candidate 1.
  const auto one = learn(before, after, R"(Sure: [{"n": 1, "heard": "e  to e", "meant": "e2e"}])");
  ASSERT_EQ(one.asked.size(), 1u);
  EXPECT_EQ(one.asked[0].system, learn_prompt);
  // The surroundings come from the sent text, 16 characters on either side of the replacement and
  // cut off at its ends: the first entry has only the 15 characters before "e2e".
  EXPECT_EQ(
      one.asked[0].user,
      R"([{"n":1,"written":"e to e","sent":"e2e","around":"please run the e2e tests against S"},)"
      R"({"n":2,"written":"century","sent":"Sentry","around":"e tests against Sentry, then open Play"},)"
      R"({"n":3,"written":"play right","sent":"Playwright","around":"ntry, then open Playwright, and tell me wh"}])");
  ASSERT_EQ(one.outcome.learned.size(), 1u);
  EXPECT_EQ(one.outcome.learned[0].heard, "e to e");
  EXPECT_EQ(one.outcome.learned[0].meant, "e2e");
  EXPECT_EQ(one.outcome.candidates, 3u);

  const auto checked = learn(before, after,
                             R"([{"n":2,"heard":"century","meant":"sentry"},)" // not in the text
                             R"({"n":2,"heard":"century","meant":"Century"},)" // case only
                             R"({"n":0,"heard":"century","meant":"Sentry"},)"
                             R"({"n":1.5,"heard":"century","meant":"Sentry"},)"
                             R"({"n":4,"heard":"century","meant":"Sentry"},)"
                             R"({"n":2,"heard":"century,","meant":"Sentry,"},)"
                             R"("text",7,)"
                             R"([3,"play right","Playwright"],)"
                             R"({"n":2.0,"heard":"century","meant":"Sentry","why":"sounds"}])");
  // Learned entries keep the order of the answer. Playwright in first place shows that the six
  // objects before it were refused, among them numbers 0 and 4, which lie outside 1 to 3, and 1.5.
  // An array in place of an object is accepted, and so is 2.0 as a whole number.
  ASSERT_EQ(checked.outcome.learned.size(), 2u);
  EXPECT_EQ(checked.outcome.learned[0].meant, "Playwright");
  EXPECT_EQ(checked.outcome.learned[1].meant, "Sentry");
  EXPECT_FALSE(checked.outcome.problem.has_value());

  // An answer that cannot be parsed counts as nothing learned and is not reported as a problem.
  for (const char* unreadable : {"no array here", "] backwards [", "[{\"n\":1,}]"}) {
    const auto none = learn(before, after, unreadable);
    EXPECT_TRUE(none.outcome.learned.empty()) << unreadable;
    EXPECT_FALSE(none.outcome.problem.has_value()) << unreadable;
  }
  // A failed call is reported as a problem, and the candidates found before it are still counted.
  ScriptedModel failing({std::unexpected(FastModelError::timed_out())});
  const auto timed_out = learn_from_edit(failing, before, after, *CancelFlag::make());
  EXPECT_EQ(timed_out.problem, "the fast model did not answer in time");
  EXPECT_EQ(timed_out.candidates, 3u);
}

} // namespace
} // namespace lanternix::speech
