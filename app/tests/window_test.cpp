// The real window under a private Xvfb display and session bus: size and minimum size, closing to
// the tray, the tray's quit, requests from the page, the boot slot's failure and recovery, the
// single instance with deep links, the refused navigation, a screenshot of the drawn page, and
// the save dialog opening in the home folder.
#include "app/tests/desktop_session.hpp"
#include "app/tests/programs.hpp"
#include "app/tests/window_fixture.hpp"
#include "app/tray.hpp"
#include "base/app_id.hpp"
#include "base/process.hpp"
#include "core/language.hpp"
#include "testing/core_settings/own_mcp_port.hpp"
#include "testing/harness/temp_dir.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>

namespace lanternix::app::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class WindowTest : public WindowFixture {
protected:
  std::unique_ptr<RunningProgram> start_probe(const RunningProgram::Options& options) {
    return start_loaded(probe_path, options);
  }

  // The "core" events the page received with this name, in order.
  static std::vector<json::value> page_events(RunningProgram& program, std::string_view name) {
    std::vector<json::value> found;
    auto events = program.ask(json::object{{"do", "events"}});
    if (events && events->is_array()) {
      for (const auto& event : events->as_array()) {
        if (event.at("name") == "core" && event.at("payload").at("name") == json::value(name)) {
          found.push_back(event.at("payload").at("payload"));
        }
      }
    }
    return found;
  }

  // Waits until the tray shows these labels; the MCP line stays display only.
  static bool tray_shows(RunningProgram& program, const json::object& labels) {
    return eventually(
        [&] {
          auto tray = program.ask(json::object{{"do", "tray"}});
          if (!tray || !tray->is_object() || tray->at("mcpEnabled") != false) {
            return false;
          }
          for (const auto& [key, label] : labels) {
            if (tray->at(key) != label) {
              return false;
            }
          }
          return true;
        },
        10s);
  }

  // The page's call failed with an error record: its "code".
  static std::string error_code(const json::value& answer) {
    const auto* error = answer.is_object() ? answer.as_object().if_contains("error") : nullptr;
    if (error == nullptr || !error->is_string()) {
      return "";
    }
    boost::system::error_code parse_error;
    auto record = json::parse(error->as_string(), parse_error);
    return parse_error || !record.is_object() ? "" : std::string(record.at("code").as_string());
  }

  // Takes a screenshot of the whole display into `shot`; answers how many colours it holds.
  static int screen_colours(const std::filesystem::path& shot) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    auto grabbed =
        base::run_capture({"import",
                           {"-display", session_->display(), "-window", "root", shot.string()},
                           base::inherited_environment()},
                          limit);
    if (!grabbed || !grabbed->status.success()) {
      return 0;
    }
    auto counted = base::run_capture(
        {"identify", {"-format", "%k", shot.string()}, base::inherited_environment()}, limit);
    return counted && counted->status.success() ? std::atoi(counted->out.c_str()) : 0;
  }
};

