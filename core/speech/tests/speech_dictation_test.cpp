#include "core/speech/fast_model_choice.hpp"
#include "core/speech/speech_service.hpp"
#include "core/teams/tests/account_fixture.hpp"
#include "speech-kit/claude.hpp"
#include "speech-kit/tidy.hpp"
#include "testing/harness/scoped_env.hpp"
#include "testing/peers/messages/messages_standin.hpp"

#include <boost/json/parse.hpp>
#include <shared_mutex>
#include <sys/stat.h>

using namespace lanternix::core;
using namespace lanternix::core::test;
namespace json = boost::json;
using lanternix::testing::CloudFault;
using lanternix::testing::MessagesStandIn;
using lanternix::testing::ScopedEnv;
namespace speech = lanternix::speech;

namespace {

// A core with an empty speech folder against the cloud stand-in, whose fast model is the
// custom endpoint "m1" on the Messages stand-in.
struct SpeechDictation : AccountFixture {
  // speech_dir is declared before env so that the string exists when its pointer is handed over.
  // The base fixture is built first, which makes its temporary directory available here.
  SpeechDictation()
      : speech_dir((dir.path() / "speech").string()),
        env("SOLVANCE_SPEECH_DIR", speech_dir.c_str()) {
    // The expected messages below are the English ones, so the language is fixed before any call.
    set_language_english(true);
    // The endpoint is saved through the core's own method, so the choice "m1" below names a model
    // that exists, with its key.
    const std::string saved =
        call("models.save",
             R"({"model":{"id":"m1","name":"Stand-in","baseUrl":)" + json_quoted(api.base_url()) +
                 R"(,"model":"stand-in-model","runner":"direct"},"apiKey":"sk-stand-in"})");
    EXPECT_TRUE(saved.starts_with(R"({"result")")) << saved;
    // Preferences are shared state, so the write takes the mutex exclusively.
    std::unique_lock lock(core->prefs_mutex);
    core->prefs.model = json::object{{"kind", "custom"}, {"id", "m1"}};
  }

  void sign_in() {
    cloud->add_account(account);
    store_account(*core, stored_account(account));
  }

  // The model's next answer.
  void model_says(const std::string& text) {
    api.push(lanternix::testing::json_reply(
        200, json::object{{"type", "message"},
                          {"role", "assistant"},
                          {"content", json::array{json::object{{"type", "text"}, {"text", text}}}},
                          {"stop_reason", "end_turn"}}));
  }

