#include "base/async/task.hpp"
#include "core/gate/history.hpp"
#include "core/kept_runs.hpp"
#include "core/runs.hpp"
#include "core/tests/core_fixture.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>

using namespace lanternix::core;
using namespace lanternix::core::test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

// The statement tells the fake run what to do: "sleep N" sleeps N ms, "throw" fails, "write N"
// commits, then takes N ms before its history row is written, in a shielded stretch, "big N"
// answers about N bytes, "confirm" asks for a confirmation as a write of a protected
// environment does and "hold" works until the test lets it go.
std::atomic<bool> held_runs_go{false};

asio::awaitable<RpcText> fake_run(std::shared_ptr<Core> core, RunRequest request) {
  const std::string& stmt = request.stmt;
  if (stmt == "hold") {
    while (!held_runs_go) {
      co_await sleep_for(1ms);
    }
    co_return R"({"done":"hold"})";
  }
  if (stmt.starts_with("big ")) {
    co_return lanternix::base::to_json_text(
        json::object{{"pad", std::string(std::stoul(stmt.substr(4)), 'x')}});
  }
  if (stmt == "confirm") {
    co_return std::unexpected(
        error_with_data(rpc_error("needs_confirm", "confirm it"), json::object{{"token", "tk"}}));
  }
  if (stmt == "throw") {
    co_await sleep_for(1ms);
    throw std::runtime_error("engine exploded");
  }
  if (stmt.starts_with("write ")) {
    const auto gap = std::chrono::milliseconds(std::stoi(stmt.substr(6)));
    auto commit_then_record = [core, gap]() -> asio::awaitable<int> {
      co_await sleep_for(gap);
      auto recorded = core->store.execute(
          "INSERT INTO history (id, ws, at, statement, ok, elapsed_ms) "
          "VALUES ('w', 'personal', '2024-01-01T00:00:00+00:00', 'write', 1, 0)");
      co_return recorded ? 1 : 0;
    };
    co_await lanternix::base::shielded(commit_then_record());
    co_await sleep_for(5ms);
    co_return R"({"results":[]})";
  }
  co_await sleep_for(std::chrono::milliseconds(std::stoi(stmt.substr(6))));
  co_return lanternix::base::to_json_text(json::object{{"done", stmt}});
}

struct RunsTest : CoreFixture {
  RunsTest() { add_run_methods(table, fake_run); }

  std::future<RpcResult> run(const char* stmt, std::optional<std::string> tab = "t1",
                             std::optional<std::string> run_id = std::nullopt,
                             std::optional<ScreenContext> screen = std::nullopt) {
    json::object params{{"connId", "c"}, {"stmt", stmt}};
    if (tab) {
      params["tabId"] = *tab;
    }
    if (run_id) {
      params["runId"] = *run_id;
    }
    return start("run", lanternix::base::to_json_text(params), std::move(screen));
  }

  // Waits until the tab has this many runs registered.
  void wait_for_runs(std::size_t count, const std::string& tab = "t1") {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(core->running_runs.mutex);
        if (core->running_runs.by_tab.count(tab) == count) {
          return;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "the tab never had " << count << " runs";
  }

  static std::string text(const RpcResult& answer) {
    if (!answer) {
      return lanternix::base::to_json_text(rpc_error_json(answer.error()));
    }
    return lanternix::base::to_json_text(*answer);
  }
};

} // namespace

