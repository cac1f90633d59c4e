/*
 * Runs the speech detector and whole-clip transcription on synthesised speech and silence, with a
 * scripted engine standing in for the recognisers. The tests go from sound samples through window
 * feeding to finished segments, and from there to the text and call counts. The last one holds the
 * primary recogniser still, so that callers pile up behind it in a known way. Sample counts are
 * written as seconds times 16000.
 */
#include "speech-kit/recording.hpp"
#include "speech-kit/vad.hpp"
#include "speech_fixture.hpp"

#include <algorithm>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <thread>

namespace lanternix::speech {
namespace {

class SpeechDetector : public ::testing::Test {
protected:
  void SetUp() override {
    LANTERNIX_REQUIRE_SPEECH_LIBRARY();
    LANTERNIX_REQUIRE_AUDIO_TOOLS();
  }
};

TEST_F(SpeechDetector, SilenceGivesNoSegmentAndSpeechGivesOne) {
  auto scripted = testing::scripted_engine("hello");
  const auto quiet = transcribe_clip(*scripted.engine, testing::silence(3.0));
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->segments, 0u);
  EXPECT_EQ(quiet->text, "");
  EXPECT_FLOAT_EQ(quiet->seconds, 3.0f);
  // A clip without a segment must not reach the recogniser at all.
  EXPECT_EQ(scripted.primary->calls(), 0);

  auto said = testing::silence(0.5);
  testing::append(said, testing::spoken("please open the orders table"));
  // The second of silence is longer than the half-second gap that ends a stretch, so the speech
  // closes as one segment.
  testing::append(said, testing::silence(1.0));
  const auto heard = transcribe_clip(*scripted.engine, said);
  ASSERT_TRUE(heard.has_value());
  EXPECT_EQ(heard->segments, 1u);
  EXPECT_EQ(heard->text, "hello"); // the English pass answered nothing
  EXPECT_EQ(scripted.english->calls(), 1);
}

TEST_F(SpeechDetector, LongSpeechEndsAtASofterMomentWithinThirtySeconds) {
  auto scripted = testing::scripted_engine("x");
  auto detector = Detector::create(scripted.engine->vad);
  ASSERT_TRUE(detector.has_value());
  std::vector<std::int16_t> talk;
  // espeak-ng's sentence pauses are short; with no gap of half a second it is one long stretch.
  while (talk.size() < 40 * 16000) {
    testing::append(talk, testing::spoken("one two three four five six seven eight nine ten "
                                          "eleven twelve thirteen fourteen fifteen sixteen"));
  }
  // The loop overshoots by part of a phrase; cutting to 640000 samples gives exactly 1250 windows
  // of 512, with no remainder.
  talk.resize(40 * 16000);
  const auto floats = to_floats(talk);
  std::size_t fed = 0;
  feed_windows(*detector, floats, fed, true);
  const auto segments = detector->drain();
  ASSERT_FALSE(segments.empty());
  std::size_t longest = 0;
  for (const auto& segment : segments) {
    longest = std::max(longest, segment.samples.size());
  }
  // Past 25 s the library raises its threshold, so the stretch ends at the next softer moment.
  EXPECT_GE(segments.size(), 2u);
  // The bounds are 320000 and 480000 samples: the cut must come neither too early nor after thirty
  // seconds.
  EXPECT_GE(longest, 20u * 16000);
  EXPECT_LE(longest, 30u * 16000);
}

TEST_F(SpeechDetector, PiecesFeedWholeWindows) {
  auto scripted = testing::scripted_engine("x");
  auto detector = Detector::create(scripted.engine->vad);
  ASSERT_TRUE(detector.has_value());
  const std::vector<float> piece(3200, 0.f);
  std::size_t fed = 0;
  feed_windows(*detector, piece, fed, false);
  EXPECT_EQ(fed, 3072u); // six windows; 128 samples wait for the next piece
  // This stands for the buffer after a second piece has arrived, so `fed` is an offset into it and
  // carries over. From 3072, six more windows of 512 reach 6144; the last call, marked as the end,
  // also takes the remaining 256.
  std::vector<float> two(6400, 0.f);
  feed_windows(*detector, two, fed, false);
  EXPECT_EQ(fed, 6144u);
  feed_windows(*detector, two, fed, true);
  EXPECT_EQ(fed, 6400u);
}

TEST_F(SpeechDetector, OneDecodeAtATimeAndAThirdWaiterIsBusy) {
  auto scripted = testing::scripted_engine("hello");
  auto said = testing::spoken("open the table");
  testing::append(said, testing::silence(1.0));
  scripted.primary->hold();
  std::mutex mutex;
  std::condition_variable ended;
  // Sized before any thread starts, so the slots never move. The outer optional tells a caller
  // that has not ended from one that ended with an error.
  std::vector<std::optional<EngineResult<Transcript>>> results(4);
  std::vector<std::thread> callers;
  auto call = [&](std::size_t i) {
    auto result = transcribe_clip(*scripted.engine, said);
    std::lock_guard lock(mutex);
    results[i] = std::move(result);
    ended.notify_all();
  };
  callers.emplace_back(call, 0);
  scripted.primary->await_started(1); // the first decodes, holding the writer lock
  for (std::size_t i = 1; i < 4; ++i) {
    callers.emplace_back(call, i);
  }
  {
    // Two callers wait for the lock; the third is told at once.
    std::unique_lock lock(mutex);
    // While the primary is held no decode can finish, so the first result to appear is the
    // refusal. Which of the three later callers gets it depends on scheduling, hence the search.
    ended.wait(lock, [&] {
      return std::any_of(results.begin(), results.end(),
                         [](const auto& r) { return r.has_value(); });
    });
    const auto busy =
        std::find_if(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
    ASSERT_FALSE(busy->value().has_value());
    EXPECT_EQ(engine_error_text(busy->value().error()),
              "the computer is busy writing other recordings down");
  }
  scripted.primary->release();
  for (auto& caller : callers) {
    caller.join();
  }
  int written = 0;
  for (const auto& result : results) {
    written += result->has_value() && result->value().text == "hello" ? 1 : 0;
  }
  // The one decoding and the two waiting all finish once the recogniser is released.
  EXPECT_EQ(written, 3);
}

} // namespace
} // namespace lanternix::speech
