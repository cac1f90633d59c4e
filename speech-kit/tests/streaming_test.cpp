/*
 * Follows a recording while audio is still coming in: running text from a streaming recogniser is
 * divided among the parts, then replaced by the text of a full decode of each utterance. The
 * streaming side is scripted by the number of samples heard, and the decoders are held so that
 * both kinds of text can be seen apart. The voice detector is the real one, so the pauses in the
 * audio decide where parts begin and end.
 */
#include "speech-kit/recording.hpp"
#include "speech-kit/streaming.hpp"
#include "speech_fixture.hpp"

#include <gtest/gtest.h>

namespace lanternix::speech {
namespace {

// A streaming recogniser whose running text depends on how much audio its stream has heard.
class ScriptedStreaming final : public StreamingRecogniser {
public:
  // Steps must be listed by rising `from`, because `read` takes the last one that has been
  // reached.
  struct Step {
    std::size_t from; // samples heard, the opening silence included
    std::string text;
  };
  explicit ScriptedStreaming(std::vector<Step> steps) : steps_(std::move(steps)) {}

  std::unique_ptr<StreamingStream> open() override {
    class Stream final : public StreamingStream {
    public:
      explicit Stream(const std::vector<Step>& steps) : steps_(steps) {}
      void accept(std::span<const float> samples) override { heard_ += samples.size(); }
      std::string read() override {
        std::string text;
        for (const auto& step : steps_) {
          if (heard_ >= step.from) {
            text = step.text;
          }
        }
        return text;
      }
      void input_finished() override {}

    private:
      // Refers to the recogniser's own list, so the recogniser has to outlive the streams it
      // opened. Each stream counts its own samples.
      const std::vector<Step>& steps_;
      std::size_t heard_ = 0;
    };
    return std::make_unique<Stream>(steps_);
  }

private:
  std::vector<Step> steps_;
};

TEST(SpeechStreaming, CommonPrefixCountsWholeCharacters) {
  // Two shared characters of three UTF-8 bytes each make 6; the result is in bytes, not
  // characters.
  EXPECT_EQ(common_prefix_bytes("你好世界", "你好时间"), 6u);
  EXPECT_EQ(common_prefix_bytes("abc", "abd"), 2u);
  EXPECT_EQ(common_prefix_bytes("", "x"), 0u);
}

TEST(SpeechStreaming, PartsHoldWhatWasHeardUntilTheirWholeUtterancePass) {
  LANTERNIX_REQUIRE_SPEECH_LIBRARY();
  LANTERNIX_REQUIRE_AUDIO_TOOLS();
  auto audio = testing::silence(0.5);
  testing::append(audio, testing::spoken("open the customers table"));
  testing::append(audio, testing::silence(1.0));
  // The sample at which the second stretch starts, used below to time the revised running text.
  const std::size_t second = audio.size();
  testing::append(audio, testing::spoken("and sort it by name"));
  testing::append(audio, testing::silence(1.0));

  auto scripted = testing::scripted_engine("hello world", "Hello world.");
  // The running text is revised half a second into the second stretch, after all four
  // characters had gone to the first part.
  scripted.engine->set_streaming(
      std::make_unique<ScriptedStreaming>(std::vector<ScriptedStreaming::Step>{
          {5120 + 8000, "你好世界"}, {5120 + second + 8000, "你好时间，再见"}}));
  // Opened after `set_streaming`, so that the recording finds the streaming recogniser on the
  // engine.
  auto recording = open_recording(scripted.engine, {});
  ASSERT_TRUE(recording.has_value());
  ASSERT_TRUE((*recording)->is_streaming());
  // Held before any audio goes in; otherwise a finished decode could replace the running text
  // before the rows are read.
  scripted.primary->hold();
  // Pieces of 3200 samples, 0.2 seconds each, with a shorter last one if the length does not
  // divide evenly.
  for (std::size_t at = 0; at < audio.size(); at += 3200) {
    const std::span<const std::int16_t> piece(audio.data() + at,
                                              std::min<std::size_t>(3200, audio.size() - at));
    ASSERT_TRUE((*recording)->piece(piece).has_value());
  }
  const auto rows = (*recording)->parts();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text, "你好世界");
  EXPECT_EQ(rows[0].state, "writing");
  EXPECT_EQ(rows[1].text, "时间，再见");
  EXPECT_EQ(rows[1].state, "writing");
  EXPECT_EQ(rows[1].index, 1u);
  // Must come before `finish`, whose text is made of the decodes that are still held here.
  scripted.primary->release();
  const auto finished = (*recording)->finish();
  ASSERT_TRUE(finished.has_value());
  // The English decoder's wording, once for each stretch and joined by a space; nothing of the
  // running text is left.
  EXPECT_EQ(finished->text, "Hello world. Hello world.");
  EXPECT_EQ(finished->segments, 2u);
}

TEST(SpeechStreaming, FinishedWithoutSpeechGivesNothing) {
  LANTERNIX_REQUIRE_SPEECH_LIBRARY();
  auto scripted = testing::scripted_engine("x");
  scripted.engine->set_streaming(
      std::make_unique<ScriptedStreaming>(std::vector<ScriptedStreaming::Step>{}));
  auto recording = open_recording(scripted.engine, {});
  ASSERT_TRUE(recording.has_value());
  const auto quiet = testing::silence(1.0);
  const auto piece = (*recording)->piece(quiet);
  ASSERT_TRUE(piece.has_value());
  EXPECT_EQ(piece->text, "");
  const auto finished = (*recording)->finish();
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->text, "");
  EXPECT_EQ(finished->segments, 0u);
  // Silence must not reach the decoder at all, since it would answer `x` to anything.
  EXPECT_EQ(scripted.primary->calls(), 0);
}

} // namespace
} // namespace lanternix::speech
