#include "base/async/task.hpp"
#include "core/gate/history.hpp"
#include "core/runs.hpp"
#include "core/tests/core_fixture.hpp"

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

// The statement tells the fake run what to do: "sleep N" sleeps N ms, "throw" fails, and
// "write N" commits, then takes N ms before its history row is written, in a shielded stretch.
asio::awaitable<RpcText> fake_run(std::shared_ptr<Core> core, RunRequest request) {
  const std::string& stmt = request.stmt;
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

  std::future<RpcResult> run(const char* stmt, std::optional<std::string> tab = "t1") {
    json::object params{{"connId", "c"}, {"stmt", stmt}};
    if (tab) {
      params["tabId"] = *tab;
    }
    return start("run", lanternix::base::to_json_text(params));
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
