// The updater in the real window: an installed copy of the program (copied into a temporary
// folder and marked as packaging marks it) finds a release on the download-site stand-in at
// start, installs it on request and restarts as the new version; a refused update leaves the
// copy running and untouched; a copy from the build folder never checks on its own.
#include "app/tests/desktop_session.hpp"
#include "app/tests/programs.hpp"
#include "app/tests/window_fixture.hpp"
#include "app/updates/install.hpp"
#include "app/updates/tests/release_kit.hpp"
#include "core/app_handlers.hpp"
#include "testing/harness/temp_dir.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace lanternix::app::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using namespace updates::testing;

class UpdateWindowTest : public WindowFixture {
protected:
  void SetUp() override {
    WindowFixture::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    site_ = start_site(home_.path());
    key_ = make_signing_key(home_.path(), "release");
    version_ = next_version(core::program_version());
    folder_ = home_.path() / "opt" / "lanternix";
    fs::create_directories(folder_);
    installed_ = folder_ / "lanternix-probe";
    fs::copy_file(probe_path, installed_);
    fs::permissions(installed_, fs::perms(0755));
  }

  // Publishes a release whose program prints its version and arguments, signed by `key`.
  void publish(const SigningKey& key) {
    const auto archive = make_archive(
        home_.path(), "next.tar.gz",
        {{"lanternix-probe", "#!/bin/sh\necho \"restarted lanternix " + version_ + " $*\"\n"},
         {"VERSION", version_}});
    const auto signature =
        sign_file(key, archive, "timestamp:1764581400\tfile:next.tar.gz\tversion:" + version_);
    site_.server->put("/p/next.tar.gz", {.body = file_text(archive)});
    site_.server->put(
        "/downloads/lanternix/latest.json",
        {.body = feed_json(version_, site_.server->url("/p/next.tar.gz"), base64(signature))});
  }

  std::unique_ptr<RunningProgram> start(const fs::path& program,
                                        std::vector<std::string> args = {}) {
    RunningProgram::Options options{home_.path(), home_.path() / "data", std::move(args), {}};
    options.environment = {
        "LANTERNIX_ALLOW_ENV=1",
        "LANTERNIX_UPDATE_FEED=" + site_.server->url("/downloads/lanternix/latest.json"),
        "LANTERNIX_UPDATE_CA=" + site_.ca_file.string(),
        "LANTERNIX_UPDATE_KEY=" + key_.setting,
    };
    auto started = RunningProgram::start(*session_, program.string(), options);
    EXPECT_TRUE(started) << started.error();
    if (!started) {
      return nullptr;
    }
    auto running = std::move(*started);
    EXPECT_TRUE(eventually(
        [&] {
          auto answer = running->ask(json::object{{"do", "loaded"}}, 5s);
          return answer && answer->at("loaded").as_bool();
        },
        60s))
        << running->log();
    return running;
  }

  static json::value update(RunningProgram& program, json::object params) {
    json::object request{{"method", "app.update"}, {"params", std::move(params)}};
    auto answer = program.ask(json::object{{"do", "rpc"}, {"request", std::move(request)}}, 120s);
    return answer ? *answer : json::value(nullptr);
  }

  // The "app.update" statuses the page received, in order.
  static std::vector<json::object> statuses(RunningProgram& program) {
    std::vector<json::object> found;
    auto events = program.ask(json::object{{"do", "events"}});
    if (events && events->is_array()) {
      for (const auto& event : events->as_array()) {
        if (event.at("name") == "core" && event.at("payload").at("name") == "app.update") {
          found.push_back(event.at("payload").at("payload").as_object());
        }
      }
    }
    return found;
  }

  Site site_;
  SigningKey key_;
  std::string version_;
  fs::path folder_;
  fs::path installed_;
};