  std::string speech_dir;
  ScopedEnv env;
  MessagesStandIn api;
  lanternix::testing::CloudAccount account = test_account("u1");
};

// The two texts differ in one place only, "e to e" against "e2e", which is why the answers below
// count one candidate.
const std::string learn_params =
    R"({"before":"run the e to e tests, then tell me what failed in the nightly build",)"
    R"("after":"run the e2e tests, then tell me what failed in the nightly build"})";
const std::string learned_answer = R"([{"n":1,"heard":"e to e","meant":"e2e"}])";

TEST_F(SpeechDictation, SignedOutTheVocabularyIsTheLocalFile) {
  // The order matters: the fourth case stores the words that the fifth reads back from the file,
  // with the blanks around "psql" trimmed.
  const struct {
    const char* method;
    std::string params;
    std::string answer;
  } cases[] = {
      {"speech.vocabulary.teamWords", R"({"words":["Pg"],"version":3})",
       R"({"error":{"code":"signed_out","message":"Sign in to Solvance to share words with a team.","data":{"status":403}}})"},
      {"speech.vocabulary.promote", R"({"word":"Pg"})",
       R"({"error":{"code":"signed_out","message":"Sign in to Solvance to share words with a team.","data":{"status":403}}})"},
      {"speech.vocabulary.myWords", R"({"words":["a, b"]})",
       R"({"error":{"code":"bad_word","message":"Put one word or phrase per line, without commas.","data":{"status":400}}})"},
      {"speech.vocabulary.myWords", R"({"words":["Lanternix","  psql "]})",
       R"({"result":{"team":null,"mine":["Lanternix","psql"],"pairs":[],"canEdit":false,"where":"local"}})"},
      {"speech.vocabulary", "{}",
       R"({"result":{"team":null,"mine":["Lanternix","psql"],"pairs":[],"canEdit":false,"where":"local"}})"},
      {"speech.learn", R"({"before":"  ","after":"x"})",
       R"({"error":{"code":"bad_request","message":"missing before / after"}})"},
      {"speech.tidyCancel", R"({"id":"abc"})", R"({"result":{"cancelled":false}})"},
      {"speech.tidy", R"({"id":"abc"})",
       R"({"error":{"code":"no_recording","message":"That recording is no longer open.","data":{"status":404}}})"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(call(each.method, each.params), each.answer) << each.method << " " << each.params;
  }
  struct stat info {};
  ASSERT_EQ(::stat((core->data_dir / "speech-vocabulary.json").c_str(), &info), 0);
  // The mask removes the file type bits and leaves the permissions: the vocabulary must be
  // readable and writable by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Checked after all the cases, this shows that neither the refusals nor the local edits sent the
  // cloud a request.
  EXPECT_TRUE(cloud->requests().empty());

  // Learning signed out stores the correction in the file.
  model_says(learned_answer);
  EXPECT_EQ(call("speech.learn", learn_params),
            R"({"result":{"pairs":1,"candidates":1,"stored":"local"}})");
  const auto vocabulary = result_of(call("speech.vocabulary"));
  // Reading the vocabulary back shows that the pair was really stored, not only counted in the
  // answer.
  ASSERT_EQ(vocabulary.at("pairs").as_array().size(), 1u);
  EXPECT_EQ(vocabulary.at("pairs").at(0).at("meant"), "e2e");
}

TEST_F(SpeechDictation, SignedInTheContextIsFetchedOnceWithTheBearer) {
  sign_in();
  cloud->edit_dictation([](lanternix::testing::DictationStandIn& dictation) {
    dictation.mine("u1", "personal").words = json::array{"Lanternix"};
  });
  // This build has no model set, so every open is refused after the context was fetched.
  const std::string refused =
      R"({"error":{"code":"not_in_this_build","message":"This build of Lanternix carries no speech model: it has no checksums for the model files, so it can neither download nor check them.","data":{"status":501}}})";
  EXPECT_EQ(call("speech.open"), refused);
  EXPECT_EQ(call("speech.open"), refused);
  const auto fetched = cloud->requests_of("GET /api/dictation/personal/prompt");
  // Two opens but one request: the second open used the cached context, although the first had
  // been refused.
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].headers.at("authorization"), "Bearer " + account.token);

  // An edit that reached the cloud forgets the context: the next open fetches again.
  EXPECT_EQ(
      call("speech.vocabulary.myWords", R"({"words":["Lanternix","psql"]})"),
      R"({"result":{"team":null,"teamVersion":null,"canEdit":false,"mine":["Lanternix","psql"],"pairs":[],"where":"site","myMaxWords":200}})");
  EXPECT_EQ(call("speech.open"), refused);
  EXPECT_EQ(cloud->requests_of("GET /api/dictation/personal/prompt").size(), 2u);
}

