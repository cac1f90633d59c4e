// The sherpa-onnx C library, opened at run time: at the first speech request that needs it, never
// at start-up, so that a computer without it still starts and only speech input says that it is
// not available. Opened once per process and kept until the process ends (the ONNX runtime
// beneath it must not be unloaded while its threads may run).
#pragma once

#include "speech-kit/sherpa_api.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace lanternix::speech {

// The functions speech input calls, found by name in the opened library.
struct SherpaLibrary {
  const char* (*version)();

  // whole-utterance recognition
  const sherpa::OfflineRecognizer* (*create_offline_recognizer)(
      const sherpa::OfflineRecognizerConfig*);
  void (*destroy_offline_recognizer)(const sherpa::OfflineRecognizer*);
  const sherpa::OfflineStream* (*create_offline_stream)(const sherpa::OfflineRecognizer*);
  const sherpa::OfflineStream* (*create_offline_stream_with_hotwords)(
      const sherpa::OfflineRecognizer*, const char*);
  void (*destroy_offline_stream)(const sherpa::OfflineStream*);
  void (*accept_waveform_offline)(const sherpa::OfflineStream*, std::int32_t, const float*,
                                  std::int32_t);
  void (*decode_offline_stream)(const sherpa::OfflineRecognizer*, const sherpa::OfflineStream*);
  const char* (*offline_result_json)(const sherpa::OfflineStream*);
  void (*destroy_offline_result_json)(const char*);

  // streaming recognition
  const sherpa::OnlineRecognizer* (*create_online_recognizer)(
      const sherpa::OnlineRecognizerConfig*);
  void (*destroy_online_recognizer)(const sherpa::OnlineRecognizer*);
  const sherpa::OnlineStream* (*create_online_stream)(const sherpa::OnlineRecognizer*);
  void (*destroy_online_stream)(const sherpa::OnlineStream*);
  void (*online_accept_waveform)(const sherpa::OnlineStream*, std::int32_t, const float*,
                                 std::int32_t);
  std::int32_t (*online_stream_ready)(const sherpa::OnlineRecognizer*, const sherpa::OnlineStream*);
  void (*decode_online_stream)(const sherpa::OnlineRecognizer*, const sherpa::OnlineStream*);
  const char* (*online_result_json)(const sherpa::OnlineRecognizer*, const sherpa::OnlineStream*);
  void (*destroy_online_result_json)(const char*);
  void (*online_input_finished)(const sherpa::OnlineStream*);

  // voice activity detection
  const sherpa::VoiceActivityDetector* (*create_vad)(const sherpa::VadModelConfig*, float);
  void (*destroy_vad)(const sherpa::VoiceActivityDetector*);
  void (*vad_accept_waveform)(const sherpa::VoiceActivityDetector*, const float*, std::int32_t);
  std::int32_t (*vad_empty)(const sherpa::VoiceActivityDetector*);
  std::int32_t (*vad_detected)(const sherpa::VoiceActivityDetector*);
  void (*vad_pop)(const sherpa::VoiceActivityDetector*);
  const sherpa::SpeechSegment* (*vad_front)(const sherpa::VoiceActivityDetector*);
  void (*destroy_speech_segment)(const sherpa::SpeechSegment*);
  void (*vad_flush)(const sherpa::VoiceActivityDetector*);
};

// The library in `folder` (libsherpa-onnx-c-api.so beside libonnxruntime.so), opened on the
// first call and shared by every later one, whatever folder they name. The error says what
// could not be opened or which function is missing.
std::expected<const SherpaLibrary*, std::string> open_sherpa(const std::filesystem::path& folder);

// Where the program looks for the library: the folder lib/lanternix beside the program's own
// folder (bin/../lib/lanternix), as the build folder and every package lay it out. No setting
// moves it: the library runs inside the program, so it comes only from where the program is.
std::filesystem::path default_sherpa_folder();

// The library's own file in the folder, and whether it and the runtime beside it are there.
std::filesystem::path sherpa_library_file(const std::filesystem::path& folder);
bool sherpa_library_present(const std::filesystem::path& folder);

} // namespace lanternix::speech
