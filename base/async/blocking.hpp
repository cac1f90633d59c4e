// The blocking pool: a few threads of their own for work that would hold a runtime worker
// (opening files, dialogs, probes), awaited from a coroutine that resumes on its own executor.
//
// The pool lives as long as the process, the runtimes whose coroutines wait on it may not: a job
// still running when its runtime is torn down would complete into a pool that is gone. So every
// job is counted from its post until what it completes has been handed on, and an owner tearing a
// runtime down waits with `wait_blocking_jobs` before it stops the runtime's workers.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace lanternix::base {

// The process's one blocking pool, made on first use.
boost::asio::thread_pool& blocking_pool();

namespace blocking_detail {

// Counts one job from its post until it is destroyed, whatever way it ends.
class Counted {
public:
  Counted();
  Counted(Counted&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  Counted& operator=(Counted&&) = delete;
  ~Counted();

private:
  bool counted_ = true;
};

// The count is let go of last, after the job and whatever it holds (an executor it kept busy).
template <typename Job> struct CountedJob {
  Counted counted;
  Job job;
  void operator()() { job(); }
};

} // namespace blocking_detail

// Posts `job` to the blocking pool; it counts among the running jobs until it and all it holds
// are gone.
template <typename Job> void post_blocking(Job job) {
  boost::asio::post(blocking_pool(),
                    blocking_detail::CountedJob<Job>{blocking_detail::Counted(), std::move(job)});
}

// Waits until no job posted to the blocking pool is left, or `limit` passes; false then.
bool wait_blocking_jobs(std::chrono::milliseconds limit);

// Runs `job` on the blocking pool and answers its value, or the text of what it threw. The
// awaiting coroutine's executor counts as busy meanwhile, and the job counts as running until
// its answer is queued there.
// Name the job before awaiting: g++ 12 destroys a capturing lambda written inside a co_await
// expression twice.
template <typename Job>
auto run_blocking(Job job)
    -> boost::asio::awaitable<std::expected<std::invoke_result_t<Job&>, std::string>> {
  using Answer = std::expected<std::invoke_result_t<Job&>, std::string>;
  auto initiate = [](auto handler, Job work) {
    auto busy = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    post_blocking([handler = std::move(handler), work = std::move(work),
                   busy = std::move(busy)]() mutable {
      Answer answer = [&]() -> Answer {
        try {
          return work();
        } catch (const std::exception& thrown) {
          return std::unexpected(std::string("blocking job failed: ") + thrown.what());
        } catch (...) {
          return std::unexpected(std::string("blocking job failed"));
        }
      }();
      boost::asio::post(busy, [handler = std::move(handler), answer = std::move(answer)]() mutable {
        std::move(handler)(std::move(answer));
      });
    });
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                 void(Answer)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(job));
}

} // namespace lanternix::base