TEST_F(RunsTest, CancelOfTheTabStopsItsRun) {
  for (bool english : {false, true}) {
    set_language_english(english);
    auto running = run("sleep 10000");
    wait_for_runs(1);
    EXPECT_EQ(call("cancel", R"({"tabId":"t1"})"), R"({"result":{}})");
    EXPECT_EQ(running.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(text(running.get()), english ? R"({"code":"cancelled","message":"Cancelled"})"
                                           : R"({"code":"cancelled","message":"已取消"})");
    wait_for_runs(0);
  }
}

TEST_F(RunsTest, OverlappingRunsOfOneTabBothStayCancellable) {
  // The first run ends while the second still works: the second keeps its entry.
  auto first = run("sleep 30");
  wait_for_runs(1);
  auto second = run("sleep 10000");
  wait_for_runs(2);
  EXPECT_EQ(text(first.get()), R"({"done":"sleep 30"})");
  wait_for_runs(1);
  call("cancel", R"({"tabId":"t1"})");
  EXPECT_EQ(second.get().error().code, "cancelled");

  // Both still running: one cancel stops both.
  auto a = run("sleep 10000");
  auto b = run("sleep 10000");
  wait_for_runs(2);
  call("cancel", R"({"tabId":"t1"})");
  EXPECT_EQ(a.get().error().code, "cancelled");
  EXPECT_EQ(b.get().error().code, "cancelled");
}

TEST_F(RunsTest, RunsWithoutATabAndRunsThatFail) {
  auto untabbed = run("sleep 20", std::nullopt);
  EXPECT_EQ(text(untabbed.get()), R"({"done":"sleep 20"})");

  auto failing = call_raw("run", R"({"connId":"c","stmt":"throw","tabId":"t2"})");
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().code, "internal");
  EXPECT_TRUE(failing.error().message.starts_with("task "));
  EXPECT_TRUE(failing.error().message.ends_with(" panicked with message engine exploded"));
  wait_for_runs(0, "t2");

  // A cancel after the run ended changes nothing.
  EXPECT_EQ(text(run("sleep 1").get()), R"({"done":"sleep 1"})");
  EXPECT_EQ(call("cancel", R"({"tabId":"t1"})"), R"({"result":{}})");
}

TEST_F(RunsTest, ACancelAfterTheCommitStillRecordsTheHistoryRow) {
  auto writing = run("write 200");
  wait_for_runs(1);
  std::this_thread::sleep_for(50ms); // inside the stretch between commit and record
  call("cancel", R"({"tabId":"t1"})");
  EXPECT_EQ(writing.get().error().code, "cancelled");
  write_store_backlog(*core);
  auto rows = core->store.query(
      "SELECT id FROM history",
      [](const lanternix::core::sqlite::Statement& row) { return row.column_text(0); });
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, std::vector<std::string>{"w"});
}

// A page loaded again finds its tabs' work: the reloaded page's view of the core is "runs.resume"
// with the tabs it has, then "runs.wait" for each run it is given, then "runs.taken".
struct KeptRunsTest : RunsTest {
  // The resumed runs without their elapsed time, which only grows.
  json::value resume(const char* tab_ids, std::optional<ScreenContext> screen = std::nullopt) {
    auto answer = call_raw("runs.resume", std::string(R"({"tabIds":)") + tab_ids + "}", screen);
    EXPECT_TRUE(answer) << text(answer);
    if (!answer) {
      return nullptr;
    }
    for (auto& kept : answer->at("runs").as_array()) {
      EXPECT_TRUE(kept.at("elapsedMs").is_int64());
      kept.as_object().erase("elapsedMs");
    }
    return *answer;
  }

  std::string wait(const char* tab, const char* run_id,
                   std::optional<ScreenContext> screen = std::nullopt) {
    return call("runs.wait",
                lanternix::base::to_json_text(json::object{{"tabId", tab}, {"runId", run_id}}),
                std::move(screen));
  }

  void taken(const char* tab, const char* run_id,
             std::optional<ScreenContext> screen = std::nullopt) {
    EXPECT_EQ(call("runs.taken",
                   lanternix::base::to_json_text(json::object{{"tabId", tab}, {"runId", run_id}}),
                   std::move(screen)),
              R"({"result":{}})");
  }

  static json::value kept(const char* tab, const char* run_id, const char* stmt, bool running) {
    return json::object{{"tabId", tab}, {"runId", run_id},   {"connId", "c"},     {"db", nullptr},
                        {"stmt", stmt}, {"autoLimit", true}, {"running", running}};
  }

  static ScreenContext tablet() { return ScreenContext{.screen = "s1", .name = "tablet"}; }
};

