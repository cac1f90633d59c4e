// The core host's scripted recogniser: a development run that names the text gets a ready speech
// service whose real detector finds the spoken stretch, so speech is written down as that text and
// silence as nothing; a normal run ignores the setting and keeps the service without a model.
#include "base/base64.hpp"
#include "speech-kit/tests/speech_fixture.hpp"
#include "testing/core_host/tests/host_process.hpp"
#include "testing/harness/temp_dir.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstring>
#include <gtest/gtest.h>

namespace {

namespace json = boost::json;
namespace speech_testing = lanternix::speech::testing;
using lanternix::testing::host::start_host;
using lanternix::testing::host::stop_host;

const std::string heard = "which tables hold user data";

std::string pcm_params(const std::vector<std::int16_t>& samples) {
  std::string bytes(samples.size() * 2, '\0');
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return R"({"tidy":false,"pcm":")" +
         lanternix::base::base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                        bytes.size()) +
         R"("})";
}

// The text of a result, else the error's code.
std::string outcome(const std::string& answer) {
  const auto parsed = json::parse(answer).as_object();
  if (const auto* result = parsed.if_contains("result")) {
    return std::string(result->at("text").as_string());
  }
  return "error " + std::string(parsed.at("error").at("code").as_string());
}

TEST(CoreHostScriptedSpeech, OnlyADevelopmentRunHearsTheScriptedTextThroughTheRealDetector) {
  LANTERNIX_REQUIRE_SPEECH_LIBRARY();
  LANTERNIX_REQUIRE_AUDIO_TOOLS();
  auto speech = speech_testing::silence(0.3);
  speech_testing::append(speech, speech_testing::spoken(heard));
  speech_testing::append(speech, speech_testing::silence(1));
  const auto quiet = speech_testing::silence(2);
  const std::vector<std::string> scripted = {
      "LANTERNIX_SPEECH_HEARS=" + heard,
      "LANTERNIX_SPEECH_LIBRARY=" + speech_testing::sherpa_folder().string(),
      "LANTERNIX_SPEECH_VAD=" + speech_testing::silero_model().string()};
  const struct {
    const char* run;
    bool development;
    const char* state;
    std::string of_speech;
    std::string of_silence;
  } cases[] = {
      {"development", true, "ready", heard, ""},
      {"normal", false, "unavailable", "error not_in_this_build", "error not_in_this_build"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.run);
    auto home = lanternix::testing::TempDir::create("host-speech").value();
    auto environment = scripted;
    if (each.development) {
      environment.push_back("LANTERNIX_ALLOW_ENV=1");
    }
    auto host = start_host(home.path(), {}, environment);
    ASSERT_TRUE(host);
    const auto status = json::parse(host->call("speech.status"));
    EXPECT_EQ(status.at("result").at("state"), each.state) << json::serialize(status);
    EXPECT_EQ(outcome(host->call("speech.transcribe", pcm_params(speech))), each.of_speech);
    EXPECT_EQ(outcome(host->call("speech.transcribe", pcm_params(quiet))), each.of_silence);
    EXPECT_TRUE(stop_host(*host).success());
  }
}

} // namespace