TEST_F(WindowTest, WindowSizeCloseToTrayRequestsAndQuit) {
  auto program = start_probe(user());
  ASSERT_TRUE(program);

  EXPECT_EQ(program->ask(json::object{{"do", "size"}}).value_or(nullptr),
            (json::value{{"width", 1340}, {"height", 880}, {"visible", true}}));
  ASSERT_TRUE(program->ask(json::object{{"do", "resize"}, {"width", 800}, {"height", 500}}));
  const json::value smallest{{"width", 1024}, {"height", 700}, {"visible", true}};
  json::value size;
  EXPECT_TRUE(eventually(
      [&] {
        return (size = program->ask(json::object{{"do", "size"}}).value_or(nullptr)) == smallest;
      },
      10s))
      << size;

  auto state = rpc(*program, "app.state");
  ASSERT_TRUE(state.is_object() && state.as_object().contains("ok")) << state;
  EXPECT_EQ(state.at("ok").at("platform"), "linux");
  EXPECT_EQ(error_code(rpc(*program, "no.suchMethod")), "not_found");

  // The store starts in Chinese; the page tells the core its own language (the browser's,
  // English here) once loaded. Each change relabels the tray and rewrites the MCP line from the
  // status the core sends with it.
  ASSERT_TRUE(eventually([&] { return !page_events(*program, "locale").empty(); }, 20s));
  EXPECT_TRUE(tray_shows(
      *program,
      {{"open", "Open Lanternix"}, {"check", "Check for Updates…"}, {"quit", "Quit Lanternix"}}));
  const auto mcp_before = page_events(*program, "mcp").size();
  const auto told = rpc(*program, "app.locale", json::object{{"lang", "zh"}});
  ASSERT_TRUE(told.is_object() && told.as_object().contains("ok")) << told;
  std::vector<json::value> mcp;
  ASSERT_TRUE(
      eventually([&] { return (mcp = page_events(*program, "mcp")).size() > mcp_before; }, 10s));
  const bool was_english = core::language_is_english();
  core::set_language_english(false);
  const auto mcp_line = mcp_status_line(mcp.back());
  core::set_language_english(was_english);
  EXPECT_TRUE(tray_shows(*program, {{"open", "打开 Lanternix"},
                                    {"check", "检查更新…"},
                                    {"quit", "退出 Lanternix"},
                                    {"mcp", mcp_line}}));

  // Leaving the app's origin is refused before any request goes out.
  ASSERT_TRUE(program->ask(json::object{{"do", "navigate"}, {"url", "https://example.com/"}}));
  EXPECT_TRUE(eventually(
      [&] {
        return program->log().find("navigation refused: https://example.com/") != std::string::npos;
      },
      10s))
      << program->log();
  auto uri = program->ask(json::object{{"do", "uri"}});
  ASSERT_TRUE(uri);
  EXPECT_TRUE(uri->at("uri").as_string().starts_with("lanternix-page://app/")) << *uri;

  // Dictation records in the page: the microphone is granted, a camera is refused.
  const auto capture = [&](const char* device) {
    return program->ask(json::object{{"do", "capture"}, {"media", json::object{{device, true}}}});
  };
  EXPECT_EQ(capture("audio"), json::value("granted"));
  EXPECT_EQ(capture("video"), json::value("NotAllowedError"));

  // The page is drawn: the screen holds many colours, not one blank or black field. The web
  // view paints on its own process's time, which a loaded machine can put off for tens of seconds
  // after the page already answers, so the screen is looked at until it shows the page.
  const auto shot = home_.path() / "window.png";
  int colours = 0;
  EXPECT_TRUE(eventually([&] { return (colours = screen_colours(shot)) > 20; }, 60s))
      << "colours on screen: " << colours;
  if (const char* keep = std::getenv("LANTERNIX_KEEP_SCREENSHOT")) {
    std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);
  }

  auto closed = program->ask(json::object{{"do", "close"}});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("visible"), false);
  auto reopened = program->ask(json::object{{"do", "open"}});
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->at("visible"), true);

  quit(*program);
}

// The next start opens the window at the size it was left at, but never larger than the monitor
// (the display here is 1600×1000, with no panels taking a part of it). The first start is left
// with Ctrl+Q.
TEST_F(WindowTest, WindowKeepsItsSizeAcrossRestartsWithinItsMonitor) {
  struct Case {
    int width;
    int height;
    json::value next_start;
  };
  const std::vector<Case> cases = {
      {1100, 760, {{"width", 1100}, {"height", 760}, {"visible", true}}},
      {2400, 1500, {{"width", 1600}, {"height", 1000}, {"visible", true}}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.width);
    auto program = start_probe(user());
    ASSERT_TRUE(program);
    ASSERT_TRUE(program->ask(
        json::object{{"do", "resize"}, {"width", each.width}, {"height", each.height}}));
    json::value size;
    EXPECT_TRUE(eventually(
        [&] {
          size = program->ask(json::object{{"do", "size"}}).value_or(nullptr);
          // The window has taken the new size (one beyond the display may stop at its edge). The
          // start's own size, the last case's, must not pass for it.
          if (!size.is_object()) {
            return false;
          }
          const int width = size.at("width").to_number<int>();
          return width == each.width || (each.width > 1600 && width >= 1600);
        },
        10s))
        << size;
    ASSERT_TRUE(program->ask(json::object{{"do", "ctrl-q"}}));
    auto status = program->wait_exit(20s);
    ASSERT_TRUE(status) << "Ctrl+Q did not quit";
    EXPECT_TRUE(status->success());
    auto again = start_probe(user());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ask(json::object{{"do", "size"}}).value_or(nullptr), each.next_start);
    quit(*again);
  }
}

