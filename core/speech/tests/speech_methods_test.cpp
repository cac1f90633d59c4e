#include "core/speech/speech_methods.hpp"
#include "core/speech/speech_params.hpp"
#include "core/tests/core_fixture.hpp"
#include "testing/harness/scoped_env.hpp"
#include "testing/harness/temp_dir.hpp"

#include <boost/json/serialize.hpp>

using namespace lanternix::core;
using namespace lanternix::core::test;
namespace json = boost::json;
using lanternix::testing::ScopedEnv;

namespace {

struct SpeechMethods : CoreFixture {
  SpeechMethods()
      : speech_dir((dir.path() / "speech").c_str()),
        env("SOLVANCE_SPEECH_DIR", speech_dir.c_str()) {}
  std::string speech_dir;
  ScopedEnv env;
};

TEST_F(SpeechMethods, AnswersOfAnEmptySpeechFolder) {
  const struct {
    const char* method;
    std::string params;
    std::string answer;
  } cases[] = {
      {"speech.status", "{}",
       R"({"result":{"state":"missing","size":2065720253,"packed":1446999970}})"},
      {"speech.Status", "{}",
       R"({"error":{"code":"not_found","message":"unknown method speech.Status"}})"},
      {"speech.piece", R"({"id":"a-b"})",
       R"({"error":{"code":"bad_request","message":"missing id"}})"},
      {"speech.piece", R"({"id":"ab","pcm":"+/8"})",
       R"({"error":{"code":"bad_audio","message":"这段录音读不出来","data":{"status":400}}})"},
      {"speech.piece", R"({"id":")" + std::string(64, 'a') + R"(","pcm":""})",
       R"({"error":{"code":"no_recording","message":"That recording is no longer open.","data":{"status":404}}})"},
      {"speech.finish", R"({"id":"abc"})",
       R"({"error":{"code":"no_recording","message":"That recording is no longer open.","data":{"status":404}}})"},
      {"speech.open", "{}",
       R"({"error":{"code":"not_installed","message":"This computer needs the speech model first.","data":{"status":409}}})"},
      {"speech.transcribe", R"({"pcm":""})",
       R"({"error":{"code":"empty","message":"The recording is empty.","data":{"status":422}}})"},
      {"speech.downloadCancel", "{}",
       R"({"result":{"state":"missing","size":2065720253,"packed":1446999970}})"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(call(each.method, each.params), each.answer) << each.method << " " << each.params;
  }
  EXPECT_FALSE(std::filesystem::exists(speech_dir));
}

TEST_F(SpeechMethods, LicencesListTwelveRowsOfSevenKeys) {
  const auto answer = json::parse(call("speech.licenses"));
  const auto& rows = answer.at("result").as_array();
  ASSERT_EQ(rows.size(), 12u);
  const std::vector<std::string> keys{"name", "version", "license", "url",
                                      "kind", "notice",  "file"};
  for (const auto& row : rows) {
    std::vector<std::string> seen;
    for (const auto& member : row.as_object()) {
      seen.emplace_back(member.key());
    }
    EXPECT_EQ(seen, keys);
  }
  EXPECT_EQ(rows[0].at("name"), "FireRedASR2-AED");
  EXPECT_EQ(rows[4].at("kind"), "library");
  EXPECT_EQ(rows[11].at("file"), "MIT-utf8proc.md");
}

TEST(SpeechParams, OwnerKeysComeFromTheScreen) {
  const struct {
    std::optional<std::string> tablet;
    std::string params;
    std::string owner;
  } cases[] = {
      {"tab/01 \xCE\xB1", "{}", "device:tab01"},
      {"!!", "{}", "device:"},
      {std::nullopt, R"({"screen":"Editor 2!"})", "window:Editor2"},
      {std::nullopt, R"({"screen":"?!"})", "window:main"},
      {std::nullopt, R"({"screen":5})", "window:main"},
      {std::nullopt, "{}", "window:main"},
      {std::nullopt, R"({"screen":")" + std::string(100, 'x') + R"("})",
       "window:" + std::string(80, 'x')},
  };
  for (const auto& each : cases) {
    RequestScope scope;
    if (each.tablet) {
      scope.screen = ScreenContext{*each.tablet, "Tablet", std::nullopt};
    }
    EXPECT_EQ(speech_owner_key(scope, json::parse(each.params)), each.owner) << each.params;
  }
}

TEST(SpeechParams, IdsAndAudioAreReadStrictly) {
  for (const auto& good : {std::string(64, 'Z'), std::string("a1")}) {
    EXPECT_TRUE(recording_id_param(json::object{{"id", good}}).has_value()) << good;
  }
  for (const auto& bad :
       {json::value(std::string(65, 'a')), json::value(""), json::value("a-b"), json::value("a b"),
        json::value("\xC3\xA9"), json::value(5), json::value()}) {
    const auto read = recording_id_param(json::object{{"id", bad}});
    ASSERT_FALSE(read.has_value()) << json::serialize(bad);
    EXPECT_EQ(read.error().message, "missing id");
  }
  const struct {
    json::value pcm;
    std::optional<std::vector<std::int16_t>> samples;
  } cases[] = {
      {"AQACAP8=\n", std::vector<std::int16_t>{1, 2}}, // the odd last byte is dropped
      {"AQACAP8", std::vector<std::int16_t>{1, 2}},
      {"AQACAP8==", std::vector<std::int16_t>{1, 2}},
      {"AQACAAMABA", std::vector<std::int16_t>{1, 2, 3}}, // seven bytes
      {"__8", std::vector<std::int16_t>{-1}},
      {"//8", std::nullopt},
      {"AQAC\nAAMA", std::nullopt},
      {"", std::vector<std::int16_t>{}},
      {nullptr, std::vector<std::int16_t>{}},
      {5, std::vector<std::int16_t>{}},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(pcm_param(json::object{{"pcm", each.pcm}}), each.samples)
        << json::serialize(each.pcm);
  }
  EXPECT_FALSE(tidy_param(json::parse(R"({"tidy":false})")));
  EXPECT_TRUE(tidy_param(json::parse(R"({"tidy":"false"})")));
  EXPECT_TRUE(tidy_param(json::parse("{}")));
}

TEST(SpeechParams, RepliesBecomeAnswersOrErrorsWithTheirStatus) {
  const struct {
    lanternix::speech::SpeechReply reply;
    std::string answer;
  } cases[] = {
      {{409, json::parse(R"({"error":"","message":"m"})")},
       R"({"code":"","message":"m","data":{"status":409}})"},
      {{500, json::value("text")}, R"({"code":"speech","message":"","data":{"status":500}})"},
      {{299, json::parse(R"({"a":1})")}, R"({"a":1})"},
      {{409, json::parse(R"({"error":"conflict","message":"m","team":[1]})")},
       R"({"code":"conflict","message":"m","data":{"status":409,"team":[1]}})"},
  };
  for (const auto& each : cases) {
    const auto answer = speech_answer(each.reply);
    EXPECT_EQ(answer ? json::serialize(*answer) : json::serialize(rpc_error_json(answer.error())),
              each.answer);
  }
}

} // namespace
