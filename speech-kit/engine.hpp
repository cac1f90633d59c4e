// The recognition engine: the models of one installed model set, loaded once and shared by every
// recording and transcription.
//
// An engine holds a voice activity detector configuration (each recording makes a detector of
// its own from it), the Chinese-English whole-utterance recogniser that writes every stretch of
// speech down, the English one that rewrites stretches without Chinese characters (the only one
// given hotwords), the English token table for hotwords, and the writer lock: whole-utterance
// decodes run one at a time in the whole process, with at most two callers waiting. The
// recognisers sit behind `Decoder`, so tests can script their answers while the detector and
// the loading checks stay the library's. Segmentation and recordings are whole_recording.hpp.
#pragma once

#include "speech-kit/hotwords.hpp"
#include "speech-kit/sherpa_library.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace lanternix::speech {

struct SpeechEngineError {
  enum class Kind { Load, TooLong, Busy };
  Kind kind;
  std::string text;          // Load: what failed
  std::uint32_t seconds = 0; // TooLong: the recording limit

  static SpeechEngineError load(std::string text) { return {Kind::Load, std::move(text), 0}; }
  static SpeechEngineError too_long(std::uint32_t seconds) { return {Kind::TooLong, {}, seconds}; }
  static SpeechEngineError busy() { return {Kind::Busy, {}, 0}; }
};

// "the speech models could not be loaded: {}", "keep a recording under {} minutes", "the
// computer is busy writing other recordings down".
std::string engine_error_text(const SpeechEngineError& error);

template <typename T> using EngineResult = std::expected<T, SpeechEngineError>;

// One whole-utterance recogniser: the recognised text of 16 kHz float samples, with the hotword
// text given to the stream when it is not empty. Never fails: a failure is the empty text.
class Decoder {
public:
  virtual ~Decoder() = default;
  virtual std::string decode(std::span<const float> samples, std::string_view hotwords) = 0;
};

// One recording's stream of the streaming recogniser; used only under the recogniser's mutex.
class StreamingStream {
public:
  virtual ~StreamingStream() = default;
  virtual void accept(std::span<const float> samples) = 0;
  // Decodes while the stream is ready, then the running text (empty when it cannot be read).
  virtual std::string read() = 0;
  virtual void input_finished() = 0;
};

// The streaming recogniser: the library's, or a scripted one in tests.
class StreamingRecogniser {
public:
  virtual ~StreamingRecogniser() = default;
  virtual std::unique_ptr<StreamingStream> open() = 0;
};

// The streaming recogniser with the mutex that serialises every use of it.
struct StreamingSlot {
  std::unique_ptr<StreamingRecogniser> recogniser;
  std::mutex mutex;
};

// The detector's settings, kept so that detectors can be made on demand.
struct VadSettings {
  const SherpaLibrary* library = nullptr;
  std::string model;          // full path of silero_vad.onnx
  float buffer_seconds = 0.f; // the recording limit plus 30 s
};

// The process-wide order of whole-utterance decodes.
class WriterLock {
public:
  // The lock now, or after waiting as the first or second waiter; none for a third.
  std::unique_lock<std::mutex> try_acquire();
  // The lock, however many wait.
  std::unique_lock<std::mutex> acquire() { return std::unique_lock(mutex_); }
  // The lock only when it is free at once.
  std::unique_lock<std::mutex> try_now() { return std::unique_lock(mutex_, std::try_to_lock); }

private:
  std::mutex mutex_;
  std::atomic<std::uint64_t> waiters_{0};
};

struct SpeechEngine {
  std::unique_ptr<Decoder> english; // Parakeet
  std::unique_ptr<Decoder> primary; // FireRedASR2
  VadSettings vad;
  HotwordVocabulary english_hotwords;
  std::uint32_t limit_seconds = 180;
  unsigned threads = 1;
  WriterLock writer;

  bool has_streaming() const { return streaming_.load(std::memory_order_acquire) != nullptr; }
  // The streaming recogniser, or null; set at most once and never taken away.
  StreamingSlot* streaming() const { return streaming_.load(std::memory_order_acquire); }
  // False when one is set already (the new one is then dropped).
  bool set_streaming(std::unique_ptr<StreamingRecogniser> recogniser);

private:
  std::mutex streaming_mutex_;
  std::unique_ptr<StreamingSlot> streaming_owned_;
  std::atomic<StreamingSlot*> streaming_{nullptr};
};

// ---- loading ----

// The detector settings for the model file, with a buffer of the limit plus 30 s.
VadSettings vad_settings(const SherpaLibrary& library, const std::filesystem::path& model,
                         std::uint32_t limit_seconds);

// The inference threads of each whole-utterance recogniser: the physical cores that
// /proc/cpuinfo lists, else half the logical processors, between 1 and 6.
unsigned thread_count(std::string_view cpuinfo, unsigned logical_processors);
unsigned thread_count_here();

// Loads every model of the set folder with the library found in `library_folder`. The error is
// the finished text ("the speech models could not be loaded: …").
std::expected<std::shared_ptr<SpeechEngine>, std::string>
load_engine(std::uint32_t limit_seconds, const std::filesystem::path& set_folder,
            const std::filesystem::path& library_folder);

// The detector of the set folder's silero_vad.onnx, which the library has opened once to see
// that it loads; Load "silero_vad.onnx is missing" or "Silero VAD" otherwise.
EngineResult<VadSettings> open_detector(const SherpaLibrary& library,
                                        const std::filesystem::path& set_folder,
                                        std::uint32_t limit_seconds);

// Whether the four files of the streaming model are in the set folder.
bool streaming_model_present(const std::filesystem::path& set_folder);

// Sets the streaming recogniser from the set folder when it is not set yet: true when it is set
// on return, false when its files are not all there; Load "the streaming model" when the library
// refuses them.
EngineResult<bool> attach_streaming(SpeechEngine& engine, const std::filesystem::path& set_folder);

// The model directories and files the engine opens, relative to the set folder.
inline constexpr std::string_view fire_red_dir = "sherpa-onnx-fire-red-asr2-zh_en-int8-2026-02-26";
inline constexpr std::string_view parakeet_dir = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8";
inline constexpr std::string_view vad_file = "silero_vad.onnx";
inline constexpr std::string_view streaming_dir =
    "sherpa-onnx-x-asr-160ms-streaming-zipformer-transducer-zh-en-punct-int8-2026-06-05";

// The library's whole-utterance recogniser as a `Decoder`; owns the handle.
class LibraryDecoder final : public Decoder {
public:
  LibraryDecoder(const SherpaLibrary& library, const sherpa::OfflineRecognizer* recognizer)
      : library_(library), recognizer_(recognizer) {}
  ~LibraryDecoder() override;
  LibraryDecoder(const LibraryDecoder&) = delete;
  LibraryDecoder& operator=(const LibraryDecoder&) = delete;

  std::string decode(std::span<const float> samples, std::string_view hotwords) override;

private:
  const SherpaLibrary& library_;
  const sherpa::OfflineRecognizer* recognizer_;
};

// The text member of a result the library wrote as JSON; empty when it cannot be read.
std::string result_text(const char* json);

} // namespace lanternix::speech