TEST_F(WindowTest, SaveDialogOpensInTheHomeFolderWithTheProposedName) {
  auto program = start_probe(user());
  ASSERT_TRUE(program);
  // The dialog waits for the person, so the request is sent without waiting for its answer.
  json::object request{{"method", "app.saveDialog"},
                       {"params", json::object{{"defaultName", "orders.csv"}}}};
  ASSERT_TRUE(program->send(json::object{{"do", "rpc"}, {"request", std::move(request)}}));
  // The folder shows once the dialog has loaded it.
  json::value dialog;
  EXPECT_TRUE(eventually(
      [&] {
        dialog = program->ask(json::object{{"do", "file-dialog"}}).value_or(nullptr);
        return dialog.is_object() && dialog.at("open") == true && dialog.at("folder") != "";
      },
      20s))
      << dialog;
  EXPECT_EQ(dialog.at("folder"), json::value(home_.path().string()));
  EXPECT_EQ(dialog.at("name"), "orders.csv");
  auto closed = program->ask(json::object{{"do", "file-dialog"}, {"cancel", true}});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("open"), true);
  quit(*program);
}

TEST_F(WindowTest, FailedBootAnswersBootAndTheNextRequestBootsAgain) {
  // The data folder sits under a plain file, so it cannot be created.
  const auto blocker = home_.path() / "blocked";
  std::ofstream(blocker) << "not a folder";
  auto options = user();
  options.data_home = blocker / "data";
  options.own_mcp_port = false;
  auto program = start_probe(options);
  ASSERT_TRUE(program);

  EXPECT_EQ(error_code(rpc(*program, "app.state")), "boot");
  EXPECT_TRUE(eventually(
      [&] { return program->log().find("core failed to start: ") != std::string::npos; }, 10s))
      << program->log();

  // The folder that takes the file's place comes with its settings (the program must never boot
  // on the default MCP port): made aside, then swapped in at once, so no retry finds the path
  // empty in between.
  const auto seeded = home_.path() / "seeded";
  auto lease =
      lanternix::testing::store_own_mcp_port(seeded / "data" / std::string(base::app_identifier));
  ASSERT_TRUE(lease) << lease.error();
  ASSERT_EQ(::renameat2(AT_FDCWD, seeded.c_str(), AT_FDCWD, blocker.c_str(), RENAME_EXCHANGE), 0)
      << std::strerror(errno);
  std::filesystem::remove(seeded);
  // The page's own requests restart failed boots too, so one of the next few requests (not
  // necessarily the very next) is the one that finds the fault gone.
  json::value state;
  EXPECT_TRUE(eventually(
      [&] {
        state = rpc(*program, "app.state");
        return state.is_object() && state.as_object().contains("ok");
      },
      20s))
      << state;
  EXPECT_TRUE(std::filesystem::exists(blocker / "data" / "dev.lanternix.app" / "lanternix.sqlite"));

  quit(*program);
}

