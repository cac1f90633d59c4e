/*
 * Checks how a speech engine is set up: the thread count taken from the processor list, the load
 * that stops at an absent model file, the error texts, and the records handed to the recognition
 * library. The first three tests work without the library, while the last two open it and so begin
 * with the requirement macro. Both let the library load models only in a child process, because it
 * may end the process that calls it, and judge the result from outside by log or exit status.
 */
#include "speech-kit/recording.hpp"
#include "speech-kit/vad.hpp"
#include "speech_fixture.hpp"
#include "testing/harness/temp_dir.hpp"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace lanternix::speech {
namespace {

namespace fs = std::filesystem;
using lanternix::testing::TempDir;

TEST(SpeechEngineSetUp, ThreadCountFollowsThePhysicalCores) {
  // Writes one processor block per pair, each closed by an empty line. An empty physical id leaves
  // that line out, giving a block that knows its core but not its package.
  auto blocks = [](std::vector<std::pair<std::string, std::string>> ids) {
    std::string text;
    for (const auto& [physical, core] : ids) {
      text += "processor\t: 0\n";
      if (!physical.empty()) {
        text += "physical id\t: " + physical + "\n";
      }
      text += "core id\t\t: " + core + "\n\n";
    }
    return text;
  };
  std::vector<std::pair<std::string, std::string>> sixteen;
  for (int i = 0; i < 16; ++i) {
    sixteen.emplace_back("0", std::to_string(i));
  }
  // Distinct pairs of physical and core id are counted: cores 0, 1, 0, 1 give 2 although 8 logical
  // processors are passed, and sixteen cores are held down to 6. Text that yields no core falls
  // back to the logical number: 8 gives 4, 1 gives 1, and 0 still gives 1.
  const struct {
    std::string cpuinfo;
    unsigned logical, threads;
  } cases[] = {
      {blocks({{"0", "0"}, {"0", "1"}, {"0", "0"}, {"0", "1"}}), 8, 2},
      {blocks(sixteen), 32, 6},
      {"processor : 0\n\n", 1, 1},
      {"processor : 0\n\n", 8, 4},
      {blocks({{"", "3"}, {"", "3"}}), 8, 1},
      {"processor : 0\ncore id : 0\n", 8, 4}, // a block without its closing empty line
      {"", 0, 1},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(thread_count(each.cpuinfo, each.logical), each.threads) << each.cpuinfo;
  }
}

TEST(SpeechEngineSetUp, SetFolderMissingAFileCannotBeLoaded) {
  auto dir = TempDir::create("speech-engine-");
  ASSERT_TRUE(dir.has_value());
  const fs::path fire_red = dir->path() / std::string(fire_red_dir);
  // With nothing present the encoder is named, and with both networks present the token list, so
  // the error names one absent file rather than a list.
  const struct {
    std::vector<std::string> present;
    std::string missing;
  } cases[] = {
      {{}, "sherpa-onnx-fire-red-asr2-zh_en-int8-2026-02-26/encoder.int8.onnx"},
      {{"encoder.int8.onnx", "decoder.int8.onnx"},
       "sherpa-onnx-fire-red-asr2-zh_en-int8-2026-02-26/tokens.txt"},
  };
  for (const auto& each : cases) {
    // Each case starts from an empty folder, otherwise files of the case before would count as
    // present.
    fs::remove_all(fire_red);
    fs::create_directories(fire_red);
    for (const auto& name : each.present) {
      std::ofstream(fire_red / name) << "x";
    }
    // The library folder does not exist either, yet the error names a model file: an absent file
    // is reported ahead of a library that cannot be opened.
    const auto loaded = load_engine(180, dir->path(), "/nonexistent");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(),
              "the speech models could not be loaded: " + each.missing + " is missing");
  }
}

TEST(SpeechEngineSetUp, EngineErrorsReadAsTheirTexts) {
  // The limit goes in as seconds and comes out as whole minutes, rounded down: 180 reads as 3 and
  // 90 as 1.
  EXPECT_EQ(engine_error_text(SpeechEngineError::too_long(180)),
            "keep a recording under 3 minutes");
  EXPECT_EQ(engine_error_text(SpeechEngineError::too_long(90)), "keep a recording under 1 minutes");
  EXPECT_EQ(engine_error_text(SpeechEngineError::busy()),
            "the computer is busy writing other recordings down");
  EXPECT_EQ(engine_error_text(SpeechEngineError::load("FireRedASR2")),
            "the speech models could not be loaded: FireRedASR2");
}

// What the library writes on standard error while `run` runs in a child process.
std::string library_log(const std::function<void()>& run) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_fds[1], 2);
    ::close(pipe_fds[0]);
    // A library that exits or crashes here takes only the child with it. Leaving through _exit
    // skips the exit handlers and the unflushed buffers inherited from the test program.
    run();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string log;
  char buffer[4096];
  // End of file comes only when no write end is left open, hence the parent's own close above.
  // Reading must also come before waitpid: a child that fills the pipe would block while the
  // parent waited for it.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    log.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  // The status is collected but not judged, so a library that refuses by exiting still leaves its
  // log to be searched.
  int status = 0;
  ::waitpid(child, &status, 0);
  return log;
}