TEST_F(KeptRunsTest, AnAnswerNobodyTookIsGivenBackUntilThePageTakesIt) {
  struct Case {
    const char* stmt;
    const char* answer; // as "run" would have answered the page that went away
  };
  const Case cases[] = {
      {"sleep 1", R"({"result":{"done":"sleep 1"}})"},
      {"confirm",
       R"({"error":{"code":"needs_confirm","message":"confirm it","data":{"token":"tk"}}})"},
      {"throw", ""}, // "internal", with the task's own number in its text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stmt);
    run(c.stmt, "t1", "r1").wait(); // its answer went to a page that is no longer there
    EXPECT_EQ(resume(R"(["t1","t2"])"),
              (json::object{{"runs", json::array{kept("t1", "r1", c.stmt, false)}},
                            {"stopped", json::array{}}}));
    const std::string answer = wait("t1", "r1");
    if (*c.answer != '\0') {
      EXPECT_EQ(answer, c.answer);
    } else {
      EXPECT_TRUE(answer.starts_with(R"({"error":{"code":"internal","message":"task )")) << answer;
    }
    EXPECT_EQ(wait("t1", "r1"), answer) << "asked again before it was taken";
    taken("t1", "r1");
    EXPECT_EQ(resume(R"(["t1"])"),
              (json::object{{"runs", json::array{}}, {"stopped", json::array{}}}));
    EXPECT_EQ(wait("t1", "r1"), R"({"error":{"code":"not_found","message":"这次运行已经不在了"}})");
  }
}

TEST_F(KeptRunsTest, ARunStillGoingIsShownRunningAndItsAnswerArrivesWhenItEnds) {
  held_runs_go = false;
  auto lost = run("hold", "t1", "r1");
  wait_for_runs(1);
  EXPECT_EQ(resume(R"(["t1"])"),
            (json::object{{"runs", json::array{kept("t1", "r1", "hold", true)}},
                          {"stopped", json::array{}}}));
  // Taken while running changes nothing: the answer is yet to come.
  taken("t1", "r1");
  auto waiting = start("runs.wait", R"({"tabId":"t1","runId":"r1"})");
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "answered before the end";
  held_runs_go = true;
  EXPECT_EQ(text(waiting.get()), R"({"done":"hold"})");
  EXPECT_EQ(text(lost.get()), R"({"done":"hold"})");

  // A new run of the tab replaces the kept one; Stop forgets it.
  run("sleep 1", "t1", "r2").wait();
  auto stopped = run("sleep 10000", "t1", "r3");
  wait_for_runs(1);
  EXPECT_EQ(resume(R"(["t1"])").at("runs"), json::array{kept("t1", "r3", "sleep 10000", true)});
  call("cancel", R"({"tabId":"t1"})");
  EXPECT_EQ(stopped.get().error().code, "cancelled");
  EXPECT_EQ(resume(R"(["t1"])").at("runs"), json::array{});
}

TEST_F(KeptRunsTest, WhatThePageHasNoTabForIsStoppedAndNamed) {
  auto orphan = run("sleep 10000", "gone", "r1");
  run("sleep 1", "closed", "r2").wait();
  run("sleep 1", "t1", "r3").wait();
  wait_for_runs(1, "gone");
  EXPECT_EQ(resume(R"(["t1"])"),
            (json::object{
                {"runs", json::array{kept("t1", "r3", "sleep 1", false)}},
                {"stopped",
                 json::array{
                     json::object{{"tabId", "closed"}, {"stmt", "sleep 1"}, {"running", false}},
                     json::object{{"tabId", "gone"}, {"stmt", "sleep 10000"}, {"running", true}},
                 }}}));
  EXPECT_EQ(orphan.wait_for(10s), std::future_status::ready) << "the run was not stopped";
  EXPECT_EQ(orphan.get().error().code, "cancelled");
  wait_for_runs(0, "gone");
  EXPECT_EQ(resume(R"(["t1"])").at("stopped"), json::array{}) << "said once";
}

// A tablet's screen and the desktop each get back their own runs, and neither can wait for, take
// or stop the other's.
TEST_F(KeptRunsTest, EachScreenResumesOnlyItsOwnRuns) {
  auto desktop = run("sleep 10000", "t1", "r1");
  run("sleep 1", "t2", "r2", tablet()).wait();
  wait_for_runs(1);
  EXPECT_EQ(
      resume(R"([])", tablet()),
      (json::object{{"runs", json::array{}},
                    {"stopped", json::array{json::object{
                                    {"tabId", "t2"}, {"stmt", "sleep 1"}, {"running", false}}}}}));
  run("sleep 1", "t2", "r2", tablet()).wait();
  EXPECT_EQ(wait("t1", "r1", tablet()),
            R"({"error":{"code":"not_found","message":"这次运行已经不在了"}})");
  EXPECT_EQ(wait("t2", "r2"), R"({"error":{"code":"not_found","message":"这次运行已经不在了"}})");
  taken("t2", "r2");
  EXPECT_EQ(resume(R"(["t1"])").at("runs"), json::array{kept("t1", "r1", "sleep 10000", true)});
  EXPECT_EQ(resume(R"(["t2"])", tablet()).at("runs"),
            json::array{kept("t2", "r2", "sleep 1", false)});
  // The page in another workspace leaves this one's runs alone.
  EXPECT_EQ(kept_runs_resume(core->running_runs, {.workspace = "elsewhere"}, {}),
            (json::object{{"runs", json::array{}}, {"stopped", json::array{}}}));
  EXPECT_EQ(desktop.wait_for(0s), std::future_status::timeout);
  call("cancel", R"({"tabId":"t1"})");
  EXPECT_EQ(desktop.get().error().code, "cancelled");
}

TEST_F(KeptRunsTest, KeptAnswersStayWithinTheirBudgetWhenNobodyAsks) {
  {
    std::lock_guard lock(core->running_runs.mutex);
    core->running_runs.limits = {.bytes = 2500, .finished = 3};
  }
  for (bool english : {false, true}) {
    set_language_english(english);
    // Three answers of about 1000 bytes: the oldest is let go, the newer stay.
    for (const char* tab : {"a", "b", "c"}) {
      run("big 1000", tab, "r").wait();
    }
    EXPECT_TRUE(wait("a", "r").starts_with(R"({"error":{"code":"not_kept","message":")"));
    EXPECT_TRUE(wait("b", "r").starts_with(R"({"result":{"pad":"xxx)"));
    EXPECT_NE(wait("a", "r").find(english ? "finished while the view was reloading"
                                          : "在页面重新载入期间执行完毕"),
              std::string::npos);
    // One answer above the whole budget is let go at once, and alone.
    run("big 5000", "d", "r").wait();
    EXPECT_TRUE(wait("d", "r").starts_with(R"({"error":{"code":"not_kept")"));
    EXPECT_TRUE(wait("c", "r").starts_with(R"({"result":{"pad":"xxx)"));
    // Beyond three finished runs the oldest are forgotten.
    const auto kept_tabs = resume(R"(["a","b","c","d"])").at("runs");
    ASSERT_EQ(kept_tabs.as_array().size(), 3u) << kept_tabs;
    EXPECT_EQ(kept_tabs.at(0).at("tabId"), "b");
    {
      std::lock_guard lock(core->running_runs.mutex);
      EXPECT_LE(core->running_runs.kept_bytes, 2500u);
    }
    resume("[]");
  }
}

TEST_F(KeptRunsTest, BadRequestsAreRefusedAndChangeNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"runs.resume", "{}"},
      {"runs.resume", R"({"tabIds":"t1"})"},
      {"runs.wait", R"({"tabId":"t1"})"},
      {"runs.taken", R"({"runId":"r1"})"},
      {"run", R"({"connId":"c","stmt":"sleep 1","tabId":"t1","runId":"../x"})"},
      {"run", R"({"connId":"c","stmt":"sleep 1","tabId":"t1","runId":""})"},
  };
  auto going = run("sleep 10000", "t1", "r1");
  wait_for_runs(1);
  for (const auto& [method, params] : cases) {
    const auto answer = call_raw(method, params);
    ASSERT_FALSE(answer) << method << params;
    EXPECT_EQ(answer.error().code, "bad_request") << method << params;
  }
  EXPECT_EQ(resume(R"(["t1"])").at("runs"), json::array{kept("t1", "r1", "sleep 10000", true)});
  call("cancel", R"({"tabId":"t1"})");
  EXPECT_EQ(going.get().error().code, "cancelled");
}
