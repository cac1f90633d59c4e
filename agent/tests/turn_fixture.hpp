// Runs Claude Code turns on an event loop of their own and collects what they report.
#pragma once

#include "agent/driver.hpp"
#include "testing/harness/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace lanternix::agent::test {

class TurnFixture : public ::testing::Test {
protected:
  TurnFixture()
      : work_(boost::asio::make_work_guard(io_)), loop_([this] { io_.run(); }),
        dir_(lanternix::testing::TempDir::create("lanx-agent-test-").value()) {}

  ~TurnFixture() override {
    sessions_.by_tab.clear(); // kills and reaps every kept child
    work_.reset();
    io_.stop();
    loop_.join();
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

  // Starts a turn; its events land in `events()`.
  std::future<CliTurnOutcome> start(const std::string& tab, CliTurnInput input,
                                    CancelToken cancel = {}, RunawayLimit limit = {}) {
    EventSink sink = [this](const AgentEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    };
    return boost::asio::co_spawn(
        io_,
        run_cli_turn(sessions_, tab, std::move(input), std::move(cancel), std::move(sink), limit),
        boost::asio::use_future);
  }

  CliTurnOutcome turn(const std::string& tab, CliTurnInput input) {
    auto done = start(tab, std::move(input));
    EXPECT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    return done.get();
  }

  std::vector<AgentEvent> take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

  // The pid of the tab's kept child, 0 when none is kept.
  pid_t kept_pid(const std::string& tab) {
    std::lock_guard lock(sessions_.mutex);
    auto found = sessions_.by_tab.find(tab);
    return found == sessions_.by_tab.end() ? 0 : found->second->child.pid();
  }

  std::vector<std::string> kept_args(const std::string& tab) {
    std::lock_guard lock(sessions_.mutex);
    return sessions_.by_tab.at(tab)->args;
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread loop_;
  lanternix::testing::TempDir dir_;
  CliSessions sessions_;
  std::mutex mutex_;
  std::vector<AgentEvent> events_;
};

// Index of the first event of this kind, or -1.
template <typename E> int find_event(const std::vector<AgentEvent>& events) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (std::holds_alternative<E>(events[i])) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

template <typename E> int count_events(const std::vector<AgentEvent>& events) {
  return static_cast<int>(std::ranges::count_if(
      events, [](const AgentEvent& e) { return std::holds_alternative<E>(e); }));
}

} // namespace lanternix::agent::test
