/*
 * Raises the mark first and then wakes the sleepers, who look at the mark again.
 */
#include "speech-kit/cancel.hpp"

namespace lanternix::speech {

void CancelFlag::cancel() {
  cancelled_.store(true, std::memory_order_release);
  // Without this lock the wake could fall between a waiter's check and its sleep, and be lost.
  std::lock_guard lock(mutex_);
  woken_.notify_all();
}

bool CancelFlag::wait(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mutex_);
  woken_.wait_for(lock, timeout, [this] { return is_cancelled(); });
  return is_cancelled();
}

} // namespace lanternix::speech
