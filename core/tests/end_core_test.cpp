// The end of a runtime that a core ran on: a job of the blocking pool still running when the
// owner ends it completes before the runtime's workers stop, not into a pool that is gone.
#include "base/async/blocking.hpp"
#include "core/core_stop.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace lanternix::core::test {
namespace {

namespace asio = boost::asio;

TEST(EndCore, ABlockingJobStillRunningEndsBeforeTheWorkersStop) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> began;
  std::atomic<bool> job_ended{false};
  std::thread releaser;
  {
    asio::thread_pool pool(2);
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          auto job = [&] {
            began.set_value();
            released.wait();
            job_ended = true;
            return 0;
          };
          (void)co_await base::run_blocking(std::move(job));
        },
        asio::detached);
    began.get_future().wait();
    // Let go of the job only after the end has begun; the end must wait for it however late.
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      release.set_value();
    });
    std::shared_ptr<Core> none;
    end_core_on(pool, none);
    EXPECT_TRUE(job_ended);
  }
  releaser.join();
}

} // namespace
} // namespace lanternix::core::test
