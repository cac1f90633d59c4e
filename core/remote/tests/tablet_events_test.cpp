// The app's answer to a stream a tablet opens once the core is gone: the one stream there is
// says the program is shutting down, every other path is no stream at all.
#include "core/remote/tablet_events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <optional>

namespace lanternix::core {
namespace {

namespace asio = boost::asio;

TEST(TabletStreams, OpenedWhileTheCoreIsGoneTheyAreRefused) {
  asio::thread_pool pool(1);
  const struct {
    std::string path;
    std::uint16_t code;
    std::string reason;
  } table[] = {
      {"/events", 4503, "Lanternix is shutting down."},
      {"/events?since=1", 4503, "Lanternix is shutting down."},
      {"/nothing", 4404, "No such stream."},
      {"/events/more", 4404, "No such stream."},
  };
  // The refusal, none when the stream opened.
  auto refusal_of = [](std::string path) -> asio::awaitable<std::optional<StreamRefusal>> {
    TabletCaller caller; // named: g++ 12 destroys a temporary aggregate handed to a coroutine twice
    auto opened = co_await open_tablet_stream(std::weak_ptr<Core>(), std::move(caller), path);
    if (opened) {
      co_return std::nullopt;
    }
    co_return opened.error();
  };
  for (const auto& row : table) {
    const auto refused = asio::co_spawn(pool, refusal_of(row.path), asio::use_future).get();
    ASSERT_TRUE(refused.has_value()) << row.path;
    EXPECT_EQ(refused->code, row.code) << row.path;
    EXPECT_EQ(refused->reason, row.reason) << row.path;
  }
}

} // namespace
} // namespace lanternix::core
