// The host's tasks on a runtime of many threads: each task's handlers take turns, which its races
// of a wait against a deadline or a close need.
#include "core/remote/host.hpp"
#include "remote/p256.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace lanternix::core {
namespace {

namespace asio = boost::asio;

// What one task's handlers saw: how many ran while another of them was running.
struct Turns {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> left;
  std::promise<void> done;
  explicit Turns(int handlers) : left(handlers) {}
};

// Posts `handlers` handlers to the task's own executor, each staying a moment, and returns.
asio::awaitable<void> post_handlers(std::shared_ptr<Turns> turns, int handlers) {
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < handlers; ++i) {
    asio::post(executor, [turns] {
      if (turns->inside.fetch_add(1) != 0) {
        ++turns->overlaps;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      turns->inside.fetch_sub(1);
      if (--turns->left == 0) {
        turns->done.set_value();
      }
    });
  }
  co_return;
}

TEST(HostTasks, ATaskTakesTurnsWithItselfOnARuntimeOfManyThreads) {
  asio::thread_pool pool(4);
  auto identity = remote::generate_key_pair();
  auto host = std::make_shared<RemoteHost>(HostConfig{},
                                           remote::HostKey{identity.secret, identity.public_key},
                                           HostState{}, std::vector<LogEntry>{});
  host->self = host;
  host->executor = pool.get_executor();
  constexpr int handlers = 200;
  auto first = std::make_shared<Turns>(handlers);
  auto second = std::make_shared<Turns>(handlers);
  spawn_host_task(*host, post_handlers(first, handlers));
  spawn_host_task(*host, post_handlers(second, handlers));
  for (const auto& turns : {first, second}) {
    ASSERT_EQ(turns->done.get_future().wait_for(std::chrono::seconds(60)),
              std::future_status::ready);
    EXPECT_EQ(turns->overlaps.load(), 0);
  }
  pool.join();
}

} // namespace
} // namespace lanternix::core
