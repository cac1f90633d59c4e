/*
 * Opens the speech library with dlopen and fills a table of function pointers from it by name, so
 * calls go through the table and not through link-time symbols. Callers enter through open_sherpa,
 * which under a mutex hands out the table it already holds or calls load. load opens the ONNX
 * runtime when its file is there, then the C library, then looks up each name through find. The
 * table is stored only when no name was missing; a failed attempt stores nothing, so the next call
 * tries again with the folder it names.
 */
#include "speech-kit/sherpa_library.hpp"

#include "base/program_prefix.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <mutex>
#include <optional>

namespace lanternix::speech {

namespace {

// dlerror describes the latest dl failure and clears it, so this has to run straight after the
// failing call, before another dl call. The text is copied into a string because a later dl call
// may overwrite the buffer.
std::string last_dl_error() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}

// The signature comes from the slot's declared type and dlsym cannot check it, so the field in
// SherpaLibrary must agree with the library's real function. Only the first name not found is
// kept: if Pop and Flush are both absent, the error names Pop.
template <typename Function>
bool find(void* handle, const char* name, Function& slot, std::string& missing) {
  slot = reinterpret_cast<Function>(dlsym(handle, name));
  if (slot == nullptr && missing.empty()) {
    missing = name;
  }
  return slot != nullptr;
}

std::expected<SherpaLibrary, std::string> load(const std::filesystem::path& folder) {
  // The runtime first and global, so the C library finds it whatever its own search path says.
  const auto runtime = folder / "libonnxruntime.so";
  // A folder without the runtime file is not an error yet; the open of the C library below then
  // succeeds or fails by what the loader finds elsewhere. RTLD_NOW makes unresolved functions fail
  // here and not at a first call in the middle of speech.
  if (std::filesystem::exists(runtime) &&
      dlopen(runtime.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    return std::unexpected(fmt::format("cannot open {}: {}", runtime.string(), last_dl_error()));
  }
  const auto c_api = sherpa_library_file(folder);
  void* handle = dlopen(c_api.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return std::unexpected(fmt::format("cannot open {}: {}", c_api.string(), last_dl_error()));
  }
  SherpaLibrary lib{};
  std::string missing;
  // The results are ignored on purpose of the list: each lookup runs, and `missing` is tested once
  // at the end.
  find(handle, "SherpaOnnxGetVersionStr", lib.version, missing);
  find(handle, "SherpaOnnxCreateOfflineRecognizer", lib.create_offline_recognizer, missing);
  find(handle, "SherpaOnnxDestroyOfflineRecognizer", lib.destroy_offline_recognizer, missing);
  find(handle, "SherpaOnnxCreateOfflineStream", lib.create_offline_stream, missing);
  find(handle, "SherpaOnnxCreateOfflineStreamWithHotwords", lib.create_offline_stream_with_hotwords,
       missing);
  find(handle, "SherpaOnnxDestroyOfflineStream", lib.destroy_offline_stream, missing);
  find(handle, "SherpaOnnxAcceptWaveformOffline", lib.accept_waveform_offline, missing);
  find(handle, "SherpaOnnxDecodeOfflineStream", lib.decode_offline_stream, missing);
  find(handle, "SherpaOnnxGetOfflineStreamResultAsJson", lib.offline_result_json, missing);
  find(handle, "SherpaOnnxDestroyOfflineStreamResultJson", lib.destroy_offline_result_json,
       missing);
  find(handle, "SherpaOnnxCreateOnlineRecognizer", lib.create_online_recognizer, missing);
  find(handle, "SherpaOnnxDestroyOnlineRecognizer", lib.destroy_online_recognizer, missing);
  find(handle, "SherpaOnnxCreateOnlineStream", lib.create_online_stream, missing);
  find(handle, "SherpaOnnxDestroyOnlineStream", lib.destroy_online_stream, missing);
  find(handle, "SherpaOnnxOnlineStreamAcceptWaveform", lib.online_accept_waveform, missing);
  find(handle, "SherpaOnnxIsOnlineStreamReady", lib.online_stream_ready, missing);
  find(handle, "SherpaOnnxDecodeOnlineStream", lib.decode_online_stream, missing);
  find(handle, "SherpaOnnxGetOnlineStreamResultAsJson", lib.online_result_json, missing);
  find(handle, "SherpaOnnxDestroyOnlineStreamResultJson", lib.destroy_online_result_json, missing);
  find(handle, "SherpaOnnxOnlineStreamInputFinished", lib.online_input_finished, missing);
  find(handle, "SherpaOnnxCreateVoiceActivityDetector", lib.create_vad, missing);
  find(handle, "SherpaOnnxDestroyVoiceActivityDetector", lib.destroy_vad, missing);
  find(handle, "SherpaOnnxVoiceActivityDetectorAcceptWaveform", lib.vad_accept_waveform, missing);
  find(handle, "SherpaOnnxVoiceActivityDetectorEmpty", lib.vad_empty, missing);
  find(handle, "SherpaOnnxVoiceActivityDetectorDetected", lib.vad_detected, missing);
  find(handle, "SherpaOnnxVoiceActivityDetectorPop", lib.vad_pop, missing);
  find(handle, "SherpaOnnxVoiceActivityDetectorFront", lib.vad_front, missing);
  find(handle, "SherpaOnnxDestroySpeechSegment", lib.destroy_speech_segment, missing);
  find(handle, "SherpaOnnxVoiceActivityDetectorFlush", lib.vad_flush, missing);
  if (!missing.empty()) {
    return std::unexpected(fmt::format("{} has no function {}", c_api.string(), missing));
  }
  return lib;
}

} // namespace

// The lock is held through load, so two first callers cannot both open the library. The pointer
// leads into a static that is not assigned again once filled, so callers may keep it without the
// lock.
std::expected<const SherpaLibrary*, std::string> open_sherpa(const std::filesystem::path& folder) {
  static std::mutex mutex;
  static std::optional<SherpaLibrary> opened;
  std::lock_guard lock(mutex);
  if (!opened) {
    auto loaded = load(folder);
    if (!loaded) {
      return std::unexpected(std::move(loaded.error()));
    }
    opened = *loaded;
  }
  return &*opened;
}

std::filesystem::path default_sherpa_folder() {
  return base::program_prefix() / "lib" / "lanternix";
}

std::filesystem::path sherpa_library_file(const std::filesystem::path& folder) {
  return folder / "libsherpa-onnx-c-api.so";
}

// The error_code overloads turn an unreadable path into false where the others would throw.
// Nothing is opened, so true does not promise that open_sherpa will succeed.
bool sherpa_library_present(const std::filesystem::path& folder) {
  std::error_code error;
  return std::filesystem::is_regular_file(sherpa_library_file(folder), error) &&
         std::filesystem::is_regular_file(folder / "libonnxruntime.so", error);
}

} // namespace lanternix::speech
