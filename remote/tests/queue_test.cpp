// The receiving end of the queue between the relay socket and the host's tasks: a wake that
// brings no value (a sender wakes only after it let go of the lock, so its wake can land on a
// later wait whose value an earlier call already took) is no end while a sender is left.
#include "remote/queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace lanternix::remote {
namespace {

namespace asio = boost::asio;

TEST(UnboundedQueue, AWakeWithoutAValueIsNoEnd) {
  const struct {
    const char* what;
    bool sender_left;
    std::vector<std::optional<int>> expected;
  } cases[] = {
      {"a sender is left", true, {7}},
      {"every sender is gone", false, {std::nullopt}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto state = std::make_shared<queue_detail::State<int>>();
    std::optional<QueueSender<int>> sender(std::in_place, state);
    QueueReceiver<int> receiver(state);
    std::vector<std::optional<int>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got.push_back(co_await receiver.next()); },
        asio::detached);
    io.poll();
    ASSERT_TRUE(got.empty()) << c.what;
    state->wake_all();
    io.poll();
    if (c.sender_left) {
      EXPECT_TRUE(got.empty()) << c.what;
      ASSERT_FALSE(sender->send(7).has_value());
    } else {
      sender.reset();
    }
    io.poll();
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

} // namespace
} // namespace lanternix::remote