// A second start on the same data folder ends and brings the first window forward with its link,
// on the same session bus and on another one (as from a terminal of another session), where the
// desktop's single-instance name cannot see the first.
TEST_F(WindowTest, SecondStartOnTheSameDataFolderHandsItsLinkToTheFirstWindow) {
  struct Case {
    const char* bus;
    const char* link;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {nullptr, "lanternix://approval/ab-12_Z", nullptr},
      {nullptr, "lanternix://settings", "link ignored: settings"},
      {"unix:path=/nonexistent/bus", "lanternix://approval/cd-34", nullptr},
  };
  auto program = start_probe(user());
  ASSERT_TRUE(program);
  std::vector<json::value> expected;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.link);
    ASSERT_TRUE(program->ask(json::object{{"do", "close"}}));
    auto options = user({each.link});
    if (each.bus != nullptr) {
      options.environment.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + each.bus);
    }
    auto again = RunningProgram::start(*session_, program_path, options);
    ASSERT_TRUE(again) << again.error();
    auto status = (*again)->wait_exit(30s);
    ASSERT_TRUE(status) << (*again)->log();
    EXPECT_TRUE(status->success()) << (*again)->log();
    if (each.logged == nullptr) {
      expected.push_back(json::value{{"url", each.link}});
    }
    std::vector<json::value> links;
    EXPECT_TRUE(
        eventually([&] { return (links = page_events(*program, "link")) == expected; }, 10s))
        << json::array(links.begin(), links.end());
    if (each.logged != nullptr) {
      EXPECT_TRUE(
          eventually([&] { return program->log().find(each.logged) != std::string::npos; }, 10s))
          << program->log();
    }
    json::value shown;
    EXPECT_TRUE(eventually(
        [&] {
          shown = program->ask(json::object{{"do", "size"}}).value_or(nullptr);
          return shown.is_object() && shown.at("visible") == true;
        },
        10s))
        << shown;
  }

  quit(*program);
}

// lanx beside a Lanternix that runs on its data folder with the MCP server off opens no second
// one and says where to turn the server on. Once that Lanternix has quit, lanx opens one and goes
// on as soon as its MCP server answers. What lanx opens here only leaves a mark; the test then
// starts the real program itself, on the port lanx was set up for.
TEST_F(WindowTest, LanxOpensLanternixOnlyWhenNoneRunsOnItsDataFolder) {
  auto program = start_probe(user());
  ASSERT_TRUE(program);
  // lanx's profile for this computer's workspace, as the MCP pane's "Set up" writes it.
  const json::value setup = rpc(*program, "cli.setup");
  ASSERT_TRUE(setup.is_object() && setup.as_object().contains("ok")) << setup;
  const json::value off = rpc(*program, "mcp.configure", json::object{{"enabled", false}});
  ASSERT_TRUE(off.is_object() && off.as_object().contains("ok")) << off;

  const auto mark = home_.path() / "opened";
  const auto stand_in = home_.path() / "lanternix-stand-in";
  std::ofstream(stand_in) << "#!/bin/sh\ntouch '" << mark.string() << "'\n";
  std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
  const auto lanx_ls = [&] {
    base::Command command{lanx_path, {"ls"}, {}};
    command.environment = {"PATH=/usr/bin:/bin",
                           "HOME=" + home_.path().string(),
                           "XDG_DATA_HOME=" + (home_.path() / "data").string(),
                           "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
                           "LANTERNIX_ALLOW_ENV=1",
                           "LANTERNIX_PROGRAM=" + stand_in.string()};
    command.err = base::Stdio::pipe;
    return base::run_capture(command, std::chrono::steady_clock::now() + 90s);
  };

  const auto refused = lanx_ls();
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status.code, 1) << refused->err;
  EXPECT_TRUE(refused->err.starts_with("lanx: Lanternix is running, but nothing answers at "
                                       "http://127.0.0.1:"))
      << refused->err;
  EXPECT_NE(refused->err.find("Settings → This computer → MCP & CLI shows the server and its port "
                              "(\"Enable MCP\" turns it on)"),
            std::string::npos)
      << refused->err;
  EXPECT_FALSE(std::filesystem::exists(mark)) << "lanx opened a second Lanternix";

  // The server is on again for the next start; the first program keeps the port's lease.
  const json::value on = rpc(*program, "mcp.configure", json::object{{"enabled", true}});
  ASSERT_TRUE(on.is_object() && on.as_object().contains("ok")) << on;
  quit(*program);
  auto listed = std::async(std::launch::async, lanx_ls);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(mark); }, 60s))
      << "lanx did not open Lanternix once none ran";
  auto options = user();
  options.own_mcp_port = false;
  auto again = start_probe(options);
  ASSERT_TRUE(again);
  const auto ran = listed.get();
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->status.code, 0) << ran->err;
  EXPECT_EQ(ran->err, "lanx: Lanternix isn't running: opening it…\n");
  quit(*again);
}

} // namespace
} // namespace lanternix::app::testing
