/*
 * Tests how events reach a remote screen, which workspace a screen shows, and that background
 * loops let go of the core. The forwarder tests run the forwarding coroutine on a pool of their
 * own, against a stream whose callbacks write into a shared outbox, and wait on its future before
 * they read the result. The remaining tests use the fixture's core: one reads a screen's stored
 * choice, the other ends the core under running loops.
 */
#include "core/agent/session_sweep.hpp"
#include "core/background.hpp"
#include "core/core_stop.hpp"
#include "core/gate/audit_upload.hpp"
#include "core/tests/core_fixture.hpp"
#include "core/workspaces/screen_workspace.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

using namespace lanternix::core;
using namespace lanternix::core::test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The callbacks fill this on pool threads while the test's thread reads it, hence the mutex.
// `closed` stays empty until the stream's close callback runs.
struct Outbox {
  std::mutex mutex;
  std::vector<std::string> sent;
  std::optional<std::pair<std::uint16_t, std::string>> closed;
};

// Both callbacks share ownership of the outbox, so it lives as long as the stream does.
std::shared_ptr<ScreenStream> stream_into(const std::shared_ptr<Outbox>& outbox) {
  auto stream = std::make_shared<ScreenStream>();
  stream->send_text = [outbox](std::string text) {
    std::lock_guard lock(outbox->mutex);
    outbox->sent.push_back(std::move(text));
    return true;
  };
  stream->close = [outbox](std::uint16_t code, std::string reason) {
    std::lock_guard lock(outbox->mutex);
    outbox->closed.emplace(code, std::move(reason));
  };
  return stream;
}

} // namespace

TEST(ScreenForwarder, ASlowScreenFirstGetsResyncWithTheMissedCount) {
  asio::thread_pool pool(2);
  auto current = std::make_shared<CurrentWorkspace>("personal");
  std::optional<Events> events;
  events.emplace(nullptr, make_event_channel(), current);
  auto outbox = std::make_shared<Outbox>();
  auto stream = stream_into(outbox);
  // Subscribing before the first event is what makes this receiver fall behind; the missed count
  // is measured from here.
  auto receiver = events->subscribe();
  // Fill the channel past its capacity before the forwarder reads anything.
  for (int i = 0; i < 1030; ++i) {
    events->emit_unscoped("toast", json::object{{"n", i}});
  }
  events->send_event("tree", json::object{{"ws", "team"}}, "team-w");
  events->send_event("tree", json::object{{"ws", "personal"}}, "personal");
  events->emit_unscoped("locale", json::object{{"lang", "en"}});
  auto shows = [](const std::optional<std::string>&) -> std::optional<std::string> {
    return "personal";
  };
  auto done =
      asio::co_spawn(pool, screen_event_forwarder(shows, std::nullopt, std::move(receiver), stream),
                     asio::use_future);
  events.reset(); // the emitter goes away: the stream closes after what is queued
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  std::lock_guard lock(outbox->mutex);
  ASSERT_FALSE(outbox->sent.empty());
  // 1030 toasts and three later events make 1033. The newest 1024 are kept, so 9 are missed and
  // the first toast left is n = 9.
  EXPECT_EQ(outbox->sent.front(), R"({"name":"resync","payload":{"missed":9}})");
  EXPECT_EQ(outbox->sent[1], R"({"name":"toast","payload":{"n":9}})");
  EXPECT_EQ(outbox->sent.back(), R"({"name":"tree","payload":{"ws":"personal"}})");
  // One resync, toasts 9 to 1029 (1021 of them) and the Personal tree; the other workspace's tree
  // and the locale event are not forwarded.
  EXPECT_EQ(outbox->sent.size(), 1u + 1021u + 1u);
  EXPECT_EQ(outbox->closed, (std::pair<std::uint16_t, std::string>{1001, "Lanternix stopped"}));
}

TEST(ScreenForwarder, EndsWhenTheTabletSideCloses) {
  asio::thread_pool pool(2);
  Events events(nullptr, make_event_channel(), std::make_shared<CurrentWorkspace>("personal"));
  auto outbox = std::make_shared<Outbox>();
  auto stream = stream_into(outbox);
  auto done = asio::co_spawn(pool,
                             screen_event_forwarder([](const auto&) { return std::nullopt; },
                                                    std::nullopt, events.subscribe(), stream),
                             asio::use_future);
  // Still running with nothing to send, so the end below comes from `gone` and not from an early
  // return.
  EXPECT_EQ(done.wait_for(30ms), std::future_status::timeout);
  stream->gone.set(true);
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  // A stream the other side has ended gets no close from the forwarder.
  EXPECT_FALSE(outbox->closed.has_value());
}

TEST_F(CoreFixture, ScreenWorkspaceFallsBackToTheCurrentWorkspace) {
  EXPECT_EQ(screen_workspace(*core, std::nullopt), "personal");
  EXPECT_EQ(screen_workspace(*core, std::string("s1")), "personal");
  // A stored workspace that is not on this computer gives the Personal workspace.
  ASSERT_TRUE(kv_set_string(core->store, "active_ws#screen:s2", "gone-team"));
  EXPECT_EQ(screen_workspace(*core, std::string("s2")), "personal");
}

// The program's loops wait between their rounds without the core: once the core has stopped and
// its runtime's workers with it, the owner's reference is the last, so the quit finds no core
// held by a wait the workers left behind.
TEST_F(CoreFixture, BackgroundLoopsHoldNoCoreBetweenRounds) {
  start_background_tasks(core, pool.get_executor(),
                         {session_sweep_boot_task(), audit_upload_boot_task()});
  // A weak reference watches the core without keeping it alive itself.
  std::weak_ptr<Core> left = core;
  end_core_on(pool, core);
  EXPECT_TRUE(left.expired());
}
