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

// Never destroyed, as the pool is not: a job may still end while the process exits.
RunningJobs& running_jobs() {
  static auto* jobs = new RunningJobs;
  return *jobs;
}

} // namespace

boost::asio::thread_pool& blocking_pool() {
  // Never destroyed, so its threads never end at the process's exit: ended there, they would end
  // after OpenSSL's own clean-up at exit, which then leaves the state it keeps for each thread that
  // used it (curl and libssh jobs) behind, where the leak check reports it. An owner that must see
  // every job end first (the core host) joins the pool itself.
  static auto* pool = new boost::asio::thread_pool(8);
  return *pool;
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
