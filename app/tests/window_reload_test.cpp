// The real window when its page's web process keeps ending: what the program opened stays out of
// the new web process, reloads with statements running leave the program running, and a view
// that ends at every load gives way to the window's own page while the core goes on serving.
#include "app/tests/page_window_fixture.hpp"
#include "app/tests/programs.hpp"
#include "app/view_ends.hpp"
#include "base/app_id.hpp"
#include "base/files.hpp"
#include "testing/harness/loopback.hpp"
#include "testing/harness/port_lease.hpp"
#include "testing/harness/postgres_server.hpp"
#include "testing/harness/processes.hpp"
#include "testing/harness/server.hpp"
#include "testing/harness/tools.hpp"

#include <boost/json/parse.hpp>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>

namespace lanternix::app::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class WindowReloadTest : public PageWindowFixture {
protected:
  // The processes WebKit started for the window: web processes and the network process.
  static std::vector<pid_t> webkit_children(pid_t parent) {
    return lanternix::testing::children_named(parent, "WebKit");
  }

  // Kills the window's web processes and waits for the page to be back on a new one.
  static void kill_view_and_wait_for_reload(RunningProgram& program, int how) {
    kill_web_processes(program, how);
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
    ASSERT_TRUE(eventually(
        [&] {
          return notices(program) == json::array{{{"kind", "viewReloaded"}}};
        },
        60s))
        << program.log();
  }

  // How many statements other than psql's own the server is running now; -1 when psql failed.
  static int running_statements(const lanternix::testing::PostgresServer& server) {
    auto run = lanternix::testing::run_tool_ok(
        {.program = "psql",
         .args = {"-X", "-A", "-t", "-d", server.conninfo(), "-c",
                  "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
                  "backend_type = 'client backend' AND pid <> pg_backend_pid()"}});
    EXPECT_TRUE(run) << (run ? "" : run.error());
    return run ? std::stoi(run->out) : -1;
  }

  std::filesystem::path runtime_file() const {
    return home_.path() / ".solvance" / "lanternix" / "runtime.json";
  }
  // The port the runtime file names; 0 when there is no readable file.
  std::int64_t runtime_port() const {
    auto text = base::read_file(runtime_file());
    boost::system::error_code error;
    auto parsed = text ? json::parse(*text, error) : json::value(nullptr);
    const auto* object = error ? nullptr : parsed.if_object();
    const auto* port = object ? object->if_contains("port") : nullptr;
    return port && port->is_int64() ? port->as_int64() : 0;
  }

  // `lanx ls` as the person runs it in a terminal; its exit code, -1 when it did not end within
  // the hang guard.
  int lanx_ls() const {
    base::Command command{lanx_path, {"ls"}, {}};
    command.environment = {"PATH=/usr/bin:/bin", "HOME=" + home_.path().string(),
                           "XDG_DATA_HOME=" + (home_.path() / "data").string(),
                           "XDG_CONFIG_HOME=" + (home_.path() / "config").string()};
    command.err = base::Stdio::pipe;
    auto ran = base::run_capture(command, std::chrono::steady_clock::now() + 30s);
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().message);
    EXPECT_TRUE(!ran || ran->status.code == 0) << ran->err;
    return ran ? ran->status.code : -1;
  }
};

