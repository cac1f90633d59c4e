/*
 * Wraps one voice activity detector of the native library: create loads it, feed_windows pushes
 * audio through accept, and drain collects the finished segments. Detector owns the library
 * handle, and a move leaves the source without one, so it is freed once. The SherpaLibrary is only
 * borrowed and must outlive the Detector.
 */
#include "speech-kit/vad.hpp"

#include <utility>

namespace lanternix::speech {

EngineResult<Detector> Detector::create(const VadSettings& settings) {
  if (settings.library == nullptr) {
    return std::unexpected(SpeechEngineError::load("Silero VAD"));
  }
  const auto config = detector_config(settings);
  const auto* handle = settings.library->create_vad(&config.config, settings.buffer_seconds);
  if (handle == nullptr) {
    return std::unexpected(SpeechEngineError::load("Silero VAD"));
  }
  return Detector(settings.library, handle);
}

Detector::Detector(Detector&& other) noexcept
    : library_(other.library_), handle_(std::exchange(other.handle_, nullptr)) {}

Detector& Detector::operator=(Detector&& other) noexcept {
  // Assigning to itself must not free the handle it is about to keep.
  if (this != &other) {
    if (handle_ != nullptr) {
      library_->destroy_vad(handle_);
    }
    library_ = other.library_;
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Detector::~Detector() {
  if (handle_ != nullptr) {
    library_->destroy_vad(handle_);
  }
}

void Detector::accept(std::span<const float> samples) {
  if (!samples.empty()) {
    library_->vad_accept_waveform(handle_, samples.data(),
                                  static_cast<std::int32_t>(samples.size()));
  }
}

void Detector::flush() {
  library_->vad_flush(handle_);
}

bool Detector::detected() const {
  return library_->vad_detected(handle_) != 0;
}

std::vector<SpeechSegment> Detector::drain() {
  std::vector<SpeechSegment> segments;
  while (library_->vad_empty(handle_) == 0) {
    const auto* front = library_->vad_front(handle_);
    // `front` is still read after the pop and is released separately below; popping before the
    // null check lets the loop get past such an entry.
    library_->vad_pop(handle_);
    if (front == nullptr) {
      continue;
    }
    SpeechSegment segment;
    segment.start = front->start < 0 ? 0 : static_cast<std::uint64_t>(front->start);
    if (front->samples != nullptr && front->n > 0) {
      segment.samples.assign(front->samples, front->samples + front->n);
    }
    library_->destroy_speech_segment(front);
    segments.push_back(std::move(segment));
  }
  return segments;
}

void feed_windows(Detector& detector, std::span<const float> samples, std::size_t& fed,
                  bool finishing) {
  // `fed` must not exceed samples.size(), or the unsigned difference would wrap. From fed = 0,
  // 1300 samples give two windows and fed = 1024; the last 276 wait for the next call, or go in
  // short when finishing.
  while (samples.size() - fed >= vad_window) {
    detector.accept(samples.subspan(fed, vad_window));
    fed += vad_window;
  }
  if (finishing) {
    detector.accept(samples.subspan(fed));
    fed = samples.size();
    detector.flush();
  }
}

std::vector<float> to_floats(std::span<const std::int16_t> samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  for (const auto s : samples) {
    // -32768 becomes exactly -1 and 32767 about 0.99997, so 1 is not reached.
    out.push_back(static_cast<float>(s) / 32768.f);
  }
  return out;
}

} // namespace lanternix::speech
