/*
 * Builds the speech service and runs its shared engine slot and recordings table.
 * make_speech_service sets up the model stores and the loader, then starts the sweeping thread.
 * get_engine loads on demand: the Loading state lets one caller load while the others wait on
 * engine_changed_. Lookups and the thread both run sweep, which closes stale recordings first,
 * since an open one keeps the engine loaded. Loads and unloads call notify once the engine mutex
 * is released.
 */
#include "speech-kit/service.hpp"

#include "speech-kit/engine.hpp"
#include "speech-kit/sherpa_library.hpp"
#include "speech-kit/status.hpp"

#include <fmt/format.h>
#include <pthread.h>

namespace lanternix::speech {

// The name is kept as a pointer and read on the new thread, so pass a literal or other text that
// outlives the start. The catch covers only a failed start: an exception leaving body ends the
// process.
bool start_named_thread(const char* name, std::function<void()> body) {
  try {
    std::thread thread([name, body = std::move(body)] {
      // Linux takes at most 15 characters and the terminator, and refuses a longer name outright,
      // so it is cut first.
      char shortened[16] = {};
      std::snprintf(shortened, sizeof shortened, "%s", name);
      pthread_setname_np(pthread_self(), shortened);
      body();
    });
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Models are looked at first, so when both parts are missing only the model text is given. Empty
// when the build is complete.
std::string SpeechSupport::text() const {
  if (!models) {
    return "This build of Lanternix carries no speech model: it has no checksums for the model "
           "files, so it can neither download nor check them.";
  }
  if (!library) {
    return fmt::format("This build of Lanternix has no speech library: {} is missing.",
                       library_file);
  }
  return {};
}

ModelsState::ModelsState(ServiceLimits limits, SpeechSupport support,
                         std::unique_ptr<ModelStore> current, std::unique_ptr<ModelStore> previous,
                         EngineLoader loader, std::function<Clock::time_point()> clock)
    : limits(limits), support(std::move(support)), current(std::move(current)),
      previous(std::move(previous)), loader(std::move(loader)), clock(std::move(clock)) {}

// Returns a copy, whose shared pointer keeps the engine alive even if a sweep empties the slot
// meanwhile.
EngineSlot ModelsState::engine_slot() const {
  std::lock_guard lock(engine_mutex_);
  return slot_;
}

void ModelsState::notify() {
  (void)compute_status(*this);
}

void ModelsState::touch_engine() {
  std::lock_guard lock(engine_mutex_);
  if (slot_.state == EngineSlot::State::Loaded) {
    slot_.last_use = clock();
  }
}

// Each pass of the loop decides afresh from the slot and the stores, because both may change while
// the mutex is released. A Failed slot is treated like an Unloaded one, so a later call, or a
// waiter woken by the failure, tries to load again.
std::expected<std::shared_ptr<SpeechEngine>, SpeechError> ModelsState::get_engine() {
  if (!support.complete()) {
    return std::unexpected(SpeechError::not_in_this_build(support.text()));
  }
  const SpeechError not_installed{SpeechError::Kind::NotInstalled};
  for (;;) {
    std::unique_lock lock(engine_mutex_);
    engine_changed_.wait(lock, [this] { return slot_.state != EngineSlot::State::Loading; });
    if (slot_.state == EngineSlot::State::Loaded) {
      slot_.last_use = clock();
      return slot_.engine;
    }
    // Which set to load.
    ModelStore* load_from = nullptr;
    const auto now_current = store_state(*current);
    // A missing previous set reads as absent.
    const StoreState now_previous = previous ? store_state(*previous) : StoreState{};
    const bool previous_installed = now_previous.kind == StoreState::Kind::Installed;
    if (now_current.kind == StoreState::Kind::Installed) {
      load_from = current.get();
    } else if (now_current.kind == StoreState::Kind::NeedsCheck && !previous_installed) {
      // Neither set is ready to load, so this caller checks the current one itself. A pass
      // restarts the loop, which reads the new state; an error or a false result moves on to the
      // previous set.
      lock.unlock();
      const auto checked = check_existing_set(*current);
      if (checked && *checked) {
        continue;
      }
      if (!previous) {
        return std::unexpected(not_installed);
      }
      const auto older = check_existing_set(*previous);
      if (older && *older) {
        continue;
      }
      return std::unexpected(not_installed);
    } else if (previous_installed) {
      lock.unlock();
      maybe_start_upgrade(*this);
      lock.lock();
      // Another caller may have started or finished a load while the mutex was released. Going on
      // regardless would overwrite its slot and load twice.
      if (slot_.state != EngineSlot::State::Unloaded && slot_.state != EngineSlot::State::Failed) {
        continue;
      }
      load_from = previous.get();
    } else if (now_previous.kind == StoreState::Kind::NeedsCheck) {
      lock.unlock();
      const auto older = check_existing_set(*previous);
      if (older && *older) {
        continue;
      }
      return std::unexpected(not_installed);
    } else {
      return std::unexpected(not_installed);
    }

    // Set under the same lock that saw the slot idle, so only one caller gets here at a time. What
    // follows must leave Loading and wake the waiters, or they block forever.
    slot_ = EngineSlot{EngineSlot::State::Loading, nullptr, {}, {}};
    lock.unlock();
    notify();
    auto loaded = loader(load_from->set_folder());
    lock.lock();
    std::expected<std::shared_ptr<SpeechEngine>, SpeechError> answer;
    if (loaded) {
      slot_ = EngineSlot{EngineSlot::State::Loaded, *loaded, clock(), {}};
      answer = *loaded;
    } else {
      // The slot keeps the bare load text, while the caller gets it wrapped as an Unavailable
      // error.
      slot_ = EngineSlot{EngineSlot::State::Failed, nullptr, {}, loaded.error()};
      answer = std::unexpected(SpeechError::unavailable(loaded.error()));
    }
    engine_changed_.notify_all();
    lock.unlock();
    notify();
    return answer;
  }
}

// Sweeps first, so a recording that has just expired is not found; this must come before the lock,
// which sweep takes itself. A wrong owner gets the same answer as an unknown id.
std::expected<std::shared_ptr<Recording>, SpeechError>
ModelsState::find_recording(const std::string& id, const std::string& owner) {
  sweep();
  std::lock_guard lock(recordings_mutex);
  const auto found = recordings.find(id);
  if (found != recordings.end()) {
    std::lock_guard own(found->second->mutex);
    if (found->second->owner == owner) {
      return found->second;
    }
  }
  return std::unexpected(SpeechError{SpeechError::Kind::NoRecording});
}

// An unknown id is ignored, which sweep relies on: another thread may close a recording between
// its listing and this call.
void ModelsState::close_recording(const std::string& id) {
  std::lock_guard lock(recordings_mutex);
  auto found = recordings.find(id);
  if (found == recordings.end()) {
    return;
  }
  {
    // This guard must end before the erase, which may drop the last reference and destroy the
    // mutex with the recording.
    std::lock_guard own(found->second->mutex);
    cancel_running_pause(found->second->pause);
  }
  recordings.erase(found);
}

void ModelsState::sweep() {
  const auto now = clock();
  // With the default limit of 180 seconds, a recording may stay open for 240, however recently a
  // piece came in.
  const auto age_limit = std::chrono::seconds(limits.longest_seconds) + std::chrono::seconds(60);
  // A time later than now counts as zero: now is read before the locks, so a piece may arrive
  // after it.
  auto since = [&](Clock::time_point then) { return now > then ? now - then : Clock::duration(0); };
  std::vector<std::string> stale;
  {
    std::lock_guard lock(recordings_mutex);
    for (const auto& [id, recording] : recordings) {
      std::lock_guard own(recording->mutex);
      // A null engine means a piece is being fed, so that recording is left for a later sweep.
      if (recording->engine && (since(recording->last_piece_at) > limits.recording_idle ||
                                since(recording->opened_at) > age_limit)) {
        stale.push_back(id);
      }
    }
  }
  // Closed only after the walk, because close_recording takes recordings_mutex itself and erases
  // from the map.
  for (const auto& id : stale) {
    close_recording(id);
  }
  bool none_open = false;
  {
    std::lock_guard lock(recordings_mutex);
    none_open = recordings.empty();
  }
  bool unloaded = false;
  {
    std::lock_guard lock(engine_mutex_);
    if (none_open && slot_.state == EngineSlot::State::Loaded &&
        since(slot_.last_use) >= limits.engine_idle) {
      // Drops only the slot's reference; a caller still holding the engine keeps it alive until
      // done.
      slot_ = EngineSlot{};
      unloaded = true;
    }
  }
  if (unloaded) {
    notify();
  }
}

// The thread holds the state weakly, so it does not keep it alive, and it ends by itself once the
// state is gone.
SweepThread::SweepThread(std::weak_ptr<ModelsState> state, Clock::duration period)
    : stop_(CancelFlag::make()) {
  thread_ = std::thread([state = std::move(state), period, stop = stop_] {
    pthread_setname_np(pthread_self(), "speech-sweep");
    while (!stop->wait(period)) {
      if (auto strong = state.lock()) {
        strong->sweep();
      } else {
        return;
      }
    }
  });
}

SweepThread::~SweepThread() {
  // Cancelling first ends the wait between sweeps; join then waits at most for a sweep under way.
  stop_->cancel();
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::shared_ptr<SpeechService> make_speech_service(ServiceSetup setup) {
  SpeechSupport support;
  support.models = carries_digests(setup.current);
  // With a loader supplied, no library is looked for and support.library keeps its default of
  // true.
  if (!setup.loader) {
    support.library_file = sherpa_library_file(setup.library_folder).string();
    support.library = sherpa_library_present(setup.library_folder);
  }
  std::vector<Manifest> older;
  std::unique_ptr<ModelStore> previous;
  // A previous set without digests could only be deleted by its check, never used.
  if (setup.previous && setup.previous->set != setup.current.set &&
      carries_digests(*setup.previous)) {
    older.push_back(*setup.previous);
    previous =
        std::make_unique<ModelStore>(setup.speech_dir, *setup.previous, setup.download_base,
                                     std::vector<Manifest>{}, setup.client, setup.free_space);
  }
  // setup.current is moved from only here, after its digests and set name have been read above.
  auto current =
      std::make_unique<ModelStore>(setup.speech_dir, std::move(setup.current), setup.download_base,
                                   std::move(older), setup.client, setup.free_space);
  EngineLoader loader = setup.loader;
  if (!loader) {
    // Captured by value, because the loader outlives setup.
    loader = [limit = setup.limits.longest_seconds,
              folder = setup.library_folder](const std::filesystem::path& set_folder) {
      return load_engine(limit, set_folder, folder);
    };
  }
  auto service = std::make_shared<SpeechService>();
  service->models =
      std::make_shared<ModelsState>(setup.limits, std::move(support), std::move(current),
                                    std::move(previous), std::move(loader), std::move(setup.clock));
  // Can only be set now: no shared pointer owns the state while its constructor runs.
  service->models->self = service->models;
  try {
    service->sweeper = std::make_unique<SweepThread>(service->models, setup.limits.sweep_period);
  } catch (const std::system_error&) {
    // Recordings then expire through the sweeps that lookups and opens run.
  }
  return service;
}

} // namespace lanternix::speech
