/*
 * Carries each dictation from opening to final text. open_recording_job puts a Recording into the
 * shared table under a new id; piece_job and finish_job find it by id and owner, move its engine
 * recording out under the recording's mutex and run the engine with no lock held. An empty engine
 * pointer therefore means that another request is using it. finish_job also takes the recording
 * out of the table and may reuse a rewrite made during a pause, while transcribe_job reaches the
 * same tidy-up without a recording. Where both locks are held, recordings_mutex is taken before
 * the recording's own.
 */
#include "speech-kit/jobs.hpp"

#include "speech-kit/hotwords.hpp"
#include "speech-kit/random_id.hpp"
#include "speech-kit/tidy.hpp"

#include <boost/json/array.hpp>
#include <cmath>
#include <thread>

namespace lanternix::speech {

namespace json = boost::json;

namespace {

// JSON has no NaN or infinity, so such a value is sent as null.
json::value number(float value) {
  return std::isfinite(value) ? json::value(static_cast<double>(value)) : json::value(nullptr);
}

// A load failure leaves the switch and is reported as unavailable with the engine's own text.
SpeechError engine_failure(const SpeechEngineError& error) {
  switch (error.kind) {
  case SpeechEngineError::Kind::TooLong:
    return SpeechError::too_long(error.seconds);
  case SpeechEngineError::Kind::Busy:
    return SpeechError{SpeechError::Kind::Busy};
  case SpeechEngineError::Kind::Load:
    break;
  }
  return SpeechError::unavailable(error.text);
}

json::object finish_result(const TidyResult& result) {
  json::object out;
  out["text"] = result.text;
  out["fixed"] = result.fixed;
  out["tidied"] = result.tidied;
  out["said"] = result.said ? json::value(*result.said) : json::value(nullptr);
  out["seconds"] = number(result.seconds);
  return out;
}

json::array parts_json(const std::vector<PartView>& parts) {
  json::array out;
  for (const auto& part : parts) {
    out.push_back(json::object{{"id", part.index},
                               {"state", part.state},
                               {"text", part.text},
                               {"start", number(part.start)}});
  }
  return out;
}

// The pause tidy-up's rewrite of exactly the final text, when there is one; any other running
// tidy-up is cancelled. A job of the same text is waited for under the recording's mutex: the
// recording has left the table, so nothing else waits for that mutex.
std::optional<TidyAttempt> earlier_attempt(Recording& recording, const std::string& text,
                                           bool tidy) {
  std::lock_guard lock(recording.mutex);
  auto& pause = recording.pause;
  if (!tidy || text.empty()) {
    cancel_running_pause(pause);
    return std::nullopt;
  }
  collect_pause_tidy(pause);
  // Only a rewrite of exactly the final text counts: one made for "call Tom" is no use once the
  // transcript reads "call Tom today".
  if (pause.last && pause.last->heard == text) {
    cancel_running_pause(pause);
    return pause.last->attempt;
  }
  auto running = std::move(pause.running);
  if (!running) {
    return std::nullopt;
  }
  if (running->text != text) {
    running->cancel->cancel();
    return std::nullopt;
  }
  auto attempt = wait_pause_job(*running, nullptr);
  // A skipped attempt holds no rewrite to reuse, so finish_job passes none on, as if there had
  // been no pause.
  if (attempt.skip.kind != TidySkip::Kind::None) {
    return std::nullopt;
  }
  return attempt;
}

// The count may be out of date as soon as the lock is released, which is why open_recording_job
// checks again before it inserts.
std::size_t open_count(ModelsState& state) {
  std::lock_guard lock(state.recordings_mutex);
  return state.recordings.size();
}

} // namespace

// At 16000 samples a second, a limit of 180 s gives 2,880,000 + 48,000 = 2,928,000 samples. The
// cast makes the multiplication run in 64 bits.
std::uint64_t most_samples(const ServiceLimits& limits) {
  return static_cast<std::uint64_t>(limits.longest_seconds) * 16000 + 48000;
}

std::string new_recording_id() {
  return random_hex(16);
}

SpeechReply open_recording_job(ModelsState& state, const std::string& owner,
                               DictationContext context) {
  state.sweep();
  // The ids are only gathered under the locks; closing waits until both are released, so the table
  // does not change under the loop.
  std::vector<std::string> earlier;
  {
    std::lock_guard lock(state.recordings_mutex);
    for (const auto& [id, recording] : state.recordings) {
      std::lock_guard own(recording->mutex);
      if (recording->owner == owner) {
        earlier.push_back(id);
      }
    }
  }
  for (const auto& id : earlier) {
    state.close_recording(id);
  }
  const SpeechError too_many{SpeechError::Kind::TooManyRecordings};
  // Refuses before the engine is fetched. The owner's earlier recordings are already closed and do
  // not count against the new one.
  if (open_count(state) >= state.limits.most_recordings) {
    return error_reply(too_many);
  }
  auto engine = state.get_engine();
  if (!engine) {
    return error_reply(engine.error());
  }
  // Has to come before the context is moved into the recording below.
  const auto words = hotword_inputs(context.team_words, context.own_words, meant_words(context));
  auto opened = open_recording(*engine, words);
  if (!opened) {
    return error_reply(SpeechError::unavailable(engine_error_text(opened.error())));
  }
  // The pause tidy-ups will send exactly this prompt: the runner gets ready for it meanwhile.
  try {
    // The detached thread may outlive this call, so it captures copies of the runner pointer and
    // the prompt and no reference to the context.
    std::thread([runner = context.runner,
                 prompt = prompt_with_vocabulary(rewrite_prompt, context)] {
      runner->prewarm(prompt);
    }).detach();
  } catch (const std::system_error&) {
    // Without the warm-up the first pause waits for the runner to start.
  }
  auto recording = std::make_shared<Recording>();
  const auto now = state.clock();
  recording->owner = owner;
  recording->context = std::move(context);
  recording->opened_at = now;
  recording->last_piece_at = now;
  recording->engine = std::move(*opened);
  const std::string id = new_recording_id();
  std::lock_guard lock(state.recordings_mutex);
  // Other requests may have opened recordings while the engine was being prepared without the
  // lock. Check and insertion share one lock, so the limit holds.
  if (state.recordings.size() >= state.limits.most_recordings) {
    return error_reply(too_many);
  }
  state.recordings.emplace(id, std::move(recording));
  return ok_reply(json::object{{"id", id}});
}

// Works in three steps: take the engine recording out under the lock, feed it without the lock,
// then put it back and note the result under the lock again.
SpeechReply piece_job(ModelsState& state, const std::string& id, const std::string& owner,
                      std::span<const std::int16_t> samples) {
  auto found = state.find_recording(id, owner);
  if (!found) {
    return error_reply(found.error());
  }
  Recording& recording = **found;
  std::unique_ptr<EngineRecording> engine;
  {
    std::unique_lock lock(recording.mutex);
    // Goes by the total the recording would reach: with 2,927,000 samples fed and a limit of
    // 2,928,000, a piece of 1,600 is too much. The whole recording is closed, not just the piece
    // refused.
    if (recording.samples_fed + samples.size() > most_samples(state.limits)) {
      lock.unlock();
      state.close_recording(id);
      return error_reply(SpeechError::too_long(state.limits.longest_seconds));
    }
    if (!recording.engine) {
      return error_reply(SpeechError{SpeechError::Kind::Busy});
    }
    engine = std::move(recording.engine);
    recording.last_piece_at = state.clock();
  }
  auto result = engine->piece(samples);
  std::unique_lock lock(recording.mutex);
  // Stamped again after the feeding, so that time spent in the engine does not count as time
  // without a piece.
  recording.last_piece_at = state.clock();
  // Read before the engine recording is handed back: the pointer is empty after the move, and
  // another request may take the recording once the lock is released.
  const bool streaming = engine->is_streaming();
  auto parts = engine->parts();
  // Put back on failure as well, before the recording is closed.
  recording.engine = std::move(engine);
  if (!result) {
    lock.unlock();
    state.close_recording(id);
    return error_reply(engine_failure(result.error()));
  }
  recording.samples_fed += samples.size();
  recording.settled = result->settled;
  state.touch_engine();
  // When the engine keeps no parts, the settled and live text stand in for them. Their ids stay 0
  // and 1, so a live part on its own still has id 1.
  if (parts.empty()) {
    if (!result->settled.empty()) {
      parts.push_back({result->settled, 0, 0.f, "final"});
    }
    if (!result->partial.empty()) {
      parts.push_back({result->partial, 1, 0.f, "live"});
    }
  }
  lock.unlock();
  json::object out;
  out["text"] = result->text;
  out["settled"] = result->settled;
  out["partial"] = result->partial;
  out["seconds"] = number(result->seconds);
  out["quiet"] = number(result->quiet);
  out["parts"] = parts_json(parts);
  out["live"] = streaming ? "stream" : "aed";
  return ok_reply(std::move(out));
}

// Ends the recording whatever the outcome: it leaves the table before the engine finishes, so a
// failed transcription cannot be tried again under the same id.
SpeechReply finish_job(ModelsState& state, const std::string& id, const std::string& owner,
                       bool tidy) {
  auto found = state.find_recording(id, owner);
  if (!found) {
    return error_reply(found.error());
  }
  Recording& recording = **found;
  std::unique_ptr<EngineRecording> engine;
  DictationContext context;
  {
    std::lock_guard lock(recording.mutex);
    if (!recording.engine) {
      return error_reply(SpeechError{SpeechError::Kind::Busy});
    }
    engine = std::move(recording.engine);
    context = recording.context;
  }
  // Out of the table first, so nothing else reaches the recording's mutex from here on; its
  // running pause tidy-up is looked at below before anything cancels it.
  {
    std::lock_guard lock(state.recordings_mutex);
    state.recordings.erase(id);
  }
  auto transcript = engine->finish();
  // Releases the engine recording before the tidy-up, which does not need it.
  engine.reset();
  if (!transcript) {
    // Without a transcript there is no text for a pause rewrite to match, so a running one is
    // cancelled.
    std::lock_guard lock(recording.mutex);
    cancel_running_pause(recording.pause);
    return error_reply(engine_failure(transcript.error()));
  }
  state.touch_engine();
  auto earlier = earlier_attempt(recording, transcript->text, tidy);
  return ok_reply(finish_result(
      tidy_dictation(context, transcript->text, transcript->seconds, tidy, std::move(earlier))));
}

// The owner is checked by the lookup first, so a caller cannot close a recording through an id
// alone.
SpeechReply cancel_job(ModelsState& state, const std::string& id, const std::string& owner) {
  auto found = state.find_recording(id, owner);
  if (!found) {
    return error_reply(found.error());
  }
  state.close_recording(id);
  return ok_reply(json::object{{"ok", true}});
}

// Handles a whole clip at once, under the same length limit as a recording. It never enters the
// table, so it takes none of the places for open recordings and has no earlier rewrite to offer.
SpeechReply transcribe_job(ModelsState& state, std::span<const std::int16_t> samples,
                           const DictationContext& context, bool tidy) {
  if (samples.empty()) {
    return error_reply(SpeechError{SpeechError::Kind::Empty});
  }
  if (samples.size() > most_samples(state.limits)) {
    return error_reply(SpeechError::too_long(state.limits.longest_seconds));
  }
  auto engine = state.get_engine();
  if (!engine) {
    return error_reply(engine.error());
  }
  auto transcript = transcribe_clip(**engine, samples);
  if (!transcript) {
    return error_reply(engine_failure(transcript.error()));
  }
  state.touch_engine();
  return ok_reply(finish_result(
      tidy_dictation(context, transcript->text, transcript->seconds, tidy, std::nullopt)));
}

} // namespace lanternix::speech
