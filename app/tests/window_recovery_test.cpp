// The real window when a process under it ends: the page's web process killed while a query
// runs (the page comes back in the same window with its tabs, the core runs on, and each tab's
// work comes back to it), and the shell's own crash (its report in the log and the data folder,
// and the next start saying where).
#include "app/tests/page_window_fixture.hpp"
#include "app/tests/programs.hpp"
#include "base/app_id.hpp"
#include "base/files.hpp"
#include "testing/harness/postgres_server.hpp"
#include "testing/harness/processes.hpp"
#include "testing/harness/server.hpp"
#include "testing/harness/tools.hpp"

#include <boost/json/array.hpp>
#include <csignal>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <regex>

namespace lanternix::app::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class WindowRecoveryTest : public PageWindowFixture {
protected:
  std::filesystem::path data_folder() const { return home_.path() / "data" / base::app_identifier; }

  static std::vector<std::string> texts(RunningProgram& program, std::string_view selector) {
    std::vector<std::string> found;
    auto answer = program.ask(json::object{{"do", "texts"}, {"selector", selector}});
    if (answer && answer->is_array()) {
      for (const auto& text : answer->as_array()) {
        found.emplace_back(text.is_string() ? text.as_string() : "");
      }
    }
    return found;
  }

  // How many runs of the tabs' long query the server is busy with now (a read shows as the fetch
  // from its cursor); -1 when psql failed.
  static int sleeping_statements(const lanternix::testing::PostgresServer& server) {
    auto run = lanternix::testing::run_tool_ok(
        {.program = "psql",
         .args = {"-X", "-A", "-t", "-d", server.conninfo(), "-c",
                  "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
                  "pid <> pg_backend_pid() AND (query LIKE '%pg_sleep(60)%' OR "
                  "query LIKE 'FETCH FORWARD % FROM lanternix_rows_%')"}});
    EXPECT_TRUE(run) << (run ? "" : run.error());
    return run ? std::stoi(run->out) : -1;
  }
};

TEST_F(WindowRecoveryTest, AWebProcessEndedMidQueryGivesThePageBackWithItsTabsInTheSameWindow) {
  if (auto missing = lanternix::testing::PostgresServer::unavailable()) {
    LANTERNIX_SKIP_OR_FAIL(*missing);
  }
  lanternix::testing::PostgresServer server;
  if (auto started = server.start(); !started) {
    LANTERNIX_SKIP_OR_FAIL(started.error());
  }
  auto program = start_loaded(probe_path, user());
  ASSERT_TRUE(program);

  const auto saved = save_postgres(*program, server);
  ASSERT_FALSE(saved.conn_id.is_null());
  const json::value conn_id = saved.conn_id;
  const json::array tabs{
      {{"id", "t1"},
       {"envId", saved.env_id},
       {"connId", conn_id},
       {"title", "orders by day"},
       {"titleAuto", false},
       {"editor", "SELECT count(*) FROM orders"}},
      {{"id", "t2"},
       {"envId", saved.env_id},
       {"connId", conn_id},
       {"title", "slow report"},
       {"titleAuto", false},
       {"editor", "SELECT pg_sleep(60)"}},
  };
  ok(*program, "tabs.save", {{"tabs", tabs}, {"activeId", "t2"}});
  ASSERT_TRUE(notices(*program).is_null()) << "a first start has nothing to tell";

  // The web process ends as a crash (the assertion's abort) and as a kill (memory pressure),
  // each while a query runs in a tab and its request waits in the shell.
  for (const int how : {SIGABRT, SIGKILL}) {
    SCOPED_TRACE(sigabbrev_np(how));
    const json::object params{
        {"connId", conn_id}, {"stmt", "SELECT pg_sleep(60)"}, {"tabId", "t2"}};
    const json::object run{{"method", "run"}, {"params", params}};
    ASSERT_TRUE(program->send(json::object{{"do", "rpc"}, {"request", run}}));
    ASSERT_TRUE(eventually([&] { return sleeping_statements(server) == 1; }, 30s))
        << program->log();
    // The same window, a new web process, the page loaded again on it and told why.
    kill_web_processes(*program, how);
    EXPECT_TRUE(eventually(
        [&] {
          return notices(*program) == json::array{{{"kind", "viewReloaded"}}};
        },
        60s))
        << program->log();
    EXPECT_EQ(program->ask(json::object{{"do", "size"}}).value_or(nullptr).at("visible"), true);
    // Its tabs as at a start, the active one's editor with its text.
    EXPECT_TRUE(eventually(
        [&] {
          return texts(*program, ".tab-title") ==
                 std::vector<std::string>{"orders by day", "slow report"};
        },
        30s))
        << program->log();
    EXPECT_TRUE(eventually(
        [&] {
          const auto editors = texts(*program, ".cm-content");
          return std::ranges::find(editors, "SELECT pg_sleep(60)") != editors.end();
        },
        30s));
    // The core that ran before still runs the query the old page asked for: nothing restarted
    // it, and the new page can stop it.
    EXPECT_EQ(sleeping_statements(server), 1);
    ok(*program, "cancel", {{"tabId", "t2"}});
    EXPECT_TRUE(eventually([&] { return sleeping_statements(server) == 0; }, 30s));
  }
  EXPECT_EQ(program->log().find("core failed to start"), std::string::npos);
  quit(*program);
}

