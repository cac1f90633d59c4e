/*
 * Answers a pause request in two stages. Under the recording's mutex, pause_tidy_job collects a
 * finished job, then reuses the last attempt, joins the running job or starts a new one; after
 * releasing that mutex it waits on the job for the attempt. Where both mutexes are held, the
 * recording's is taken first and the job's second.
 */
#include "speech-kit/pause.hpp"

#include "speech-kit/jobs.hpp"
#include "speech-kit/text.hpp"

#include <boost/json/object.hpp>

namespace lanternix::speech {

namespace json = boost::json;

namespace {

SpeechReply pause_answer(const std::string& heard, const TidyAttempt& attempt) {
  if (attempt.skip.kind == TidySkip::Kind::Cancelled) {
    return error_reply(SpeechError{SpeechError::Kind::Superseded});
  }
  // An attempt that was not accepted still gives an ok reply: the heard text, with tidied false.
  const bool tidied = attempt.accepted && attempt.skip.kind == TidySkip::Kind::None;
  return ok_reply(
      json::object{{"text", tidied ? attempt.text : heard}, {"heard", heard}, {"tidied", tidied}});
}

void run_pause_job(const std::shared_ptr<PauseJob>& job, const DictationContext& context) {
  auto attempt = tidy_once(*context.runner, rewrite_prompt, true, job->text, context, *job->cancel);
  // Every outcome is stored, a skipped one too, because wait_pause_job loops until a result
  // exists.
  std::lock_guard lock(job->mutex);
  job->result = std::move(attempt);
  job->stored.notify_all();
}

} // namespace

void collect_pause_tidy(PauseState& state) {
  if (!state.running) {
    return;
  }
  const auto job = state.running; // outlives its lock below
  std::lock_guard lock(job->mutex);
  if (!job->result) {
    return;
  }
  if (job->result->skip.kind == TidySkip::Kind::None) {
    state.last = PauseState::Kept{job->text, *job->result};
  }
  state.running.reset();
}

TidyAttempt wait_pause_job(PauseJob& job, const CancelFlag* request) {
  std::unique_lock lock(job.mutex);
  while (!job.result) {
    if (request != nullptr && request->is_cancelled()) {
      job.cancel->cancel();
    }
    // The wait is cut to 20 ms so that the request's flag is looked at even when nothing signals
    // the condition.
    job.stored.wait_for(lock, std::chrono::milliseconds(20));
  }
  return *job.result;
}

void cancel_running_pause(PauseState& state) {
  if (auto running = std::move(state.running)) {
    running->cancel->cancel();
  }
}

SpeechReply pause_tidy_job(ModelsState& state, const std::string& id, const std::string& owner,
                           std::shared_ptr<CancelFlag> request) {
  auto found = state.find_recording(id, owner);
  if (!found) {
    return error_reply(found.error());
  }
  // Cancelled while it waited for a thread: no tidy-up is started for it.
  if (request && request->is_cancelled()) {
    return error_reply(SpeechError{SpeechError::Kind::Superseded});
  }
  Recording& recording = **found;
  std::shared_ptr<PauseJob> job;
  std::string heard;
  {
    std::lock_guard lock(recording.mutex);
    heard = recording.settled;
    // Runs before the checks below so that a finished job can serve as the last attempt. One that
    // ended with a skip reason is dropped, and the same text then needs a new job, which counts
    // towards the limit.
    collect_pause_tidy(recording.pause);
    if (trim_white_space(heard).empty()) {
      return ok_reply(json::object{{"text", ""}, {"heard", ""}, {"tidied", false}});
    }
    auto& pause = recording.pause;
    if (pause.last && pause.last->heard == heard) {
      return pause_answer(heard, pause.last->attempt);
    }
    if (pause.running && pause.running->text == heard) {
      job = pause.running;
    } else if (pause.started >= most_pause_jobs) {
      return error_reply(SpeechError{SpeechError::Kind::TooManyPauses});
    } else {
      job = std::make_shared<PauseJob>(heard);
      // The old job is cancelled and the count raised only once the new thread has started; on
      // failure both stay as they were. The thread holds its own context and a share of the job,
      // so it does not reach into the recording.
      const bool started = start_named_thread(
          "speech-pause-tidy", [job, context = recording.context] { run_pause_job(job, context); });
      if (!started) {
        return ok_reply(json::object{{"text", heard}, {"heard", heard}, {"tidied", false}});
      }
      cancel_running_pause(pause);
      ++pause.started;
      pause.running = job;
    }
  }
  return pause_answer(heard, wait_pause_job(*job, request.get()));
}

} // namespace lanternix::speech
