// The app's answer to a stream a tablet opens once the core is gone: the one stream there is
// says the program is shutting down, every other path is no stream at all.
#include "core/remote/tablet_events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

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
  for (const auto& row : table) {
    std::weak_ptr<Core> gone;
    auto opened =
        asio::co_spawn(pool, open_tablet_stream(gone, TabletCaller{}, row.path), asio::use_future)
            .get();
    ASSERT_FALSE(opened.has_value()) << row.path;
    EXPECT_EQ(opened.error().code, row.code) << row.path;
    EXPECT_EQ(opened.error().reason, row.reason) << row.path;
  }
}

} // namespace
} // namespace lanternix::core
