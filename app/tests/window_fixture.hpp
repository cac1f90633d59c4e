// What the window suites share: one private desktop session (Xvfb and a session bus) for the whole
// suite, a fresh home folder for each test, and the clean quit a test ends its program with.
#pragma once

#include "app/tests/desktop_session.hpp"
#include "testing/harness/temp_dir.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::app::testing {

// The page's request command: {"ok": result} or {"error": record}; null when no answer came.
inline boost::json::value rpc(RunningProgram& program, std::string_view method,
                              boost::json::value params = nullptr) {
  boost::json::object request{{"method", method}};
  if (!params.is_null()) {
    request["params"] = std::move(params);
  }
  auto answer = program.ask(boost::json::object{{"do", "rpc"}, {"request", std::move(request)}},
                            std::chrono::seconds(60));
  return answer ? *answer : boost::json::value(nullptr);
}

class WindowFixture : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    auto started = DesktopSession::start();
    if (started) {
      session_ = std::move(*started).release();
    } else {
      start_error_ = new std::string(started.error());
    }
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(session_, nullptr) << *start_error_;
    auto dir = lanternix::testing::TempDir::create("lanternix-window-");
    ASSERT_TRUE(dir) << dir.error();
    home_ = std::move(*dir);
  }

  // A user with this test's home, whose data folder lies under it.
  RunningProgram::Options user(std::vector<std::string> args = {}) const {
    return {home_.path(), home_.path() / "data", std::move(args)};
  }

  // Quits through the tray's item and expects a clean exit.
  static void quit(RunningProgram& program) {
    program.ask(boost::json::object{{"do", "quit"}});
    expect_clean_exit(program);
  }

  // Ends the program as the end of the desktop session does (SIGTERM), for a program without the
  // test driver, and expects a clean exit.
  static void end_session(RunningProgram& program) {
    program.terminate();
    expect_clean_exit(program);
  }

  // An exit within 20 s, in which the core stopped in time and nothing held it past its end.
  static void expect_clean_exit(RunningProgram& program) {
    auto status = program.wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(status) << "still running 20 s after it was told to end";
    const std::string log = program.whole_log();
    EXPECT_TRUE(status->success())
        << "exit code " << status->code << " signal " << status->signal << "\n"
        << log;
    for (const char* fault : {"the core did not stop in time", "the core is still held"}) {
      EXPECT_EQ(log.find(fault), std::string::npos) << log;
    }
  }

  // Starts the program on the session and waits up to a minute for its page to load; null after
  // a test failure when it did not start.
  static std::unique_ptr<RunningProgram> start_loaded(const std::string& program,
                                                      const RunningProgram::Options& options) {
    auto started = RunningProgram::start(*session_, program, options);
    EXPECT_TRUE(started) << started.error();
    if (!started) {
      return nullptr;
    }
    auto running = std::move(*started);
    const bool loaded = eventually(
        [&] {
          auto answer =
              running->ask(boost::json::object{{"do", "loaded"}}, std::chrono::seconds(5));
          return answer && answer->at("loaded").as_bool();
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(loaded) << running->log();
    return running;
  }

  static inline DesktopSession* session_ = nullptr;
  static inline std::string* start_error_ = nullptr;
  lanternix::testing::TempDir home_;
};

} // namespace lanternix::app::testing