TEST_F(UpdateWindowTest, InstalledCopyFindsInstallsAndRestartsAsTheNewVersion) {
  ASSERT_TRUE(updates::mark_package_format(installed_, "tar"));
  publish(key_);
  auto program = start(installed_, {"from-test"});
  ASSERT_TRUE(program);

  // The check at start finds the release without being asked.
  json::value status;
  ASSERT_TRUE(eventually(
      [&] {
        status = update(*program, {{"do", "status"}});
        return status.is_object() && status.as_object().contains("ok") &&
               status.at("ok").at("state") == "available";
      },
      60s))
      << status << program->log();
  EXPECT_EQ(site_.server->requests(), std::vector<std::string>{"/downloads/lanternix/latest.json"});
  const auto& shown = status.at("ok");
  EXPECT_EQ(shown.at("current"), json::value(core::program_version()));
  EXPECT_EQ(shown.at("installable"), true);
  EXPECT_EQ(shown.at("version"), json::value(version_));
  EXPECT_EQ(shown.at("notes"), "Faster result grids.");
  EXPECT_EQ(shown.at("date"), "2026-12-01T09:30:00Z");

  // The install ends this process's program and starts the installed one in its place.
  ASSERT_TRUE(program->send(json::object{
      {"do", "rpc"}, {"request", {{"method", "app.update"}, {"params", {{"do", "install"}}}}}}));
  auto restarted = program->wait_for_line("restarted ", 120s);
  ASSERT_TRUE(restarted) << program->log();
  EXPECT_EQ(*restarted, "restarted lanternix " + version_ + " from-test");
  auto exited = program->wait_exit(20s);
  ASSERT_TRUE(exited);
  EXPECT_TRUE(exited->success());
  EXPECT_EQ(file_text(folder_ / "VERSION"), version_);
  EXPECT_EQ(folder_files(folder_).size(), 2u);
}

TEST_F(UpdateWindowTest, RefusedUpdateLeavesTheCopyRunningAndUntouched) {
  ASSERT_TRUE(updates::mark_package_format(installed_, "tar"));
  const auto before = file_text(installed_);
  const auto stranger = make_signing_key(home_.path(), "stranger");
  publish(stranger);
  auto program = start(installed_);
  ASSERT_TRUE(program);

  const auto checked = update(*program, {{"do", "check"}});
  ASSERT_TRUE(checked.as_object().contains("ok")) << checked;
  EXPECT_EQ(checked.at("ok").at("state"), "available");
  const auto refused = update(*program, {{"do", "install"}});
  ASSERT_TRUE(refused.as_object().contains("error")) << refused;
  const auto record = json::parse(refused.at("error").as_string());
  EXPECT_EQ(record.at("code"), "update");
  const std::string message =
      "The update was refused: it isn't signed with Lanternix's key. Nothing was installed.";
  std::vector<json::object> seen;
  EXPECT_TRUE(eventually(
      [&] {
        seen = statuses(*program);
        return !seen.empty() && seen.back().at("state") == "failed";
      },
      20s));
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.back().at("progress").is_null());
  // The page's language decides the message's; the core reads it from the store at boot.
  EXPECT_TRUE(seen.back().at("error") == json::value(message) ||
              seen.back().at("error") == "更新被拒绝了：它没有 Lanternix 的签名。什么都没有安装。")
      << seen.back();
  EXPECT_EQ(file_text(installed_), before);
  EXPECT_EQ(folder_files(folder_).size(), 1u);
  quit(*program);
}

TEST_F(UpdateWindowTest, BuildFolderCopyOnlyChecksWhenAsked) {
  publish(key_);
  auto program = start(probe_path);
  ASSERT_TRUE(program);
  const auto status = update(*program, {{"do", "status"}});
  ASSERT_TRUE(status.as_object().contains("ok")) << status;
  EXPECT_EQ(status.at("ok").at("installable"), false);
  EXPECT_TRUE(status.at("ok").at("why").is_string());
  // Past the time of the check at start, the site has heard nothing; "Check now" still asks.
  std::this_thread::sleep_for(8s);
  EXPECT_TRUE(site_.server->requests().empty());
  const auto checked = update(*program, {{"do", "check"}});
  ASSERT_TRUE(checked.as_object().contains("ok")) << checked;
  EXPECT_EQ(checked.at("ok").at("state"), "available");
  EXPECT_EQ(site_.server->requests().size(), 1u);
  const auto now = update(*program, {{"do", "status"}});
  const auto refused = update(*program, {{"do", "install"}});
  ASSERT_TRUE(refused.as_object().contains("error")) << refused;
  EXPECT_EQ(json::parse(refused.at("error").as_string()).at("message"), now.at("ok").at("why"));
  quit(*program);
}

} // namespace
} // namespace lanternix::app::testing
