/*
 * Covers the step that sends a dictation to a fast model and decides whether to believe the
 * answer. It goes from the inside out: the prompts and their vocabulary lines, the cleaning of an
 * answer, one checked attempt, and the finish that picks between rewriting and correcting. A
 * scripted model stands in for the real one and records each question, so the tests can tell what
 * was sent and how often, as well as what came back.
 */
#include "scripted_model.hpp"
#include "speech-kit/learn.hpp"
#include "speech-kit/tidy.hpp"

#include <gtest/gtest.h>

namespace lanternix::speech {
namespace {

using testing::ScriptedModel;
using Answer = ScriptedModel::Answer;

DictationContext context_with(std::shared_ptr<FastModel> runner) {
  DictationContext context;
  context.runner = std::move(runner);
  return context;
}

TEST(SpeechTidy, PromptsAreTheTextsTheModelIsGiven) {
  EXPECT_EQ(rewrite_prompt.size(), 1542u);
  EXPECT_EQ(correct_prompt.size(), 1071u);
  EXPECT_EQ(learn_prompt.size(), 1053u);
  DictationContext context;
  // An empty vocabulary must leave the prompt untouched; the finish test below relies on this when
  // it compares whole prompts.
  EXPECT_EQ(prompt_with_vocabulary(rewrite_prompt, context), rewrite_prompt);
  context.corrections = {{"century", "Sentry"}, {"e to e", "e2e"}};
  // Splits at line feeds and keeps empty lines; the text after the last line feed is added too, so
  // a text without any gives one line.
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    out.push_back(text.substr(start));
    return out;
  };
  const auto rewrite = lines(prompt_with_vocabulary(rewrite_prompt, context));
  ASSERT_EQ(rewrite.size(), 11u);
  EXPECT_EQ(rewrite[9],
            "The recogniser has written these wrongly for this speaker before (written \u2192 "
            "meant); where the written one makes no sense, use the meant one: century \u2192 "
            "Sentry; e to e \u2192 e2e.");
  EXPECT_EQ(rewrite[10], lines(rewrite_prompt)[9]);
  // The corrections set above are still in the context, so this prompt carries all three kinds of
  // vocabulary, the team's words before the speaker's own.
  context.team_words = {"Pg", "psql"};
  context.own_words = {"Lanternix"};
  const auto correct = lines(prompt_with_vocabulary(correct_prompt, context));
  ASSERT_EQ(correct.size(), 10u);
  EXPECT_EQ(correct[6], "Names and terms of the speaker's team, to be spelt exactly so: Pg, psql.");
  EXPECT_EQ(correct[7], "The speaker's own names and terms, to be spelt exactly so: Lanternix.");
}

TEST(SpeechTidy, AnswersAreCleaned) {
  // A wrapper is taken off only when it is whole. A code fence needs its opening line and its
  // closing marks, so a fence on a single line or one left open stays as it is. A lone quotation
  // mark cannot be both opening and closing and is kept, while a pair around nothing leaves an
  // empty text.
  const struct {
    std::string answer;
    std::string cleaned;
  } cases[] = {
      {"  ```text\nOpen the orders table.\n```  ", "Open the orders table."},
      {"```Open the orders table.```", "```Open the orders table.```"},
      {"```sql\nselect 1", "```sql\nselect 1"},
      {"<dictation>\n Open it \n</dictation>", "Open it"},
      {"<dictation></dictation>", ""}, // 23 bytes: the shortest wrapper
      {"<dictation>x</dictation", "<dictation>x</dictation"},
      {"\u300C打开表\u300D", "打开表"},
      {"\u201COpen it\u201D", "Open it"},
      {"\"", "\""},
      {"\"\"", ""},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(clean_answer(each.answer), each.cleaned) << each.answer;
  }
}

TEST(SpeechTidy, AttemptsAreCheckedForLanguageAndLength) {
  const std::string hundred(100, 'a');
  // The length bounds are tested on both sides. For 100 characters a rewrite may have 29 to 180,
  // so 28 and 181 are refused; a correction passes at 40 and is refused at 39. A very short text
  // gets less room: for `abcd`, three characters are too few. An answer of spaces alone counts as
  // empty. 4001 characters are too long, and that skip carries no message.
  const struct {
    std::string text;
    bool rewrite;
    Answer answer;
    bool accepted;
    TidySkip::Kind skip;
    std::string why;
  } cases[] = {
      {hundred, true, std::string(29, 'b'), true, TidySkip::Kind::None, ""},
      {hundred, true, std::string(180, 'b'), true, TidySkip::Kind::None, ""},
      {hundred, true, std::string(28, 'b'), false, TidySkip::Kind::Rejected, "implausible length"},
      {hundred, true, std::string(181, 'b'), false, TidySkip::Kind::Rejected, "implausible length"},
      {"abcd", true, std::string("abc"), false, TidySkip::Kind::Rejected, "implausible length"},
      {"abcd", true, std::string("abce"), true, TidySkip::Kind::None, ""},
      {hundred, false, std::string(40, 'b'), true, TidySkip::Kind::None, ""},
      {hundred, false, std::string(39, 'b'), false, TidySkip::Kind::Rejected, "implausible length"},
      {"打开订单表", true, std::string("Open the orders table"), false, TidySkip::Kind::Rejected,
       "wrong language"},
      {"abc", true, std::string("   "), false, TidySkip::Kind::Rejected, "implausible length"},
      {"abc", true, std::unexpected(FastModelError::timed_out()), false, TidySkip::Kind::Failed,
       "the fast model did not answer in time"},
      {"abc", true, std::unexpected(FastModelError::cancelled()), false, TidySkip::Kind::Cancelled,
       ""},
      {std::string(4001, 'a'), true, std::string("x"), false, TidySkip::Kind::TooLong, ""},
  };
  for (const auto& each : cases) {
    auto model = std::make_shared<ScriptedModel>(std::vector<Answer>{each.answer});
    const auto context = context_with(model);
    const auto attempt = tidy_once(*model, each.rewrite ? rewrite_prompt : correct_prompt,
                                   each.rewrite, each.text, context, *CancelFlag::make());
    EXPECT_EQ(attempt.accepted, each.accepted) << each.text.size() << " " << each.rewrite;
    EXPECT_EQ(attempt.skip.kind, each.skip) << each.text.size();
    EXPECT_EQ(attempt.skip.text, each.why) << each.text.size();
    // Whenever an attempt is not accepted the speaker's text comes back unchanged. The answer is
    // read only for accepted cases, because some of the others hold an error instead of a text.
    EXPECT_EQ(attempt.text, each.accepted ? *each.answer : each.text);
  }
  // Exactly 4000 characters are still sent.
  auto model = std::make_shared<ScriptedModel>(std::vector<Answer>{std::string(4000, 'b')});
  const auto attempt = tidy_once(*model, rewrite_prompt, true, std::string(4000, 'a'),
                                 context_with(model), *CancelFlag::make());
  EXPECT_TRUE(attempt.accepted);
  ASSERT_EQ(model->asked().size(), 1u);
  // The dictation is sent inside the same tags that `clean_answer` takes off if the model repeats
  // them.
  EXPECT_EQ(model->asked()[0].user, "<dictation>\n" + std::string(4000, 'a') + "\n</dictation>");
}

TEST(SpeechTidy, TheFinishRewritesOrCorrects) {
  // `fixed` means that an answer was accepted, `tidied` that a rewrite changed the text. So `open
  // it` answered with the same words is fixed but not tidied, and a changed correction is not
  // tidied either. A blank text is not sent at all. Only a refused rewrite leads to a second
  // question; a failed model is asked once and the text is kept.
  const struct {
    const char* text;
    bool rewrite;
    std::vector<Answer> answers;
    std::string tidied_text;
    bool fixed;
    bool tidied;
    std::size_t asked;
  } cases[] = {
      {"  ", true, {std::string("x")}, "", false, false, 0},
      {"open the orders table",
       true,
       {std::string("Open the orders table.")},
       "Open the orders table.",
       true,
       true,
       1},
      {"open it", true, {std::string("open it")}, "open it", true, false, 1},
      // A refused rewrite is followed by one correction; its change is not a rewrite.
      {"open the orders table",
       true,
       {std::string("打开"), std::string("open the orders table!")},
       "open the orders table!",
       true,
       false,
       2},
      {"open the orders table",
       false,
       {std::string("Open the orders table.")},
       "Open the orders table.",
       true,
       false,
       1},
      {"open it",
       true,
       {std::unexpected(FastModelError::failed("No model is available"))},
       "open it",
       false,
       false,
       1},
  };
  for (const auto& each : cases) {
    auto model = std::make_shared<ScriptedModel>(each.answers);
    const auto result = tidy_dictation(context_with(model), each.text, 1.5f, each.rewrite, {});
    EXPECT_EQ(result.text, each.tidied_text) << each.text;
    EXPECT_EQ(result.fixed, each.fixed) << each.text;
    EXPECT_EQ(result.tidied, each.tidied) << each.text;
    // `said` is filled only when a rewrite took the place of the spoken words.
    EXPECT_EQ(result.said.has_value(), each.tidied) << each.text;
    EXPECT_FLOAT_EQ(result.seconds, 1.5f);
    EXPECT_EQ(model->asked().size(), each.asked) << each.text;
    // Reading the last question of an empty list would be undefined, and the blank case asks none.
    if (each.asked > 0) {
      EXPECT_EQ(model->asked().back().system,
                each.rewrite && each.asked == 1 ? rewrite_prompt : correct_prompt);
    }
  }
  // A pause tidy-up's attempt of the same text is used without asking again.
  auto model = std::make_shared<ScriptedModel>(std::vector<Answer>{std::string("unused")});
  const auto result =
      tidy_dictation(context_with(model), "open it", 1.f, true, TidyAttempt{"Open it.", true, {}});
  EXPECT_EQ(result.text, "Open it.");
  EXPECT_TRUE(result.tidied);
  EXPECT_TRUE(model->asked().empty());
}

} // namespace
} // namespace lanternix::speech
