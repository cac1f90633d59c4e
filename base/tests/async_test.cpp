#include "base/async/beneath_strand.hpp"
#include "base/async/broadcast.hpp"
#include "base/async/parked.hpp"
#include "base/async/task.hpp"
#include "base/async/watch.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace lanternix::base;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Runs a coroutine on a small pool of workers and waits for its value.
template <typename T> T run_on_pool(asio::thread_pool& pool, asio::awaitable<T> body) {
  auto done = asio::co_spawn(pool, std::move(body), asio::use_future);
  return done.get();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

} // namespace

TEST(WatchCell, WaitersWakeForTheLatestValueOnly) {
  asio::thread_pool pool(3);
  WatchCell<std::string> cell("booting");
  EXPECT_EQ(cell.get().value, "booting");
  EXPECT_EQ(cell.get().version, 0u);

  auto seen = asio::co_spawn(pool, cell.changed(0), asio::use_future);
  EXPECT_EQ(seen.wait_for(50ms), std::future_status::timeout);
  cell.set("ready");
  auto woken = seen.get();
  EXPECT_EQ(woken.value, "ready");
  EXPECT_EQ(woken.version, 1u);

  cell.set("a");
  cell.set("b");
  auto later = run_on_pool(pool, cell.changed(1));
  EXPECT_EQ(later.value, "b");
  EXPECT_EQ(later.version, 3u);

  auto until = asio::co_spawn(
      pool, cell.wait_until([](const std::string& value) { return value == "done"; }),
      asio::use_future);
  cell.set("not yet");
  EXPECT_EQ(until.wait_for(30ms), std::future_status::timeout);
  cell.set("done");
  EXPECT_EQ(until.get(), "done");
}

// Waiters parked under keys: waking one key completes that waiter alone; the rest stay parked
// until they are woken together.
TEST(Parked, WakeOneCompletesOnlyTheWaiterOfItsKey) {
  struct Room : Parked {
    using Parked::async_park;
    using Parked::wake_all;
    using Parked::wake_one;
  };
  asio::io_context io;
  auto room = std::make_shared<Room>();
  std::vector<std::uint64_t> woken;
  for (const std::uint64_t key : {1, 2, 3}) {
    room->async_park([] { return false; },
                     asio::bind_executor(io,
                                         [&woken, key](boost::system::error_code error) {
                                           if (!error) {
                                             woken.push_back(key);
                                           }
                                         }),
                     key);
  }
  auto settle = [&] {
    io.restart();
    io.poll();
  };
  room->wake_one(2);
  settle();
  EXPECT_EQ(woken, (std::vector<std::uint64_t>{2}));
  room->wake_one(2);
  room->wake_one(7);
  settle();
  EXPECT_EQ(woken, (std::vector<std::uint64_t>{2}));
  room->wake_all();
  settle();
  EXPECT_EQ(woken, (std::vector<std::uint64_t>{2, 1, 3}));
}

TEST(Broadcast, EveryReceiverGetsValuesSentAfterItSubscribed) {
  asio::thread_pool pool(2);
  auto sender = broadcast_channel<int>(8);
  EXPECT_EQ(sender.receiver_count(), 0u);
  EXPECT_EQ(sender.send(1), 0u); // nobody listens: dropped

  auto first = sender.subscribe();
  auto second = sender.subscribe();
  EXPECT_EQ(sender.send(2), 2u);
  auto a = run_on_pool(pool, first.receive());
  auto b = run_on_pool(pool, second.receive());
  ASSERT_EQ(a.index(), 0u);
  EXPECT_EQ(*std::get<0>(a), 2);
  EXPECT_EQ(std::get<0>(a), std::get<0>(b)); // one shared value, not a copy each
  EXPECT_FALSE(first.try_receive().has_value());

  auto waiting = asio::co_spawn(pool, first.receive(), asio::use_future);
  EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
  sender.send(3);
  EXPECT_EQ(*std::get<0>(waiting.get()), 3);
}

TEST(Broadcast, ASlowReceiverLearnsHowManyItMissedThenReadsTheOldestKept) {
  auto sender = broadcast_channel<int>(4);
  auto slow = sender.subscribe();
  for (int i = 0; i < 10; ++i) {
    sender.send(i);
  }
  auto lag = slow.try_receive();
  ASSERT_TRUE(lag.has_value());
  ASSERT_EQ(lag->index(), 1u);
  EXPECT_EQ(std::get<Lagged>(*lag).missed, 6u);
  for (int expected = 6; expected < 10; ++expected) {
    auto got = slow.try_receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*std::get<0>(*got), expected);
  }
  EXPECT_FALSE(slow.try_receive().has_value());
}