// A field at a wrong offset in our records would appear in the library's own printout under
// another name or with another value.
TEST(SpeechEngineSetUp, LibraryReadsOurConfigurationRecordsAsMeant) {
  LANTERNIX_REQUIRE_SPEECH_LIBRARY();
  const auto library = open_sherpa(testing::sherpa_folder());
  ASSERT_TRUE(library.has_value()) << library.error();
  EXPECT_STREQ((*library)->version(), "2.0.3");
  const auto& lib = **library;
  // Files that do not exist: the library prints the configuration, then refuses it.
  const std::string log = library_log([&] {
    sherpa::Padded<sherpa::OfflineRecognizerConfig> padded;
    auto& config = padded.config;
    config.feat_config = {16000, 80};
    config.model_config.transducer = {"/no/enc.onnx", "/no/dec.onnx", "/no/join.onnx"};
    config.model_config.tokens = "/no/tokens.txt";
    config.model_config.model_type = "nemo_transducer";
    config.model_config.num_threads = 3;
    config.model_config.debug = 1;
    config.decoding_method = "modified_beam_search";
    config.max_active_paths = 4;
    config.hotwords_score = 1.5f;
    const auto* recognizer = lib.create_offline_recognizer(&config);
    if (recognizer != nullptr) {
      lib.destroy_offline_recognizer(recognizer);
    }
    // Paths and thread count differ from those of the first record, 2 against 3, so a match in the
    // shared log tells which record it came from.
    sherpa::Padded<sherpa::OfflineRecognizerConfig> fire;
    fire.config.feat_config = {16000, 80};
    fire.config.model_config.fire_red_asr = {"/no/fire-enc.onnx", "/no/fire-dec.onnx"};
    fire.config.model_config.tokens = "/no/fire-tokens.txt";
    fire.config.model_config.num_threads = 2;
    fire.config.model_config.debug = 1;
    (void)lib.create_offline_recognizer(&fire.config);
    // Named: the record points into the settings' model path.
    const auto settings = vad_settings(lib, "/no/vad.onnx", 180);
    auto vad = detector_config(settings);
    vad.config.debug = 1;
    (void)lib.create_vad(&vad.config, 210.f);
  });
  // The detector's threshold, durations and window are not set in this test: they come from
  // vad_settings and detector_config.
  for (const std::string_view expected :
       {"encoder_filename=\"/no/enc.onnx\"", "decoder_filename=\"/no/dec.onnx\"",
        "joiner_filename=\"/no/join.onnx\"", "tokens=\"/no/tokens.txt\"", "num_threads=3",
        "model_type=\"nemo_transducer\"", "decoding_method=\"modified_beam_search\"",
        "max_active_paths=4", "hotwords_score=1.5", "sampling_rate=16000", "feature_dim=80",
        "encoder=\"/no/fire-enc.onnx\"", "decoder=\"/no/fire-dec.onnx\"", "num_threads=2",
        "SileroVadModelConfig(model=\"/no/vad.onnx\", threshold=0.5, min_silence_duration=0.5, "
        "min_speech_duration=0.25, max_speech_duration=25, window_size=512",
        "sample_rate=16000, num_threads=1"}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << " not in\n" << log;
  }
}

TEST(SpeechEngineSetUpDeathTest, LibraryEndsTheProcessOnAModelWithoutItsMetadata) {
  LANTERNIX_REQUIRE_SPEECH_LIBRARY();
  // Why a file must pass its digest before it reaches the library: the Silero model is a valid
  // ONNX file but carries none of a recogniser's metadata, and the library exits instead of
  // returning no handle.
  const auto library = open_sherpa(testing::sherpa_folder());
  ASSERT_TRUE(library.has_value()) << library.error();
  const std::string model = testing::silero_model().string();
  auto dir = TempDir::create("speech-death-");
  ASSERT_TRUE(dir.has_value());
  const std::string tokens = (dir->path() / "tokens.txt").string();
  // A real token list, so that the load is not refused merely for an absent file.
  std::ofstream(tokens) << "<blk> 0\na 1\n";
  auto load = [&] {
    sherpa::Padded<sherpa::OfflineRecognizerConfig> padded;
    padded.config.feat_config = {16000, 80};
    padded.config.model_config.fire_red_asr = {model.c_str(), model.c_str()};
    padded.config.model_config.tokens = tokens.c_str();
    padded.config.model_config.num_threads = 1;
    const auto* made = (*library)->create_offline_recognizer(&padded.config);
    std::_Exit(made ? 3 : 4); // what a library that answered would do
  };
  // Exit codes 3 and 4 mean that the call returned, with or without a handle. Another exit code,
  // or a signal, counts as the library having ended the process.
  auto ended_by_library = [](int status) {
    return !(WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4));
  };
  EXPECT_EXIT(load(), ended_by_library, "");
}

} // namespace
} // namespace lanternix::speech
