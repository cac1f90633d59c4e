// A turn cut off with the program that ran it is closed at the next start: the question gets an
// answer that says the reply was interrupted; finished conversations stay as they were.
#include "core/store/records.hpp"
#include "core/tests/core_fixture.hpp"

namespace lanternix::core::test {
namespace {

namespace json = boost::json;

json::object user_message(const std::string& text) {
  return {{"role", "user"}, {"id", "u-" + text}, {"text", text}, {"at", "2026-01-01T00:00:00Z"}};
}

json::object answer_message(const std::string& id) {
  return {{"role", "assistant"},    {"id", id},     {"at", "2026-01-01T00:00:05Z"},
          {"parts", json::array{}}, {"done", true}, {"error", nullptr}};
}

struct InterruptedTurns : CoreFixture {
  // The program stops (its turns with it) and starts again on the same data folder.
  void restart() {
    core.reset();
    auto opened = open_core(dir.path() / "data", sink, desktop);
    ASSERT_TRUE(opened) << opened.error();
    core = *opened;
  }

  json::array messages(const std::string& tab) { return load_chat(core->store, tab)->messages; }
};

TEST_F(InterruptedTurns, AQuestionLeftWithoutAnAnswerGetsTheInterruptedAnswerAtTheNextStart) {
  struct Language {
    const char* locale;
    const char* text;
  };
  for (const Language& language :
       {Language{"en", "This reply was interrupted when Lanternix stopped"},
        Language{"zh", "Lanternix 停止时，这条回复中断了"}}) {
    SCOPED_TRACE(language.locale);
    ASSERT_TRUE(kv_set_string(core->store, "locale", language.locale));
    const json::array cut_off = {user_message("first"), answer_message("a1"),
                                 user_message("second")};
    const json::array finished = {user_message("done"), answer_message("a2")};
    ASSERT_TRUE(save_chat(core->store, "cut-off", cut_off, "session-1", std::nullopt));
    ASSERT_TRUE(save_chat(core->store, "finished", finished, std::nullopt, std::nullopt));
    ASSERT_TRUE(save_chat(core->store, "empty", json::array{}, std::nullopt, std::nullopt));

    restart();
    const json::array closed = messages("cut-off");
    ASSERT_EQ(closed.size(), 4u) << closed;
    EXPECT_EQ(json::array(closed.begin(), closed.begin() + 3), cut_off);
    const json::object& answer = closed[3].as_object();
    EXPECT_EQ(answer.at("role"), "assistant");
    EXPECT_EQ(answer.at("id").as_string().size(), 36u) << answer;
    EXPECT_EQ(answer.at("parts"), json::array{});
    EXPECT_EQ(answer.at("done"), true);
    EXPECT_EQ(answer.at("error"), language.text);
    EXPECT_EQ(load_chat(core->store, "cut-off")->session_id, "session-1");
    EXPECT_EQ(messages("finished"), finished);
    EXPECT_EQ(messages("empty"), json::array{});

    // Closed once: a second start adds nothing.
    restart();
    EXPECT_EQ(messages("cut-off"), closed);
  }
}

} // namespace
} // namespace lanternix::core::test
