// The speech service: the state that every speech request shares, and its threads.
//
// Requests reach it as blocking jobs that call it synchronously. It keeps one recognition engine
// for all recordings (loaded by the first caller that needs it while the others wait, unloaded
// after ten idle minutes with no recording open), the table of open recordings (closed by the
// sweep when forgotten), the running download's cancel flag and the last failure, and the
// current and previous model stores. Lock order: the recordings mutex, then a recording's
// mutex, then the engine slot; the other mutexes are held alone and briefly, and none is held
// while a model loads, a set is checked, audio is fed or a download runs.
//
// The model status and the download are status.cpp; the recordings' jobs are jobs.hpp.
#pragma once

#include "speech-kit/cancel.hpp"
#include "speech-kit/pause.hpp"
#include "speech-kit/recording.hpp"
#include "speech-kit/reply.hpp"
#include "speech-kit/store.hpp"

#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lanternix::speech {

using Clock = std::chrono::steady_clock;

struct ServiceLimits {
  Clock::duration recording_idle = std::chrono::seconds(90);
  Clock::duration engine_idle = std::chrono::seconds(600);
  Clock::duration sweep_period = std::chrono::seconds(5);
  std::size_t most_recordings = 3;
  std::uint32_t longest_seconds = 180;
};

// Loads the engine of a set folder; the error is the finished load text.
using EngineLoader = std::function<std::expected<std::shared_ptr<SpeechEngine>, std::string>(
    const std::filesystem::path&)>;

struct EngineSlot {
  enum class State { Unloaded, Loading, Loaded, Failed };
  State state = State::Unloaded;
  std::shared_ptr<SpeechEngine> engine; // Loaded
  Clock::time_point last_use;           // Loaded
  std::string message;                  // Failed
};

struct Recording {
  std::mutex mutex;
  std::string owner;
  std::string settled;
  DictationContext context;
  PauseState pause;
  Clock::time_point opened_at;
  Clock::time_point last_piece_at;
  std::unique_ptr<EngineRecording> engine; // out while a piece is fed
  std::uint64_t samples_fed = 0;
};

// What this build brings for speech input, decided once when the service is made: a model set
// whose digests it knows (a program built without the model files knows none, so it can neither
// download nor check one) and the speech library beside the program.
struct SpeechSupport {
  bool models = true;
  bool library = true;
  std::string library_file; // where the library was looked for

  bool complete() const { return models && library; }
  // Why speech input is not available in this build.
  std::string text() const;
};

class ModelsState {
public:
  ModelsState(ServiceLimits limits, SpeechSupport support, std::unique_ptr<ModelStore> current,
              std::unique_ptr<ModelStore> previous, EngineLoader loader,
              std::function<Clock::time_point()> clock);
  ModelsState(const ModelsState&) = delete;
  ModelsState& operator=(const ModelsState&) = delete;

  const ServiceLimits limits;
  const SpeechSupport support;
  const std::unique_ptr<ModelStore> current;
  const std::unique_ptr<ModelStore> previous; // null when it is the current set
  const EngineLoader loader;
  const std::function<Clock::time_point()> clock;

  // ---- the engine ----
  std::expected<std::shared_ptr<SpeechEngine>, SpeechError> get_engine();
  void touch_engine();
  EngineSlot engine_slot() const;

  // ---- recordings ----
  std::expected<std::shared_ptr<Recording>, SpeechError> find_recording(const std::string& id,
                                                                        const std::string& owner);
  // Removes the recording and cancels its running pause tidy-up.
  void close_recording(const std::string& id);
  void sweep();

  std::mutex recordings_mutex;
  std::map<std::string, std::shared_ptr<Recording>> recordings;

  // ---- the download and the checks ----
  std::mutex download_mutex;
  std::shared_ptr<CancelFlag> download; // while one runs
  std::mutex failure_mutex;
  std::optional<std::pair<std::string, Clock::time_point>> last_failure;
  std::mutex verify_mutex;
  bool verifying_current = false;
  bool verifying_previous = false;

  // Recomputes the status for its side effects (verifications, the move to the current set).
  void notify();

  // The shared state as the threads it starts hold it.
  std::weak_ptr<ModelsState> self;

private:
  mutable std::mutex engine_mutex_;
  std::condition_variable engine_changed_;
  EngineSlot slot_;
};

// ---- the service record ----

struct ServiceSetup {
  std::filesystem::path speech_dir;
  Manifest current;
  std::optional<Manifest> previous;
  std::string download_base; // ends with "/"
  DownloadClient client;
  FreeSpace free_space = free_space_at;
  ServiceLimits limits;
  EngineLoader loader; // load_engine with the library folder, when none is given
  std::filesystem::path library_folder;
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
};

// Sweeps every period on "speech-sweep" until it is destroyed.
class SweepThread {
public:
  SweepThread(std::weak_ptr<ModelsState> state, Clock::duration period);
  SweepThread(const SweepThread&) = delete;
  SweepThread& operator=(const SweepThread&) = delete;
  ~SweepThread();

private:
  std::shared_ptr<CancelFlag> stop_;
  std::thread thread_;
};

struct SpeechService {
  std::shared_ptr<ModelsState> models;
  std::unique_ptr<SweepThread> sweeper; // before the state goes
};

std::shared_ptr<SpeechService> make_speech_service(ServiceSetup setup);

// A thread with a name (cut to what the system keeps), detached; false when it cannot start.
bool start_named_thread(const char* name, std::function<void()> body);

} // namespace lanternix::speech
