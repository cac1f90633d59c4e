// Real recognition, for a computer that has the model set: SOLVANCE_SPEECH_DIR names the speech
// folder that holds it. No registry ships the recognition models, so without it the recognition
// tests are not registered at all (run this program with the setting to get them); the set-up they
// share runs always, on a folder that holds only the voice detector of testing/npm.
#include "speech-kit/builtin_sets.hpp"
#include "speech-kit/locations.hpp"
#include "speech-kit/recording.hpp"
#include "speech-kit/vad.hpp"
#include "speech_fixture.hpp"
#include "testing/harness/scoped_env.hpp"
#include "testing/harness/temp_dir.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace lanternix::speech {
namespace {

namespace fs = std::filesystem;

bool speech_dir_given() {
  const char* given = std::getenv("SOLVANCE_SPEECH_DIR");
  return given != nullptr && *given != '\0';
}

// The set folder of the built-in set in the speech folder SOLVANCE_SPEECH_DIR names.
std::optional<fs::path> given_set_folder() {
  if (!speech_dir_given()) {
    return std::nullopt;
  }
  return speech_dir_from_environment() / current_builtin_manifest().set;
}

// The set's detector opened by the pinned library, then every model of the set.
std::expected<std::shared_ptr<SpeechEngine>, std::string> set_up(const fs::path& set_folder) {
  auto library = open_sherpa(testing::sherpa_folder());
  if (!library) {
    return std::unexpected(library.error());
  }
  auto detector = Detector::create(vad_settings(**library, set_folder / vad_file, 180));
  if (!detector) {
    return std::unexpected(engine_error_text(detector.error()));
  }
  return load_engine(180, set_folder, testing::sherpa_folder());
}

TEST(RealModelSetUp, AFolderWithOnlyTheDetectorStopsAtTheRecognisers) {
  LANTERNIX_REQUIRE_SPEECH_LIBRARY();
  auto dir = lanternix::testing::TempDir::create("speech-real-");
  ASSERT_TRUE(dir.has_value());
  lanternix::testing::ScopedEnv env("SOLVANCE_SPEECH_DIR", dir->path().c_str());
  const auto set_folder = given_set_folder();
  ASSERT_TRUE(set_folder.has_value());
  EXPECT_EQ(*set_folder, dir->path() / current_builtin_manifest().set);
  fs::create_directories(*set_folder);
  fs::copy_file(testing::silero_model(), *set_folder / vad_file);
  const auto engine = set_up(*set_folder);
  ASSERT_FALSE(engine.has_value());
  EXPECT_TRUE(engine.error().starts_with("the speech models could not be loaded: "))
      << engine.error();
  EXPECT_NE(engine.error().find(fire_red_dir), std::string::npos) << engine.error();
}

class RealModels : public ::testing::Test {
protected:
  void SetUp() override {
    LANTERNIX_REQUIRE_SPEECH_LIBRARY();
    LANTERNIX_REQUIRE_AUDIO_TOOLS();
    auto loaded = set_up(*given_set_folder());
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    engine_ = std::move(*loaded);
  }

  std::shared_ptr<SpeechEngine> engine_;
};

class EnglishAndChineseSpeechIsWrittenDown : public RealModels {
  void TestBody() override;
};

class ARecordingFedInPiecesGivesTheSameText : public RealModels {
  void TestBody() override;
};

template <typename Test> void register_real_model_test(const char* name, int line) {
  ::testing::RegisterTest("RealModels", name, nullptr, nullptr, __FILE__, line,
                          []() -> RealModels* { return new Test; });
}

[[maybe_unused]] const bool real_model_tests_registered = [] {
  if (!speech_dir_given()) {
    return false;
  }
  register_real_model_test<EnglishAndChineseSpeechIsWrittenDown>(
      "EnglishAndChineseSpeechIsWrittenDown", __LINE__);
  register_real_model_test<ARecordingFedInPiecesGivesTheSameText>(
      "ARecordingFedInPiecesGivesTheSameText", __LINE__);
  return true;
}();

void EnglishAndChineseSpeechIsWrittenDown::TestBody() {
  const struct {
    std::string text;
    std::string voice;
    std::string expected;
  } cases[] = {
      {"please open the orders table", "", "orders"},
      {"打开订单表", "cmn", "订单"},
  };
  for (const auto& each : cases) {
    auto said = testing::silence(0.5);
    testing::append(said, testing::spoken(each.text, each.voice));
    testing::append(said, testing::silence(1.0));
    const auto written = transcribe_clip(*engine_, said);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->segments, 1u);
    EXPECT_NE(written->text.find(each.expected), std::string::npos) << written->text;
  }
}

void ARecordingFedInPiecesGivesTheSameText::TestBody() {
  auto said = testing::spoken("please open the orders table");
  testing::append(said, testing::silence(1.0));
  auto recording = open_recording(engine_, {});
  ASSERT_TRUE(recording.has_value());
  for (std::size_t at = 0; at < said.size(); at += 3200) {
    const auto piece = std::span(said).subspan(at, std::min<std::size_t>(3200, said.size() - at));
    ASSERT_TRUE((*recording)->piece(piece).has_value());
  }
  const auto finished = (*recording)->finish();
  ASSERT_TRUE(finished.has_value());
  EXPECT_NE(finished->text.find("orders"), std::string::npos) << finished->text;
}

} // namespace
} // namespace lanternix::speech