// Nothing of the program (a socket, a pipe, a file of its folders) reaches the processes WebKit
// starts after a reload; the MCP server switched off then on again takes its own port back, and
// the runtime file names the server that runs, also after the port moved.
TEST_F(WindowReloadTest, TheNewWebProcessHoldsNothingOfTheProgramAndMcpComesBackOnItsPort) {
  auto program = start_loaded(probe_path, user());
  ASSERT_TRUE(program);
  ASSERT_TRUE(ok(*program, "cli.setup", nullptr).is_object());
  const std::int64_t port = runtime_port();
  ASSERT_NE(port, 0) << "no runtime file with a running MCP server";
  ASSERT_EQ(lanx_ls(), 0);

  kill_view_and_wait_for_reload(*program, SIGKILL);
  // The program's own descriptors: its listening sockets, connections, pipes, store and lock.
  std::set<std::string> own;
  for (const auto& [fd, target] : lanternix::testing::open_descriptors(program->pid())) {
    own.insert(target);
  }
  const auto children = webkit_children(program->pid());
  ASSERT_FALSE(children.empty());
  for (const pid_t child : children) {
    for (const auto& [fd, target] : lanternix::testing::open_descriptors(child)) {
      // WebKit's own files (its storage in the data folder, fonts) are opened by the child itself.
      const bool inherited =
          own.contains(target) && (target.starts_with("socket:") || target.starts_with("pipe:") ||
                                   target.starts_with(home_.path().string()));
      EXPECT_FALSE(inherited) << "process " << child << " holds fd " << fd << " -> " << target;
    }
  }

  // Off: nothing listens on the port any more, so lanx is told at once that nothing answers.
  ASSERT_TRUE(ok(*program, "mcp.configure", json::object{{"enabled", false}}).is_object());
  EXPECT_FALSE(lanternix::testing::port_accepts(static_cast<std::uint16_t>(port)));
  EXPECT_FALSE(std::filesystem::exists(runtime_file()));
  // On again on the same port, which nothing else holds.
  const json::value on = ok(*program, "mcp.configure", json::object{{"enabled", true}});
  ASSERT_TRUE(on.is_object());
  EXPECT_EQ(on.at("running"), true) << on;
  EXPECT_EQ(on.at("error"), nullptr) << on;
  EXPECT_EQ(runtime_port(), port);
  EXPECT_EQ(lanx_ls(), 0);

  // Moved to another port: the runtime file follows the server there.
  auto other = lanternix::testing::PortLease::take();
  ASSERT_TRUE(other) << other.error();
  const json::value moved =
      ok(*program, "mcp.configure", json::object{{"port", other->port()}, {"enabled", true}});
  ASSERT_TRUE(moved.is_object());
  EXPECT_EQ(moved.at("running"), true) << moved;
  EXPECT_EQ(runtime_port(), other->port());
  EXPECT_TRUE(lanternix::testing::port_accepts(other->port()));
  EXPECT_FALSE(lanternix::testing::port_accepts(static_cast<std::uint16_t>(port)));
  quit(*program);
}

// Each reload comes while a statement runs and its request waits in the shell; each answer then
// goes to a page that is gone. The program lives on past the moment WebKit lets its idle script
// context go, and the page it shows still runs statements.
TEST_F(WindowReloadTest, ReloadsWithStatementsRunningLeaveTheProgramRunning) {
  if (auto missing = lanternix::testing::PostgresServer::unavailable()) {
    LANTERNIX_SKIP_OR_FAIL(*missing);
  }
  lanternix::testing::PostgresServer server;
  if (auto started = server.start(); !started) {
    LANTERNIX_SKIP_OR_FAIL(started.error());
  }
  auto program = start_loaded(probe_path, user());
  ASSERT_TRUE(program);
  const json::value conn_id = save_postgres(*program, server).conn_id;
  ASSERT_TRUE(conn_id.is_string());

  // Each statement outlasts the reloads after it, and all are answered well after the last one,
  // when the page has long been idle.
  struct Reload {
    int how;
    std::string_view tab;
    std::string_view statement;
  };
  int running = 0;
  for (const auto& [how, tab, statement] :
       {Reload{SIGKILL, "t1", "SELECT pg_sleep(30)"}, Reload{SIGABRT, "t2", "SELECT pg_sleep(25)"},
        Reload{SIGKILL, "t3", "SELECT pg_sleep(20)"}}) {
    SCOPED_TRACE(sigabbrev_np(how));
    const json::object params{{"connId", conn_id}, {"stmt", statement}, {"tabId", tab}};
    ASSERT_TRUE(program->send(
        json::object{{"do", "rpc"}, {"request", {{"method", "run"}, {"params", params}}}}));
    ++running;
    ASSERT_TRUE(eventually([&] { return running_statements(server) == running; }, 30s))
        << program->log();
    kill_view_and_wait_for_reload(*program, how);
  }
  // Every statement ended and was answered to a page that had gone.
  ASSERT_TRUE(eventually([&] { return running_statements(server) == 0; }, 60s));
  // WebKit lets go of its script context after ten idle seconds; the reported fault ended the
  // program about then. No condition tells that moment, so the program is watched past it.
  const auto status = program->wait_exit(25s);
  ASSERT_FALSE(status) << "exit code " << status->code << " signal " << status->signal << "\n"
                       << program->whole_log();
  const json::value ran = ok(*program, "run", {{"connId", conn_id}, {"stmt", "SELECT 1 AS one"}});
  ASSERT_TRUE(ran.is_object()) << ran;
  EXPECT_EQ(ran.at("results").at(0).at("rows").at(0).at(0), 1) << ran;
  quit(*program);
}

