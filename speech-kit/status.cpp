/*
 * Turns the state of the model stores, the engine and the background threads into one JSON answer,
 * and starts the work that the answer calls for. compute_status reads the current set through
 * store_state, falls back to an installed previous set, and may call start_check or start_download
 * on the way. Those run on named threads that hold a shared pointer to the state and call notify
 * when something has changed, so a fresh request sees the result. verify_mutex guards the check
 * marks, download_mutex the running download's flag, and failure_mutex the last failure with its
 * time.
 */
#include "speech-kit/status.hpp"

#include "speech-kit/builtin_sets.hpp"
#include "speech-kit/download.hpp"
#include "speech-kit/engine.hpp"

namespace lanternix::speech {

namespace json = boost::json;

namespace {

constexpr auto upgrade_pause = std::chrono::seconds(300);

// What the status shows of a set on its way: downloading, verifying or failed.
struct Underway {
  enum class Kind { Downloading, Verifying, Failed };
  Kind kind;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string message;
};

json::object underway_json(const Underway& underway) {
  switch (underway.kind) {
  case Underway::Kind::Downloading:
    return {{"state", "downloading"}, {"done", underway.done}, {"total", underway.total}};
  case Underway::Kind::Verifying:
    return {{"state", "verifying"}};
  case Underway::Kind::Failed:
    break;
  }
  return {{"state", "error"}, {"message", underway.message}};
}

bool streaming_in_manifest(const Manifest& manifest) {
  for (const auto& file : manifest.files) {
    if (file.path.starts_with(streaming_dir)) {
      return true;
    }
  }
  return false;
}

// A filled `upgrade` means that the previous set is the one in use while the current one is on its
// way, missing or failed. A loading or failed engine outranks it and is reported alone.
json::object ready_status(ModelsState& state, const std::optional<Underway>& upgrade) {
  const EngineSlot slot = state.engine_slot();
  switch (slot.state) {
  case EngineSlot::State::Loading:
    return {{"state", "loading"}};
  case EngineSlot::State::Failed:
    return {{"state", "error"}, {"message", slot.message}};
  case EngineSlot::State::Loaded:
  case EngineSlot::State::Unloaded:
    break;
  }
  json::object ready{{"state", "ready"}};
  ready["loaded"] = slot.state == EngineSlot::State::Loaded;
  // A loaded engine is asked directly. Otherwise the current manifest decides, but only without an
  // upgrade, because that manifest does not describe the previous set: an unloaded engine with
  // streaming files listed gives "stream", and the same during an upgrade gives "aed".
  const bool stream = slot.state == EngineSlot::State::Loaded
                          ? slot.engine->has_streaming()
                          : !upgrade && streaming_in_manifest(state.current->manifest);
  ready["live"] = stream ? "stream" : "aed";
  if (upgrade) {
    ready["upgrade"] = underway_json(*upgrade);
  }
  return ready;
}

// Starts one check of the store's folder unless one runs; the mark clears when it ends.
void start_check(ModelsState& state, ModelStore& store, bool& mark) {
  // Held until the thread has been started or has failed to start, so a very quick check cannot
  // clear the mark before this function is done with it. The captured self keeps the state, and
  // the mark inside it, alive for the thread.
  std::lock_guard lock(state.verify_mutex);
  if (mark) {
    return;
  }
  mark = true;
  auto self = state.self.lock();
  const bool started = self && start_named_thread("speech-verify", [self, &store, &mark] {
                         (void)check_existing_set(store);
                         {
                           // The mark is cleared and the lock released before notify, so a status
                           // worked out in response can start another check if one is needed.
                           std::lock_guard cleared(self->verify_mutex);
                           mark = false;
                         }
                         self->notify();
                       });
  if (!started) {
    mark = false;
  }
}

// The failure is recorded before the download slot is emptied. maybe_start_upgrade looks at them
// in the opposite order, so once it sees no download it also sees the failure and keeps the pause.
// A stopped download leaves no failure behind.
void download_thread(const std::shared_ptr<ModelsState>& state,
                     const std::shared_ptr<CancelFlag>& cancel) {
  auto outcome = download_set(*state->current, *cancel, [state] { state->notify(); });
  if (!outcome && outcome.error().kind != DownloadError::Kind::Stopped) {
    std::lock_guard lock(state->failure_mutex);
    state->last_failure.emplace(download_error_text(outcome.error()), state->clock());
  }
  {
    std::lock_guard lock(state->download_mutex);
    state->download.reset();
  }
  state->notify();
  if (!outcome) {
    return;
  }
  // An engine loaded from the previous set gains the streaming recogniser of the new one.
  const EngineSlot slot = state->engine_slot();
  if (slot.state == EngineSlot::State::Loaded && !slot.engine->has_streaming()) {
    const auto attached = attach_streaming(*slot.engine, state->current->set_folder());
    if (attached && *attached) {
      state->notify();
    }
  }
}

} // namespace

// The first match wins: this process's own work, a matching record, another process's download,
// then the bare folder. So a folder without a record is reported as Downloading while another
// process fetches the set, and no check is started on it. Verifying in this process reads as
// NeedsCheck.
StoreState store_state(const ModelStore& store) {
  if (const auto progress = store.progress()) {
    if (progress->kind == SetProgress::Kind::Downloading) {
      return {StoreState::Kind::Downloading, progress->done, progress->total};
    }
    return {StoreState::Kind::NeedsCheck};
  }
  if (set_is_installed(store)) {
    return {StoreState::Kind::Installed};
  }
  if (const auto other = read_other_progress(store)) {
    return {StoreState::Kind::Downloading, other->done, other->total};
  }
  std::error_code error;
  if (std::filesystem::exists(store.set_folder(), error)) {
    return {StoreState::Kind::NeedsCheck};
  }
  return {StoreState::Kind::Absent};
}

void start_download(ModelsState& state) {
  if (!state.support.complete()) {
    return;
  }
  // Held to the end, so the slot is claimed before the thread exists and the thread cannot empty
  // it too early. failure_mutex is taken inside this lock; code that needs both must keep that
  // order.
  std::lock_guard lock(state.download_mutex);
  if (state.download) {
    return;
  }
  auto cancel = CancelFlag::make();
  state.download = cancel;
  {
    std::lock_guard failure(state.failure_mutex);
    state.last_failure.reset();
  }
  auto self = state.self.lock();
  if (!self ||
      !start_named_thread("speech-download", [self, cancel] { download_thread(self, cancel); })) {
    // Without a thread nobody else would empty the slot, and later calls would take the download
    // for a running one.
    state.download.reset();
  }
}

// Only raises the flag. The slot stays taken until download_thread has ended its work, so a new
// download cannot start before then.
void cancel_download(ModelsState& state) {
  std::lock_guard lock(state.download_mutex);
  if (state.download) {
    state.download->cancel();
  }
}

void maybe_start_upgrade(ModelsState& state) {
  {
    std::lock_guard lock(state.download_mutex);
    if (state.download) {
      return;
    }
  }
  {
    std::lock_guard lock(state.failure_mutex);
    if (state.last_failure) {
      const auto now = state.clock();
      // With a failure at 1000 s, a call at 1299 s returns and one at 1300 s starts the download.
      // A clock set back, say to 990 s, counts as still within the pause.
      if (now < state.last_failure->second || now - state.last_failure->second < upgrade_pause) {
        return;
      }
    }
  }
  // Both locks are released by now, since start_download takes them itself. It also tests the slot
  // again, which covers a download started in between.
  start_download(state);
}

json::object compute_status(ModelsState& state) {
  // Nothing is looked at on disk: a set this build cannot check would only be deleted.
  if (!state.support.complete()) {
    return {{"state", "unavailable"},
            {"models", state.support.models},
            {"library", state.support.library},
            {"message", state.support.text()}};
  }
  const StoreState now = store_state(*state.current);
  std::optional<Underway> underway;
  switch (now.kind) {
  case StoreState::Kind::Installed:
    return ready_status(state, std::nullopt);
  case StoreState::Kind::Downloading:
    underway = Underway{Underway::Kind::Downloading, now.done, now.total, {}};
    break;
  case StoreState::Kind::NeedsCheck:
    // Does nothing while a check runs, so repeated status requests do not pile up threads.
    start_check(state, *state.current, state.verifying_current);
    underway = Underway{Underway::Kind::Verifying};
    break;
  case StoreState::Kind::Absent: {
    // Copied before maybe_start_upgrade, because a download that starts clears last_failure.
    std::optional<std::string> failure;
    {
      std::lock_guard lock(state.failure_mutex);
      if (state.last_failure) {
        failure = state.last_failure->first;
      }
    }
    const auto previous =
        state.previous ? std::optional(store_state(*state.previous)) : std::optional<StoreState>();
    if (previous && previous->kind == StoreState::Kind::Installed) {
      maybe_start_upgrade(state);
      bool running = false;
      {
        std::lock_guard lock(state.download_mutex);
        running = state.download != nullptr;
      }
      // A running download makes the copied failure out of date, so it is shown only when none
      // runs. The store is read again because the new thread may have published figures; until it
      // has, the answer is 0 of the bytes still to fetch.
      if (!failure || running) {
        const StoreState again = store_state(*state.current);
        underway =
            again.kind == StoreState::Kind::Downloading
                ? Underway{Underway::Kind::Downloading, again.done, again.total, {}}
                : Underway{Underway::Kind::Downloading, 0, bytes_to_fetch(*state.current), {}};
      } else {
        underway = Underway{Underway::Kind::Failed, 0, 0, *failure};
      }
      break;
    }
    // An unchecked previous set comes before the failure and "missing", since it may turn out to
    // be usable. When it passes, a later request finds it installed and takes the branch above.
    if (previous && previous->kind == StoreState::Kind::NeedsCheck) {
      start_check(state, *state.previous, state.verifying_previous);
      return {{"state", "verifying"}};
    }
    if (failure) {
      return {{"state", "error"}, {"message", *failure}};
    }
    return {{"state", "missing"},
            {"size", state.current->manifest.size},
            {"packed", bytes_to_fetch(*state.current)}};
  }
  }
  // `underway` is filled here: the paths that leave it empty have all returned.
  if (state.previous && store_state(*state.previous).kind == StoreState::Kind::Installed) {
    return ready_status(state, underway);
  }
  return underway_json(*underway);
}

} // namespace lanternix::speech
