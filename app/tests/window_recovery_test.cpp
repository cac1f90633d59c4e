// The real window when a process under it ends: the page's web process killed while a query
// runs (the page comes back in the same window with its tabs, the core runs on), and the shell's
// own crash (its report in the log and the data folder, and the next start saying where).
#include "app/tests/programs.hpp"
#include "app/tests/window_fixture.hpp"
#include "base/app_id.hpp"
#include "base/files.hpp"
#include "testing/harness/postgres_server.hpp"
#include "testing/harness/processes.hpp"
#include "testing/harness/server.hpp"
#include "testing/harness/tools.hpp"

#include <boost/json/array.hpp>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>

namespace lanternix::app::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class WindowRecoveryTest : public WindowFixture {
protected:
  std::filesystem::path data_folder() const { return home_.path() / "data" / base::app_identifier; }

  // The "ok" value of the page's call; null after a test failure when it failed.
  static json::value ok(RunningProgram& program, std::string_view method, json::value params) {
    auto answer = rpc(program, method, std::move(params));
    EXPECT_TRUE(answer.is_object() && answer.as_object().contains("ok")) << method << answer;
    return answer.is_object() && answer.as_object().contains("ok") ? answer.at("ok") : nullptr;
  }

  // The web processes the program started; /proc cuts their name to "WebKitWebProces".
  static std::vector<pid_t> web_processes(pid_t parent) {
    return lanternix::testing::children_named(parent, "WebKitWebProces");
  }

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

  static json::value notices(RunningProgram& program) {
    return program.ask(json::object{{"do", "notices"}}).value_or(nullptr);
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

  const json::value env = ok(*program, "env.save", {{"env", {{"name", "dev"}}}});
  ASSERT_TRUE(env.is_object());
  const json::value conn = ok(*program, "conn.save",
                              {{"conn",
                                {{"envId", env.at("id")},
                                 {"name", "pg"},
                                 {"kind", "postgres"},
                                 {"host", "127.0.0.1"},
                                 {"port", server.port()},
                                 {"readUser", server.user()}}},
                               {"secrets", {{"readPassword", server.password()}}}});
  ASSERT_TRUE(conn.is_object());
  const json::value conn_id = conn.at("id");
  const json::array tabs{
      {{"id", "t1"},
       {"envId", env.at("id")},
       {"connId", conn_id},
       {"title", "orders by day"},
       {"titleAuto", false},
       {"editor", "SELECT count(*) FROM orders"}},
      {{"id", "t2"},
       {"envId", env.at("id")},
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
    const auto doomed = web_processes(program->pid());
    ASSERT_FALSE(doomed.empty()) << "no web process under the window";
    for (const pid_t pid : doomed) {
      ::kill(pid, how);
    }

    // The same window, a new web process, the page loaded again on it and told why.
    ASSERT_TRUE(eventually(
        [&] {
          const auto now = web_processes(program->pid());
          return !now.empty() && std::ranges::none_of(now, [&](pid_t pid) {
            return std::ranges::find(doomed, pid) != doomed.end();
          });
        },
        60s))
        << program->log();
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
