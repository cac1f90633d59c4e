// One voice activity detector of the library, owned by one recording or one transcription: audio
// goes in as 16 kHz floats, finished stretches of speech come out as segments (at most 25 s each).
#pragma once

#include "speech-kit/engine.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace lanternix::speech {

inline constexpr std::size_t vad_window = 512; // samples per call while a recording runs

struct SpeechSegment {
  std::uint64_t start = 0; // first sample, counted from the start of the audio
  std::vector<float> samples;
};

// The library's configuration for these settings; it points into `settings`, which must outlive it.
sherpa::Padded<sherpa::VadModelConfig> detector_config(const VadSettings& settings);

class Detector {
public:
  // Load "Silero VAD" when the library refuses it.
  static EngineResult<Detector> create(const VadSettings& settings);

  Detector(Detector&& other) noexcept;
  Detector& operator=(Detector&& other) noexcept;
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;
  ~Detector();

  void accept(std::span<const float> samples);
  // Speech in progress becomes a last segment.
  void flush();
  // True while the detector hears speech now.
  bool detected() const;
  // Every finished segment, oldest first, taken out of the detector's queue.
  std::vector<SpeechSegment> drain();

private:
  Detector(const SherpaLibrary* library, const sherpa::VoiceActivityDetector* handle)
      : library_(library), handle_(handle) {}

  const SherpaLibrary* library_ = nullptr;
  const sherpa::VoiceActivityDetector* handle_ = nullptr;
};

// Feeds `samples` from `fed` on in whole windows; with `finishing`, the rest too, then flushes.
void feed_windows(Detector& detector, std::span<const float> samples, std::size_t& fed,
                  bool finishing);

// 16-bit samples as floats in [-1, 1).
std::vector<float> to_floats(std::span<const std::int16_t> samples);

} // namespace lanternix::speech