struct StoppedWords {
  std::string_view lang;
  std::string_view title;
  std::string_view count; // how many ends in a row, and why the last
  std::string_view log;   // the words before the log's path
};

class ViewStoppedTest : public WindowReloadTest,
                        public ::testing::WithParamInterface<StoppedWords> {};

// A view that ends again soon after each load is loaded again a few times, then the window shows
// its own page, in the person's language, with the reason and the log's path; the core answers
// lanx throughout.
TEST_P(ViewStoppedTest, AViewThatEndsAtEveryLoadGivesWayToTheWindowsOwnPage) {
  const StoppedWords& words = GetParam();
  auto program = start_loaded(probe_path, user());
  ASSERT_TRUE(program);
  ASSERT_TRUE(ok(*program, "cli.setup", nullptr).is_object());
  // As Settings chooses the language: the setting, which each page load applies, and the core's.
  ASSERT_TRUE(
      ok(*program, "prefs.set", json::object{{"patch", {{"lang", words.lang}}}}).is_object());
  ASSERT_TRUE(ok(*program, "app.locale", json::object{{"lang", words.lang}}).is_object());

  // Each web process is killed a moment after its page has started, as often as the window
  // loads the page again. (One killed before WebKit's launcher has heard from it ends the whole
  // program inside WebKit; the test stays clear of that instant.)
  for (int reload = 0; reload < ViewEnds::reloads_in_a_row; ++reload) {
    SCOPED_TRACE(reload);
    kill_view_and_wait_for_reload(*program, SIGKILL);
    EXPECT_EQ(lanx_ls(), 0);
  }
  const auto last = web_processes(program->pid());
  ASSERT_FALSE(last.empty());
  for (const pid_t pid : last) {
    ::kill(pid, SIGKILL);
  }
  json::value stopped;
  ASSERT_TRUE(eventually(
      [&] {
        stopped = program->ask(json::object{{"do", "stopped"}}).value_or(nullptr);
        return stopped.is_object() && stopped.at("shown") == true;
      },
      60s))
      << program->log();
  // No web process is started again.
  EXPECT_TRUE(eventually([&] { return web_processes(program->pid()).empty(); }, 30s));

  const auto log = home_.path() / "data" / base::app_identifier / "web-view.log";
  const auto& texts = stopped.at("texts");
  ASSERT_EQ(texts.as_array().size(), 2u) << texts;
  EXPECT_EQ(texts.at(0), json::value(words.title));
  const std::string body(texts.at(1).as_string());
  EXPECT_NE(body.find(words.count), std::string::npos) << body;
  EXPECT_NE(body.find(std::string(words.log) + log.string()), std::string::npos) << body;
  const std::string written = base::read_file(log).value_or("");
  EXPECT_EQ(std::ranges::count(written, '\n'), 4) << written;
  EXPECT_NE(written.find("the page's web process ended (it crashed)"), std::string::npos)
      << written;
  EXPECT_TRUE(base::check_private_file(log)) << "the log is readable by others";
  EXPECT_EQ(lanx_ls(), 0);
  EXPECT_TRUE(web_processes(program->pid()).empty());
  EXPECT_EQ(program->ask(json::object{{"do", "size"}}).value_or(nullptr).at("visible"), true);
  quit(*program);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, ViewStoppedTest,
    ::testing::Values(
        StoppedWords{"zh", "窗口的页面停止了",
                     "页面的网页进程在载入后不久连续结束了 4 次（最后一次：它崩溃了）",
                     "这些结束记录在 "},
        StoppedWords{"en", "The window's page stopped",
                     "The page's web process ended 4 times in a row soon after "
                     "loading (the last time it crashed)",
                     "The ends are logged in "}),
    [](const ::testing::TestParamInfo<StoppedWords>& words) {
      return std::string(words.param.lang);
    });

} // namespace
} // namespace lanternix::app::testing
