// Segmentation and whole-utterance recognition: a whole clip written down in one call, and the
// recording that a dictation feeds piece by piece.
//
// The detector cuts the audio into stretches of speech; each stretch is written down under the
// engine's writer lock by `recognise_segment` (the Chinese-English recogniser, then the English
// one when the text holds no Chinese character). While speech goes on, a recording previews the
// stretch in progress from time to time when the lock is free. A piece never waits behind two
// others: it leaves its segments for the next piece, and finishing always waits for the lock.
#pragma once

#include "speech-kit/engine.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::speech {

struct Transcript {
  std::string text; // the stretches' texts joined
  std::uint64_t segments = 0;
  float seconds = 0.f; // samples / 16000
};

struct PieceResult {
  std::string text;    // settled and partial joined
  std::string settled; // text that will not change any more
  std::string partial; // text that may still change
  std::uint64_t segments = 0;
  float seconds = 0.f; // all samples received / 16000
  float quiet = 0.f;   // seconds since the end of the last speech; 0 while speech goes on
};

// One row of the parts list the front end shows.
struct PartView {
  std::string text;
  std::uint32_t index = 0;
  float start = 0.f;      // seconds
  std::string_view state; // "final", "writing" or "live"
};

// One dictation's audio as the engine hears it. Used by one job at a time.
class EngineRecording {
public:
  virtual ~EngineRecording() = default;
  virtual EngineResult<PieceResult> piece(std::span<const std::int16_t> samples) = 0;
  // Writes down what is pending; the recording is spent afterwards.
  virtual EngineResult<Transcript> finish() = 0;
  virtual std::vector<PartView> parts() const = 0;
  virtual bool is_streaming() const = 0;
};

// A stretch of speech as text: the primary recogniser's text cleaned, or, when it holds no
// Chinese character and `english_pass` allows, the English recogniser's text given `hotwords`.
// The caller holds the writer lock.
std::string recognise_segment(SpeechEngine& engine, std::span<const float> samples,
                              bool english_pass, std::string_view hotwords);

// TooLong when `samples` last longer than the limit plus 3 s.
EngineResult<void> check_length(std::uint32_t limit_seconds, std::size_t samples);

// A whole clip; Busy when two callers already wait for the writer lock.
EngineResult<Transcript> transcribe_clip(SpeechEngine& engine,
                                         std::span<const std::int16_t> samples);

// A recording on the engine; the user's words serve only a streaming recording.
EngineResult<std::unique_ptr<EngineRecording>>
open_recording(const std::shared_ptr<SpeechEngine>& engine, std::span<const std::string> words);

} // namespace lanternix::speech
