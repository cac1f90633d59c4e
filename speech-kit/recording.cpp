/*
 * Turns 16 kHz samples into text, either for a whole clip at once or piece by piece. In
 * WholeRecording, piece and finish both run step: it appends the samples, checks the length, feeds
 * the detector, queues the stretches it closes, writes the queue under the writer lock and, while
 * speech goes on, previews the open stretch. Positions such as last_end_ are sample counts from
 * the start of the recording, so samples_ is never cut from the front. The members have no lock of
 * their own, so calls must not overlap.
 */
#include "speech-kit/recording.hpp"

#include "speech-kit/streaming.hpp"
#include "speech-kit/text.hpp"
#include "speech-kit/vad.hpp"

#include <chrono>
#include <optional>

namespace lanternix::speech {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t preview_longest = 400000; // 25 s
constexpr std::size_t preview_shortest = 19200; // 1.2 s
constexpr auto preview_gap = std::chrono::milliseconds(500);

float seconds_of(std::uint64_t samples) {
  return static_cast<float>(samples) / 16000.f;
}

// The whole-utterance mode of a recording: every sample kept, stretches written down as the
// detector closes them.
class WholeRecording final : public EngineRecording {
public:
  WholeRecording(std::shared_ptr<SpeechEngine> engine, Detector detector)
      : engine_(std::move(engine)), detector_(std::move(detector)) {}

  EngineResult<PieceResult> piece(std::span<const std::int16_t> samples) override {
    return step(samples, false);
  }

  EngineResult<Transcript> finish() override {
    // An empty last piece with finishing set waits for the writer lock, so nothing stays pending
    // and the settled text is the whole transcript.
    auto last = step({}, true);
    if (!last) {
      return std::unexpected(std::move(last.error()));
    }
    return Transcript{last->settled, last->segments, last->seconds};
  }

  std::vector<PartView> parts() const override {
    std::vector<PartView> rows;
    for (const auto& text : texts_) {
      rows.push_back({text.text, text.index, seconds_of(text.start), "final"});
    }
    if (!partial_.empty()) {
      // The live row takes counter_, the next index not yet given to a written stretch, and starts
      // at the end of the last closed stretch, not at the first word.
      rows.push_back(
          {partial_, static_cast<std::uint32_t>(counter_), seconds_of(last_end_), "live"});
    }
    return rows;
  }

  bool is_streaming() const override { return false; }

private:
  struct Written {
    std::string text;
    std::uint32_t index;
    std::uint64_t start;
  };

  EngineResult<PieceResult> step(std::span<const std::int16_t> piece, bool finishing) {
    const auto floats = to_floats(piece);
    samples_.insert(samples_.end(), floats.begin(), floats.end());
    // The samples are already appended, so once a recording is too long, each later piece fails
    // here too, and so does finish.
    if (auto fits = check_length(engine_->limit_seconds, samples_.size()); !fits) {
      return std::unexpected(std::move(fits.error()));
    }
    feed_windows(detector_, samples_, fed_, finishing);
    for (auto& segment : detector_.drain()) {
      last_end_ = segment.start + segment.samples.size();
      furthest_end_ = std::max(furthest_end_, last_end_);
      partial_.clear();
      pending_.push_back(std::move(segment));
    }
    write_pending(finishing);
    bool speaking = false;
    if (finishing) {
      partial_.clear();
    } else {
      speaking = detector_.detected();
      if (speaking) {
        preview();
      }
    }
    std::vector<std::string> settled_texts;
    for (const auto& text : texts_) {
      settled_texts.push_back(text.text);
    }
    PieceResult result;
    result.settled = join_pieces(settled_texts);
    result.partial = partial_;
    const std::string both[] = {result.settled, result.partial};
    result.text = join_pieces(both);
    result.segments = counter_;
    result.seconds = seconds_of(samples_.size());
    // The second test keeps the unsigned subtraction from wrapping when a stretch's end lies past
    // the samples received. With 48000 samples and the furthest end at 32000, quiet is 1 s; before
    // any speech the end is 0, so quiet is the whole length.
    result.quiet = speaking || furthest_end_ > samples_.size()
                       ? 0.f
                       : seconds_of(samples_.size() - furthest_end_);
    return result;
  }

  void write_pending(bool finishing) {
    if (pending_.empty()) {
      return;
    }
    auto lock = finishing ? engine_->writer.acquire() : engine_->writer.try_acquire();
    // Without the lock the queue stays as it is, and the next call writes it in order, ahead of
    // its own stretches.
    if (!lock.owns_lock()) {
      return;
    }
    for (const auto& segment : pending_) {
      auto text = recognise_segment(*engine_, segment.samples, true, {});
      if (!text.empty()) {
        texts_.push_back({std::move(text), static_cast<std::uint32_t>(counter_), segment.start});
      }
      // Counted even when no text came out, so indices can have gaps: if the second of three
      // stretches is empty, the rows are 0 and 2.
      ++counter_;
    }
    pending_.clear();
  }

