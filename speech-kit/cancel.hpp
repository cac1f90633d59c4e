// A set-once cancel mark shared between the party that may stop a piece of work and the work
// that watches it. Watchers read it without a lock; the mutex and condition variable are there
// only so a sleeping watcher wakes at once when the mark is raised.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace lanternix::speech {

class CancelFlag {
public:
  static std::shared_ptr<CancelFlag> make() { return std::make_shared<CancelFlag>(); }

  // Raises the mark (never lowered again) and wakes every waiter.
  void cancel();
  bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // True at once when raised; else sleeps up to `timeout` and answers the mark then.
  bool wait(std::chrono::nanoseconds timeout) const;

private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable woken_;
};

} // namespace lanternix::speech
