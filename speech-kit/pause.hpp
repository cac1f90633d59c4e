// The pause tidy-up of a recording: while the speaker pauses, the fast model already rewrites
// what has been settled, so the tidied text shows during the pause and the finish need not ask
// again for the same text.
//
// Each tidy-up is a `PauseJob` on a thread of its own, shared by the recording and by every
// request waiting for it. Requests for the same text share one job; a request for a new text
// cancels the job of the old one; at most 30 jobs start per recording. The recording's mutex is
// held only for the bookkeeping, never while a job runs or a request waits.
#pragma once

#include "speech-kit/cancel.hpp"
#include "speech-kit/tidy.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace lanternix::speech {

struct PauseJob {
  explicit PauseJob(std::string text) : text(std::move(text)) {}
  const std::string text;
  const std::shared_ptr<CancelFlag> cancel = CancelFlag::make();
  std::mutex mutex;
  std::condition_variable stored;
  std::optional<TidyAttempt> result;
};

// Kept under the recording's mutex.
struct PauseState {
  struct Kept {
    std::string heard;
    TidyAttempt attempt;
  };
  std::optional<Kept> last; // the last attempt that ended without a skip reason
  std::uint64_t started = 0;
  std::shared_ptr<PauseJob> running;
};

inline constexpr std::uint64_t most_pause_jobs = 30;

// A running job that has stored its attempt leaves the record; without a skip reason it becomes
// the last attempt.
void collect_pause_tidy(PauseState& state);

// The job's attempt once stored; a raised request flag cancels the job while waiting.
TidyAttempt wait_pause_job(PauseJob& job, const CancelFlag* request);

// Takes the running job out of the record and cancels it.
void cancel_running_pause(PauseState& state);

} // namespace lanternix::speech