  void preview() {
    const auto now = Clock::now();
    // The tail is everything after the last closed stretch, and only its newest 25 s are looked
    // at: a tail of 480000 samples gives a skip of 80000.
    const std::size_t tail = samples_.size() - std::min<std::size_t>(last_end_, samples_.size());
    const std::size_t skip = tail > preview_longest ? tail - preview_longest : 0;
    // A slow preview widens its own gap: after one that took 900 ms the next waits 900 ms, after
    // one of 100 ms it waits 500 ms.
    const bool due =
        !last_preview_end_ ||
        now - *last_preview_end_ >= std::max(last_preview_took_, Clock::duration(preview_gap));
    if (tail - skip < preview_shortest || !due) {
      return;
    }
    auto lock = engine_->writer.try_now();
    if (!lock.owns_lock()) {
      return;
    }
    const std::span<const float> looked(samples_.data() + samples_.size() - (tail - skip),
                                        tail - skip);
    partial_ = recognise_segment(*engine_, looked, false, {});
    last_preview_end_ = Clock::now();
    last_preview_took_ = *last_preview_end_ - now;
  }

  std::shared_ptr<SpeechEngine> engine_;
  Detector detector_;
  std::vector<float> samples_;
  std::size_t fed_ = 0;
  std::vector<SpeechSegment> pending_;
  std::vector<Written> texts_;
  std::uint64_t counter_ = 0;
  std::uint64_t last_end_ = 0;
  std::uint64_t furthest_end_ = 0;
  std::string partial_;
  std::optional<Clock::time_point> last_preview_end_;
  Clock::duration last_preview_took_{};
};

} // namespace

std::string recognise_segment(SpeechEngine& engine, std::span<const float> samples,
                              bool english_pass, std::string_view hotwords) {
  const std::string primary = clean_primary(engine.primary->decode(samples, {}));
  // The English recogniser may be absent, and an empty answer from it falls back to the primary
  // text. Hotwords reach only the English pass.
  if (english_pass && !primary.empty() && !contains_cjk(primary) && engine.english) {
    std::string english = engine.english->decode(samples, hotwords);
    if (!english.empty()) {
      return english;
    }
  }
  return primary;
}

EngineResult<void> check_length(std::uint32_t limit_seconds, std::size_t samples) {
  // With a limit of 60 s, 1008000 samples (63 s) still fit and one more does not.
  if (static_cast<float>(samples) / 16000.f > static_cast<float>(limit_seconds) + 3.0f) {
    return std::unexpected(SpeechEngineError::too_long(limit_seconds));
  }
  return {};
}

EngineResult<Transcript> transcribe_clip(SpeechEngine& engine,
                                         std::span<const std::int16_t> samples) {
  if (auto fits = check_length(engine.limit_seconds, samples.size()); !fits) {
    return std::unexpected(std::move(fits.error()));
  }
  const auto floats = to_floats(samples);
  auto detector = Detector::create(engine.vad);
  if (!detector) {
    return std::unexpected(std::move(detector.error()));
  }
  std::vector<SpeechSegment> segments;
  std::size_t fed = 0;
  while (fed < floats.size()) {
    const std::size_t window = std::min(vad_window, floats.size() - fed);
    detector->accept(std::span(floats).subspan(fed, window));
    fed += window;
    for (auto& segment : detector->drain()) {
      segments.push_back(std::move(segment));
    }
  }
  // Drained once more after the flush, for a stretch still open when the clip ends.
  detector->flush();
  for (auto& segment : detector->drain()) {
    segments.push_back(std::move(segment));
  }
  // Detection is finished before the lock is asked for, so the writer is held only while the
  // recognisers run.
  auto lock = engine.writer.try_acquire();
  if (!lock.owns_lock()) {
    return std::unexpected(SpeechEngineError::busy());
  }
  std::vector<std::string> texts;
  for (const auto& segment : segments) {
    auto text = recognise_segment(engine, segment.samples, true, {});
    if (!text.empty()) {
      texts.push_back(std::move(text));
    }
  }
  return Transcript{join_pieces(texts), segments.size(), seconds_of(samples.size())};
}

EngineResult<std::unique_ptr<EngineRecording>>
open_recording(const std::shared_ptr<SpeechEngine>& engine, std::span<const std::string> words) {
  if (StreamingSlot* slot = engine->streaming()) {
    return open_streaming_recording(engine, *slot, words);
  }
  auto detector = Detector::create(engine->vad);
  if (!detector) {
    return std::unexpected(std::move(detector.error()));
  }
  return std::make_unique<WholeRecording>(engine, std::move(*detector));
}

} // namespace lanternix::speech