// A tab's work when the view ends under it, against a real PostgreSQL whose rows another session
// holds locked, so that each statement is still going for as long as the test says.
class WindowRunsTest : public WindowRecoveryTest {
protected:
  void SetUp() override {
    WindowRecoveryTest::SetUp();
    if (auto missing = lanternix::testing::PostgresServer::unavailable()) {
      LANTERNIX_SKIP_OR_FAIL(*missing);
    }
    if (auto started = server_.start(); !started) {
      LANTERNIX_SKIP_OR_FAIL(started.error());
    }
    ASSERT_TRUE(sql("CREATE TABLE stock (id int PRIMARY KEY, n int NOT NULL); "
                    "INSERT INTO stock VALUES (1, 0), (2, 0)"));
  }

  void TearDown() override {
    release_blocker();
    if (blocker_.valid()) {
      blocker_.wait();
    }
  }

  std::optional<std::string> sql(const std::string& text) {
    auto run = lanternix::testing::run_tool_ok(
        {.program = "psql", .args = {"-X", "-A", "-t", "-d", server_.conninfo(), "-c", text}});
    EXPECT_TRUE(run) << text << ": " << (run ? "" : run.error());
    if (!run) {
      return std::nullopt;
    }
    auto out = run->out;
    while (!out.empty() && out.back() == '\n') {
      out.pop_back();
    }
    return out;
  }

  int count(const std::string& query) { return std::stoi(sql(query).value_or("-1")); }

  // Another session takes the locks and holds them until `release_blocker`.
  void block_with(const std::string& locking) {
    blocker_ = std::async(std::launch::async, [this, locking] {
      lanternix::testing::run_tool(
          {.program = "psql",
           .args = {"-X", "-d", server_.conninfo("application_name=lanx_blocker"), "-c",
                    "BEGIN; " + locking + "; SELECT pg_sleep(600); COMMIT"}});
    });
    ASSERT_TRUE(eventually(
        [&] {
          return count("SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                       "'lanx_blocker' AND state = 'active'") == 1;
        },
        30s));
  }

  void release_blocker() {
    if (blocker_.valid()) {
      sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
          "'lanx_blocker'");
    }
  }