TEST_F(SpeechDictation, SignedInEditsAndTheirRefusals) {
  sign_in();
  // The fault makes the cloud answer 409, which must reach the caller as "version_conflict" with
  // the same status.
  cloud->fail("PUT /api/dictation/personal/team-words", CloudFault{409, "", {}, 1});
  EXPECT_EQ(
      call("speech.vocabulary.teamWords", R"({"words":["Pg"]})"),
      R"({"error":{"code":"version_conflict","message":"Someone else changed the team words: look again, then change them.","data":{"status":409}}})");
  const auto sent = cloud->requests_of("PUT /api/dictation/personal/team-words");
  ASSERT_EQ(sent.size(), 1u);
  // The call gave no version, and the request still carries one: 0.
  EXPECT_EQ(sent[0].body, R"({"words":["Pg"],"version":0})");
  const struct {
    const char* method;
    std::string params;
    std::string answer;
  } refused[] = {
      {"speech.vocabulary.forget", R"({"pair":")" + std::string(65, 'a') + R"("})",
       R"({"error":{"code":"bad_request","message":"No such pair.","data":{"status":400}}})"},
      {"speech.vocabulary.promote", "{}",
       R"({"error":{"code":"bad_request","message":"Which word?","data":{"status":400}}})"},
  };
  for (const auto& each : refused) {
    EXPECT_EQ(call(each.method, each.params), each.answer) << each.method;
  }
  // A 403 is reported to the caller as an error, whereas the 401 below is treated as being signed
  // out and answered from the local file.
  cloud->fail("GET /api/dictation/personal", CloudFault{403, "", {}, 1});
  EXPECT_EQ(
      call("speech.vocabulary"),
      R"({"error":{"code":"site","message":"Only the team's owners and admins change the team's words.","data":{"status":403}}})");
  cloud->fail("GET /api/dictation/personal", CloudFault{401, "", {}, 1});
  EXPECT_EQ(result_of(call("speech.vocabulary")).at("where"), "local");
}

TEST_F(SpeechDictation, SignedInLearningPostsThePairsAndFallsBackOnARefusedSignIn) {
  sign_in();
  model_says(learned_answer);
  EXPECT_EQ(call("speech.learn", learn_params),
            R"({"result":{"pairs":1,"candidates":1,"stored":"site"}})");
  const auto posted = cloud->requests_of("POST /api/dictation/personal/pairs");
  ASSERT_EQ(posted.size(), 1u);
  // Only the heard and meant texts are posted; the "n" of the model's answer is left out.
  EXPECT_EQ(posted[0].body, R"({"pairs":[{"heard":"e to e","meant":"e2e"}]})");
  EXPECT_EQ(posted[0].headers.at("authorization"), "Bearer " + account.token);

  // The cloud's status decides where the pair ends: a 401 stores it in the local file, and the 500
  // further down drops it. The learning call itself succeeds both times.
  cloud->fail("POST /api/dictation/personal/pairs", CloudFault{401, "", {}, 1});
  model_says(learned_answer);
  EXPECT_EQ(call("speech.learn", learn_params),
            R"({"result":{"pairs":1,"candidates":1,"stored":"local"}})");
  cloud->fail("POST /api/dictation/personal/pairs", CloudFault{500, "", {}, 1});
  // Each learning call asks the model again, so each needs its own queued answer.
  model_says(learned_answer);
  EXPECT_EQ(call("speech.learn", learn_params),
            R"({"result":{"pairs":1,"candidates":1,"stored":"dropped"}})");
}

