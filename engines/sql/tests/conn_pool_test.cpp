#include "engines/sql/conn_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace lanternix::engines {
namespace {

namespace asio = boost::asio;

struct CountedConn {
  int number = 0;
};

// More callers than connections: each caller is served in the order it asked, once the one
// before it gives its connection back, and none of them is left to the time-out.
TEST(ConnPoolQueue, ManyWaitersAreServedInArrivalOrderAsConnectionsComeBack) {
  struct Case {
    std::size_t connections;
    int callers;
  };
  for (const Case& each : {Case{1, 12}, Case{2, 24}, Case{4, 64}}) {
    asio::io_context io;
    PoolSettings settings;
    settings.max_connections = each.connections;
    settings.test_before_acquire = false;
    int opened = 0;
    auto pool = ConnPool<CountedConn>::create(
        settings,
        [&opened](SqlTime) -> asio::awaitable<SqlResult<std::unique_ptr<CountedConn>>> {
          co_return std::make_unique<CountedConn>(CountedConn{++opened});
        },
        nullptr, nullptr);
    std::vector<int> served;
    int failed = 0;
    for (int caller = 0; caller < each.callers; ++caller) {
      asio::co_spawn(
          io,
          [&, caller]() -> asio::awaitable<void> {
            auto taken = co_await pool->acquire();
            if (!taken) {
              ++failed;
              co_return;
            }
            served.push_back(caller);
            // Held across a suspension, as a statement holds it.
            co_await asio::post(io, asio::use_awaitable);
            taken->give_back();
          },
          asio::detached);
    }
    io.run();
    EXPECT_EQ(failed, 0) << each.callers;
    ASSERT_EQ(served.size(), static_cast<std::size_t>(each.callers));
    for (int caller = 0; caller < each.callers; ++caller) {
      EXPECT_EQ(served[caller], caller) << each.connections;
    }
    EXPECT_EQ(opened, static_cast<int>(each.connections));
    EXPECT_EQ(pool->idle_count(), each.connections);
  }
}

} // namespace
} // namespace lanternix::engines