TEST(Broadcast, ClosesAfterTheLastSenderOnceTheRestIsRead) {
  asio::thread_pool pool(2);
  std::optional<BroadcastReceiver<int>> receiver;
  {
    auto sender = broadcast_channel<int>(4);
    auto copy = sender;
    receiver.emplace(sender.subscribe());
    sender.send(7);
  }
  EXPECT_EQ(*std::get<0>(run_on_pool(pool, receiver->receive())), 7);
  EXPECT_EQ(run_on_pool(pool, receiver->receive()).index(), 2u);

  auto sender = broadcast_channel<int>(4);
  auto parked = std::make_shared<BroadcastReceiver<int>>(sender.subscribe());
  auto waiting = asio::co_spawn(
      pool, [parked]() { return parked->receive(); }(), asio::use_future);
  EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
  { auto gone = std::move(sender); }
  EXPECT_EQ(waiting.get().index(), 2u);
}

TEST(Task, AnAbortedTaskEndsCancelledAtItsSuspensionPoint) {
  asio::thread_pool pool(3);
  auto task = spawn_task(pool.get_executor(), []() -> asio::awaitable<int> {
    co_await sleep_for(10s);
    co_return 1;
  }());
  std::this_thread::sleep_for(20ms);
  auto started = std::chrono::steady_clock::now();
  task.abort_handle().abort();
  auto outcome = run_on_pool(pool, task.join());
  EXPECT_TRUE(std::holds_alternative<TaskCancelled>(outcome));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(task.abort_handle().finished());
}

TEST(Task, AbortBeforeTheBodyRunsAndAfterItEnded) {
  asio::thread_pool pool(2);
  auto early = spawn_task(pool.get_executor(), []() -> asio::awaitable<int> {
    co_await sleep_for(10s);
    co_return 1;
  }());
  early.abort_handle().abort();
  EXPECT_TRUE(std::holds_alternative<TaskCancelled>(run_on_pool(pool, early.join())));

  auto quick = spawn_task(pool.get_executor(), []() -> asio::awaitable<int> { co_return 5; }());
  auto outcome = run_on_pool(pool, quick.join());
  quick.abort_handle().abort(); // after the end: nothing happens
  EXPECT_EQ(std::get<0>(outcome), 5);
  EXPECT_EQ(std::get<0>(run_on_pool(pool, quick.join())), 5);

  // The only joiner may take the answer instead of copying it.
  auto taken = spawn_task(pool.get_executor(),
                          []() -> asio::awaitable<std::string> { co_return "a long answer"; }());
  EXPECT_EQ(std::get<0>(run_on_pool(pool, taken.take())), "a long answer");
}

TEST(Task, AThrowingBodyFailsWithItsText) {
  asio::thread_pool pool(2);
  auto task = spawn_task(pool.get_executor(), []() -> asio::awaitable<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  }());
  auto outcome = run_on_pool(pool, task.join());
  ASSERT_TRUE(std::holds_alternative<TaskFailed>(outcome));
  EXPECT_EQ(std::get<TaskFailed>(outcome).text, "task " +
                                                    std::to_string(task.abort_handle().task_id()) +
                                                    " panicked with message boom");
}

TEST(Task, AShieldedStretchRunsToItsEndAndTheAbortLandsAfterIt) {
  asio::thread_pool pool(3);
  std::atomic<bool> committed = false;
  std::atomic<bool> recorded = false;
  std::atomic<bool> went_on = false;
  // Named, so its captures outlive the spawn's statement: the task runs on after it.
  auto body = [&]() -> asio::awaitable<int> {
    co_await shielded([&]() -> asio::awaitable<int> {
      committed = true;
      co_await sleep_for(150ms); // the abort arrives here
      recorded = true;
      co_return 0;
    }());
    co_await sleep_for(10s);
    went_on = true;
    co_return 1;
  };
  auto task = spawn_task(pool.get_executor(), body());
  while (!committed) {
    std::this_thread::sleep_for(1ms);
  }
  task.abort_handle().abort();
  auto outcome = run_on_pool(pool, task.join());
  EXPECT_TRUE(std::holds_alternative<TaskCancelled>(outcome));
  EXPECT_TRUE(recorded);
  EXPECT_FALSE(went_on);
}

TEST(BeneathStrand, AStrandAnswersWhatItRunsOnAndAnyOtherExecutorItself) {
  asio::thread_pool pool(1);
  asio::io_context io;
  const asio::any_io_executor runtime = pool.get_executor();
  const asio::any_io_executor reactor = io.get_executor();
  const struct {
    asio::any_io_executor given;
    asio::any_io_executor beneath;
  } cases[] = {
      {runtime, runtime},
      {asio::make_strand(runtime), runtime},
      {reactor, reactor},
      {asio::make_strand(io.get_executor()), reactor},
  };
  for (const auto& [given, beneath] : cases) {
    EXPECT_TRUE(beneath_strand(given) == beneath);
  }
}