TEST_F(SpeechDictation, TidyThroughTheCustomEndpoint) {
  const ModelEndpoint endpoint{api.base_url(), "sk-stand-in", "stand-in-model"};
  model_says("Open the orders table.");
  speech::DictationContext context;
  // The runner is built by hand from the endpoint, so this test does not depend on the model
  // chosen in the preferences.
  context.runner = std::make_shared<CustomEndpointRunner>(pool.get_executor(), endpoint);
  const auto tidied = speech::tidy_dictation(context, "open the orders table", 2.f, true, {});
  EXPECT_EQ(tidied.text, "Open the orders table.");
  EXPECT_TRUE(tidied.tidied);
  const auto asked = api.message_requests();
  // Counted before the stalled replies are queued, so the one request is the one made by
  // tidy_dictation.
  ASSERT_EQ(asked.size(), 1u);
  const auto body = json::parse(asked[0].body);
  EXPECT_EQ(body.at("model"), "stand-in-model");
  EXPECT_EQ(body.at("max_tokens"), 2048);
  EXPECT_EQ(body.at("system").as_string(), speech::rewrite_prompt);

  // A model that says nothing runs out of time; a cancel ends the wait at once.
  api.push(lanternix::testing::stalled_text_reply("msg-stall", "Open"));
  // The one-second limit keeps the test short, since the stalled reply does not complete.
  context.runner = std::make_shared<CustomEndpointRunner>(pool.get_executor(), endpoint,
                                                          std::chrono::seconds(1));
  const auto silent = speech::tidy_once(*context.runner, speech::rewrite_prompt, true, "open it",
                                        context, *speech::CancelFlag::make());
  EXPECT_EQ(silent.skip.text, "the fast model did not answer in time");
  auto cancel = speech::CancelFlag::make();
  // The flag is set before the call, so the result does not depend on thread timing. The runner
  // still has its one-second limit, so a missed cancel would end as a timeout and fail the check
  // on the kind.
  cancel->cancel();
  api.push(lanternix::testing::stalled_text_reply("msg-stall", "Open"));
  const auto cancelled =
      speech::tidy_once(*context.runner, speech::rewrite_prompt, true, "open it", context, *cancel);
  EXPECT_EQ(cancelled.skip.kind, speech::TidySkip::Kind::Cancelled);
}

TEST_F(SpeechDictation, WithoutAUsableModelTheFailureNamesIt) {
  {
    std::unique_lock lock(core->prefs_mutex);
    // No model with the id "gone" was saved, so the choice leads nowhere.
    core->prefs.model = json::object{{"kind", "custom"}, {"id", "gone"}};
  }
  // The candidate is counted without a model, but no pair can be confirmed and nothing is stored,
  // hence the null. No model answer is queued because none is asked for.
  EXPECT_EQ(call("speech.learn", learn_params),
            R"({"result":{"pairs":0,"candidates":1,"stored":null}})");
  speech::NoFastModel none;
  EXPECT_EQ(none.ask("s", "u", *speech::CancelFlag::make()).error().message,
            "No model is available to tidy it up");
  // The same object now answers in Chinese, so the message is picked when it is asked, not when it
  // is made.
  set_language_english(false);
  EXPECT_EQ(none.ask("s", "u", *speech::CancelFlag::make()).error().message,
            "没有可用的模型来整理");
}

TEST_F(SpeechDictation, TheOverrideRunsClaudeCodeWithHaikuForEveryClaudeChoice) {
  ScopedEnv allow("LANTERNIX_ALLOW_ENV", "1");
  ScopedEnv claude("LANTERNIX_SPEECH_CLAUDE", "/opt/speech/claude");
  // The variables have to be set before this line, because the service reads the override once,
  // when it is made, and keeps it as a constant.
  auto service = core_speech_service(*core);
  const auto choose = [&](json::value choice) {
    {
      // The inner block ends the exclusive lock before the runner is chosen, so the preferences
      // are not held during that call.
      std::unique_lock lock(core->prefs_mutex);
      core->prefs.model = std::move(choice);
    }
    return fast_model_for(*core, *service, RequestScope{}, pool.get_executor());
  };
  // Claude Code is neither installed nor signed in here: the override still gets a runner.
  const auto opus = choose(json::object{{"kind", "claude"}, {"name", "opus"}});
  const auto* runner = dynamic_cast<speech::ClaudeCodeRunner*>(opus.get());
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(runner->program(), "/opt/speech/claude");
  EXPECT_EQ(runner->model(), "haiku");
  // This compares shared pointers, so it demands the very same runner: opus and sonnet both lead
  // to the one haiku runner instead of starting a second.
  EXPECT_EQ(choose(json::object{{"kind", "claude"}, {"name", "sonnet"}}), opus);
  // The override replaces Claude choices only; a custom choice still gets the runner for its own
  // endpoint.
  EXPECT_NE(dynamic_cast<CustomEndpointRunner*>(
                choose(json::object{{"kind", "custom"}, {"id", "m1"}}).get()),
            nullptr);
}

} // namespace