  // How many of the program's statements on the table wait for the blocker's locks.
  int waiting_statements() {
    return count("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                 "application_name <> 'lanx_blocker' AND query LIKE '%stock%'");
  }

  int stock(int id) { return count("SELECT n FROM stock WHERE id = " + std::to_string(id)); }

  static bool click(RunningProgram& program, std::string_view selector,
                    std::optional<std::string_view> text = std::nullopt) {
    json::object command{{"do", "click"}, {"selector", selector}};
    if (text) {
      command["text"] = *text;
    }
    return eventually(
        [&] {
          auto answer = program.ask(command);
          return answer && answer->is_object() && answer->at("clicked") == true;
        },
        30s);
  }

  static bool shows(RunningProgram& program, std::string_view selector,
                    const std::vector<std::string>& wanted) {
    return eventually([&] { return texts(program, selector) == wanted; }, 60s);
  }

  static bool shows_containing(RunningProgram& program, std::string_view selector,
                               std::string_view part) {
    return eventually(
        [&] {
          const auto found = texts(program, selector);
          return std::ranges::any_of(
              found, [&](const std::string& text) { return text.find(part) != std::string::npos; });
        },
        60s);
  }

  // Kills every web process of the window and waits for the page to be back with its tabs.
  static void kill_the_view(RunningProgram& program) {
    kill_web_processes(program, SIGKILL);
    ASSERT_TRUE(shows(program, ".tab-title", {"count", "stock up", "restock"})) << program.log();
  }

  // The tab the person works in is saved as the active one, so the reloaded page opens it.
  static void open_tab(RunningProgram& program, std::string_view title, std::string_view id) {
    ASSERT_TRUE(click(program, ".tab", title));
    ASSERT_TRUE(eventually(
        [&] { return ok(program, "tabs.load", json::object{}).at("activeId") == json::value(id); },
        30s));
  }

  lanternix::testing::PostgresServer server_;
  std::future<void> blocker_;
};

TEST_F(WindowRunsTest, AReloadedPageGetsBackEachTabsRunningWorkAndAWriteIsNeverLostOrDoubled) {
  auto program = start_loaded(probe_path, user());
  ASSERT_TRUE(program);
  const auto saved = save_postgres(*program, server_, true);
  ASSERT_FALSE(saved.conn_id.is_null());
  ok(*program, "prefs.set", {{"patch", {{"lang", "en"}, {"confirmWritesInTest", true}}}});
  auto tab = [&](const char* id, const char* title, const char* editor) {
    return json::object{{"id", id},       {"envId", saved.env_id}, {"connId", saved.conn_id},
                        {"title", title}, {"titleAuto", false},    {"editor", editor}};
  };
  const char* read = "SELECT n FROM stock WHERE id = 1";
  const char* add_one = "UPDATE stock SET n = n + 1 WHERE id = 1";
  const char* add_ten = "UPDATE stock SET n = n + 10 WHERE id = 2";
  ok(*program, "tabs.save",
     {{"tabs", json::array{tab("t1", "count", read), tab("t2", "stock up", add_one),
                           tab("t3", "restock", add_ten)}},
      {"activeId", "t1"}});
  // The page as a person starts it, with these tabs and in English.
  auto open_page = [](RunningProgram& started) {
    started.send(json::object{{"do", "navigate"},
                              {"url", started.ask(json::object{{"do", "uri"}})->at("uri")}});
    return shows(started, ".tab-title", {"count", "stock up", "restock"});
  };
  ASSERT_TRUE(open_page(*program)) << program->log();
  const char* stop = ".runbar button[data-variant=\"danger\"]";
  const char* confirm_run = ".write-confirm button[data-variant=\"danger\"]";

  {
    SCOPED_TRACE("a read still going");
    block_with("LOCK TABLE stock IN ACCESS EXCLUSIVE MODE");
    // A run of a tab the page never saved: the reloaded page has nothing to show it in.
    const json::object unsaved{{"connId", saved.conn_id},
                               {"stmt", "SELECT n FROM stock WHERE id = 2"},
                               {"tabId", "unsaved"}};
    ASSERT_TRUE(program->send(
        json::object{{"do", "rpc"}, {"request", {{"method", "run"}, {"params", unsaved}}}}));
    ASSERT_TRUE(click(*program, ".runbar .run-btn"));
    ASSERT_TRUE(eventually([&] { return waiting_statements() == 2; }, 30s)) << program->log();
    kill_the_view(*program);
    // The run without a tab stopped on the server, and the page says so (first: a notice goes);
    // the tab's run Running with Stop in its tab, as the server still has it.
    EXPECT_TRUE(shows_containing(*program, ".sui-toast-text",
                                 "Stopped on the server, as its tab was gone after the view "
                                 "reloaded: SELECT n FROM stock WHERE id = 2"));
    EXPECT_TRUE(eventually([&] { return waiting_statements() == 1; }, 30s));
    EXPECT_TRUE(shows_containing(*program, ".res-meta", "Running…"));
    EXPECT_TRUE(shows(*program, stop, {"Stop"}));
    release_blocker();
    EXPECT_TRUE(shows(*program, ".res-count", {"1 row"})) << program->log();
    EXPECT_TRUE(texts(*program, ".res-away").empty()) << "the answer came to this page";
  }
  {
    SCOPED_TRACE("a confirmed write still going");
    block_with("SELECT n FROM stock WHERE id = 1 FOR UPDATE");
    open_tab(*program, "stock up", "t2");
    ASSERT_TRUE(click(*program, ".runbar .run-btn"));
    ASSERT_TRUE(shows(*program, ".write-confirm .sui-dialog-code", {add_one}));
    ASSERT_TRUE(click(*program, confirm_run));
    ASSERT_TRUE(eventually([&] { return waiting_statements() == 1; }, 30s)) << program->log();
    kill_the_view(*program);
    EXPECT_TRUE(shows_containing(*program, ".res-meta", "Running…"));
    EXPECT_TRUE(shows(*program, stop, {"Stop"}));
    EXPECT_TRUE(texts(*program, ".write-confirm").empty()) << "a confirmed write is asked again";
    EXPECT_EQ(stock(1), 0);
    release_blocker();
    // The person sees that it ran, once: nothing to retry.
    EXPECT_TRUE(shows(*program, ".res-count", {"1 row affected"})) << program->log();
    EXPECT_EQ(stock(1), 1);
  }
  {
    SCOPED_TRACE("a write waiting for its confirmation");
    open_tab(*program, "restock", "t3");
    ASSERT_TRUE(click(*program, ".runbar .run-btn"));
    ASSERT_TRUE(shows(*program, ".write-confirm .sui-dialog-code", {add_ten}));
    kill_the_view(*program);
    // Asked again, and nothing ran without the answer.
    EXPECT_TRUE(shows(*program, ".write-confirm .sui-dialog-code", {add_ten}));
    EXPECT_EQ(stock(2), 0);
    ASSERT_TRUE(click(*program, confirm_run));
    EXPECT_TRUE(shows(*program, ".res-count", {"1 row affected"})) << program->log();
    EXPECT_EQ(stock(2), 10);
  }
  // A fourth end of the view this soon after the others is what a view that dies at every load
  // looks like, and the window would stop loading it: the last road starts the program again on
  // the same data folder, tabs and all.
  quit(*program);
  program = start_loaded(probe_path, user());
  ASSERT_TRUE(program);
  ASSERT_TRUE(open_page(*program)) << program->log();
  {
    SCOPED_TRACE("a confirmed write that ends while no page is there");
    block_with("SELECT n FROM stock WHERE id = 1 FOR UPDATE");
    open_tab(*program, "stock up", "t2");
    ASSERT_TRUE(click(*program, ".runbar .run-btn"));
    ASSERT_TRUE(shows(*program, ".write-confirm .sui-dialog-code", {add_one}));
    ASSERT_TRUE(click(*program, confirm_run));
    ASSERT_TRUE(eventually([&] { return waiting_statements() == 1; }, 30s)) << program->log();
    // The page stands still, then dies, while the write commits: its answer reaches no page.
    const auto frozen = web_processes(program->pid());
    for (const pid_t pid : frozen) {
      ::kill(pid, SIGSTOP);
    }
    release_blocker();
    EXPECT_TRUE(eventually([&] { return stock(1) == 2; }, 30s));
    kill_the_view(*program);
    EXPECT_TRUE(shows(*program, ".res-count", {"1 row affected"})) << program->log();
    EXPECT_TRUE(
        shows(*program, ".res-away", {"This statement finished while the view was reloading."}));
    EXPECT_TRUE(texts(*program, ".write-confirm").empty());
  }
  EXPECT_EQ(stock(1), 2) << "each confirmed write applied once";
  quit(*program);
}

struct ShellCrash {
  std::string_view name;
  std::string_view how; // the probe's way to crash
  int signal;
  std::string_view head;     // the report's first line
  std::string_view function; // the probe's function that crashed, in the report's frames
};

class ShellCrashTest : public WindowRecoveryTest,
                       public ::testing::WithParamInterface<ShellCrash> {};

TEST_P(ShellCrashTest, LeavesItsBacktraceAndTheNextStartSaysWhere) {
  const ShellCrash& crash = GetParam();
  {
    // A sanitized build's own fault handler would report the crash and exit; without it the
    // signal ends the program as it ends the shipped one.
    auto crashing = user();
    crashing.environment.push_back("ASAN_OPTIONS=handle_segv=0");
    auto program = start_loaded(probe_path, crashing);
    ASSERT_TRUE(program);
    ASSERT_TRUE(program->send(json::object{{"do", "crash"}, {"how", crash.how}}));
    const auto status = program->wait_exit(60s);
    ASSERT_TRUE(status) << "still running after its crash";
    EXPECT_EQ(status->signal, crash.signal);
    const std::string log = program->whole_log();
    // The signal, then frames symbolised from the line tables, from the interrupted one.
    EXPECT_NE(log.find(crash.head), std::string::npos) << log;
    const std::regex frame(R"(#\d+ 0x[0-9a-f]+ in \S*)" + std::string(crash.function) +
                           R"(\S* at \S*app/probe/probe\.cpp:\d+)");
    EXPECT_TRUE(std::regex_search(log, frame)) << log;
    const std::string written = base::read_file(data_folder() / "crash.log").value_or("");
    EXPECT_TRUE(written.starts_with(crash.head)) << written;
    EXPECT_TRUE(std::regex_search(written, frame)) << written;
  }

  const auto told = data_folder() / "last-crash.log";
  auto program = start_loaded(probe_path, user());
  ASSERT_TRUE(program);
  EXPECT_EQ(notices(*program),
            (json::array{{{"kind", "stoppedUnexpectedly"}, {"log", told.string()}}}));
  EXPECT_TRUE(std::filesystem::exists(told));
  EXPECT_FALSE(std::filesystem::exists(data_folder() / "crash.log"));
  quit(*program);

  // Told once: the start after that has nothing to say.
  program = start_loaded(probe_path, user());
  ASSERT_TRUE(program);
  EXPECT_TRUE(notices(*program).is_null());
  quit(*program);
}

INSTANTIATE_TEST_SUITE_P(
    Shell, ShellCrashTest,
    ::testing::Values(
        // The processor's fault: the report starts at the read that faulted.
        ShellCrash{"NullRead", "null", SIGSEGV,
                   "Lanternix stopped unexpectedly: signal 11 (SIGSEGV, a bad memory access) at "
                   "address 0x0 on the main thread\n  #0 ",
                   "crash_on_purpose"},
        // GLib's fatal error stops at a breakpoint, past which it would spin for ever.
        ShellCrash{"GlibError", "g_error", SIGTRAP,
                   "Lanternix stopped unexpectedly: signal 5 (SIGTRAP, a breakpoint trap) on the "
                   "main thread\n",
                   "fail_on_purpose"}),
    [](const ::testing::TestParamInfo<ShellCrash>& crash_case) {
      return std::string(crash_case.param.name);
    });

} // namespace
} // namespace lanternix::app::testing
