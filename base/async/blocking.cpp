#include "base/async/blocking.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace lanternix::base {

namespace {

struct RunningJobs {
  std::mutex mutex;
  std::condition_variable none_left;
  std::size_t count = 0; // under `mutex`
};

// Never destroyed: the blocking pool, itself a static object, may destroy the jobs it still holds
// after this count would have gone.
RunningJobs& running_jobs() {
  static auto* jobs = new RunningJobs;
  return *jobs;
}

} // namespace

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(8);
  return pool;
}

namespace blocking_detail {

Counted::Counted() {
  std::lock_guard lock(running_jobs().mutex);
  ++running_jobs().count;
}

Counted::~Counted() {
  if (!counted_) {
    return;
  }
  auto& jobs = running_jobs();
  std::lock_guard lock(jobs.mutex);
  if (--jobs.count == 0) {
    jobs.none_left.notify_all();
  }
}

} // namespace blocking_detail

bool wait_blocking_jobs(std::chrono::milliseconds limit) {
  auto& jobs = running_jobs();
  std::unique_lock lock(jobs.mutex);
  return jobs.none_left.wait_for(lock, limit, [&] { return jobs.count == 0; });
}

} // namespace lanternix::base
