/*
 * Checks the speech methods in a build without model digests, the licence list, and the parameter
 * and reply helpers. The first group goes through the core's method calls and compares the speech
 * folder before and after, since a refusal must leave the disk as it was. The helper tests call
 * the functions directly with tables of edge cases, so a new rule is usually one more row.
 */
#include "core/speech/speech_methods.hpp"
#include "core/speech/speech_params.hpp"
#include "core/tests/core_fixture.hpp"
#include "testing/harness/scoped_env.hpp"
#include "testing/harness/temp_dir.hpp"

#include <boost/json/serialize.hpp>
#include <fstream>
#include <iterator>
#include <map>

using namespace lanternix::core;
using namespace lanternix::core::test;
namespace json = boost::json;
using lanternix::testing::ScopedEnv;

namespace {

// Points the speech folder at a path in the temporary directory without creating it, so a test can
// see whether a method made it. speech_dir stays declared before env, which is given its pointer.
struct SpeechMethods : CoreFixture {
  SpeechMethods()
      : speech_dir((dir.path() / "speech").c_str()),
        env("SOLVANCE_SPEECH_DIR", speech_dir.c_str()) {}
  std::string speech_dir;
  ScopedEnv env;
};

// Every file under the folder with its bytes, to see that nothing was made, changed or removed.
std::map<std::string, std::string> listing(const std::filesystem::path& folder) {
  std::map<std::string, std::string> found;
  // With an error code the iterator does not throw for a missing folder; it is simply at its end,
  // and the listing is empty.
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    std::ifstream in(entry.path(), std::ios::binary);
    // Directories are recorded as "/", so an added or removed empty folder also shows as a
    // difference. Paths are relative to the folder listed.
    found[entry.path().lexically_relative(folder).string()] =
        entry.is_regular_file() ? std::string(std::istreambuf_iterator<char>(in), {}) : "/";
  }
  return found;
}

// The built-in sets of this build carry no digests: speech says so, offers no download, and
// neither makes nor checks (and so deletes) a set folder, not even one put there by hand.
TEST_F(SpeechMethods, ABuildWithoutModelDigestsOffersNoSpeechAndTouchesNoFolder) {
  const std::string not_in_this_build =
      "This build of Lanternix carries no speech model: it has no checksums for the model files, "
      "so it can neither download nor check them.";
  const std::string refused = R"({"error":{"code":"not_in_this_build","message":")" +
                              not_in_this_build + R"(","data":{"status":501}}})";
  // The rows also fix the order of the checks. "a-b" fails on its id before the absent audio
  // matters. "+/8" has no padding, so it is not standard Base64, and its '+' and '/' are outside
  // the URL alphabet. Sixty-four letters with empty audio pass both readers, so the answer is that
  // no such recording is open.
  const struct {
    const char* method;
    std::string params;
    std::string answer; // empty: the status of a build without speech
  } cases[] = {
      {"speech.status", "{}", ""},
      {"speech.download", "{}", refused},
      {"speech.downloadCancel", "{}", ""},
      {"speech.open", "{}", refused},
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
      {"speech.transcribe", R"({"pcm":""})",
       R"({"error":{"code":"empty","message":"The recording is empty.","data":{"status":422}}})"},
  };
  const std::filesystem::path by_hand = std::filesystem::path(speech_dir) / "zh-en-2026-12";
  // The pass without a folder must come first, because the second pass creates one that stays.
  for (const bool placed : {false, true}) {
    SCOPED_TRACE(placed ? "a set folder placed by hand" : "no speech folder");
    if (placed) {
      std::filesystem::create_directories(by_hand / "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8");
      // The temporary stream closes at the end of the statement, so the bytes are on disk before
      // the listing reads them.
      std::ofstream(by_hand / "silero_vad.onnx") << "weights";
      std::ofstream(by_hand / "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/tokens.txt") << "a 1";
    }
    // Taken after the files are placed and before the first call, so any difference later comes
    // from the methods.
    const auto before = listing(speech_dir);
    for (const auto& each : cases) {
      const std::string answer = call(each.method, each.params);
      if (!each.answer.empty()) {
        EXPECT_EQ(answer, each.answer) << each.method << " " << each.params;
        continue;
      }
      const auto status = json::parse(answer).at("result").as_object();
      EXPECT_EQ(status.at("state"), "unavailable") << answer;
      EXPECT_EQ(status.at("models"), false) << answer;
      EXPECT_EQ(status.at("message").as_string(), not_in_this_build) << answer;
    }
    EXPECT_EQ(listing(speech_dir), before);
    // A missing folder and an empty one give the same listing, so only this check notices a method
    // that merely creates the folder.
    EXPECT_EQ(std::filesystem::exists(speech_dir), placed);
  }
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
    // The vectors are compared in order, so the sequence of the keys is fixed along with their
    // names.
    EXPECT_EQ(seen, keys);
  }
  EXPECT_EQ(rows[0].at("name"), "FireRedASR2-AED");
  EXPECT_EQ(rows[4].at("kind"), "library");
  // A library whose text is packaged must give the full path in the licence folder, not just the
  // file name.
  EXPECT_EQ(rows[11].at("file").as_string(),
            (speech_licence_folder() / "MIT-utf8proc.md").string());
}

TEST(SpeechParams, OwnerKeysComeFromTheScreen) {
  // In the first row the slash, the blank and both bytes of the Greek letter are dropped, leaving
  // "tab01". "!!" and "?!" both clean to nothing, yet only the window falls back to "main". The
  // last row cuts 100 characters to 80.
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
  // The rows cover one character too many, none at all, forbidden characters, a letter outside
  // ASCII, and values that are not strings; all give the same error.
  for (const auto& bad :
       {json::value(std::string(65, 'a')), json::value(""), json::value("a-b"), json::value("a b"),
        json::value("\xC3\xA9"), json::value(5), json::value()}) {
    const auto read = recording_id_param(json::object{{"id", bad}});
    ASSERT_FALSE(read.has_value()) << json::serialize(bad);
    EXPECT_EQ(read.error().message, "missing id");
  }
  // The line break after the first text is trimmed, while one inside a text makes it unreadable.
  // "AQACAAMABA" has ten characters, 60 bits, so seven whole bytes and three samples. "//8" fails
  // because the standard alphabet needs its padding. Null and a number count as missing audio,
  // which is an empty list and not a failure.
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
  // The string "false" still means true, since only the JSON boolean switches tidying off.
  EXPECT_TRUE(tidy_param(json::parse(R"({"tidy":"false"})")));
  EXPECT_TRUE(tidy_param(json::parse("{}")));
}

TEST(SpeechParams, RepliesBecomeAnswersOrErrorsWithTheirStatus) {
  // An empty "error" string is kept as the code, while a body that is plain text gives "speech"
  // and no message. 299 is the last status that counts as success. "team" is passed on as it came,
  // here as an array.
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
    // speech_answer consumes its argument, so the constant row is copied into the call.
    const auto answer = speech_answer(each.reply);
    EXPECT_EQ(answer ? json::serialize(*answer) : json::serialize(rpc_error_json(answer.error())),
              each.answer);
  }
}

} // namespace
