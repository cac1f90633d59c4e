// The updater in the real window, on copies installed from the packages the packaging command
// makes: an unpacked folder archive finds a release (itself made by that command) on the
// download-site stand-in at start, installs it on request and restarts as the new version, which
// finds the speech companions its folder brought; a damaged or foreign-signed archive leaves the
// folder untouched and the copy running; a copy from the Debian package shows why it leaves
// updates to the package manager, and finds the speech companions the package lays beside it; a
// copy from the build folder never checks on its own. The packages ship the test driver as their
// program.
#include "app/tests/desktop_session.hpp"
#include "app/tests/packages.hpp"
#include "app/tests/programs.hpp"
#include "app/tests/window_fixture.hpp"
#include "app/updates/install.hpp"
#include "app/updates/tests/release_kit.hpp"
#include "core/app_handlers.hpp"
#include "core/language.hpp"
#include "testing/harness/temp_dir.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <functional>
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
    current_ = std::string(core::program_version());
    version_ = next_version(current_);
  }

  // The folder archive of this release, unpacked into opt/ as a person would.
  void install_folder_archive() {
    const auto archive = make_package(home_.path() / "packages", "tar", probe_path, current_);
    ASSERT_FALSE(archive.empty());
    folder_ = unpack_archive(archive, home_.path() / "opt", current_);
    installed_ = folder_ / "bin" / "lanternix";
    ASSERT_TRUE(fs::is_regular_file(installed_));
  }

  // The next release's folder archive, as the packaging command makes it.
  fs::path next_release() {
    return make_package(home_.path() / "next", "tar", next_probe_path, version_);
  }

  std::string signed_by(const SigningKey& key, const fs::path& archive) {
    return sign_file(key, archive,
                     "timestamp:1764581400\tfile:" + archive.filename().string() +
                         "\tversion:" + version_);
  }

  // Publishes these bytes as the next release, with this signature.
  void publish(const std::string& signature, std::string bytes) {
    site_.server->put("/p/next.tar.gz", {.body = std::move(bytes)});
    site_.server->put(
        "/downloads/lanternix/latest.json",
        {.body = feed_json(version_, site_.server->url("/p/next.tar.gz"), base64(signature))});
  }

  std::unique_ptr<RunningProgram> start(const fs::path& program,
                                        std::vector<std::string> args = {}) {
    auto options = user(std::move(args));
    options.environment = {
        "LANTERNIX_ALLOW_ENV=1",
        "LANTERNIX_UPDATE_FEED=" + site_.server->url("/downloads/lanternix/latest.json"),
        "LANTERNIX_UPDATE_CA=" + site_.ca_file.string(),
        "LANTERNIX_UPDATE_KEY=" + key_.setting,
    };
    return start_loaded(program.string(), options);
  }

  static json::value update(RunningProgram& program, json::object params,
                            std::chrono::milliseconds limit = 120s) {
    json::object request{{"method", "app.update"}, {"params", std::move(params)}};
    auto answer = program.ask(json::object{{"do", "rpc"}, {"request", std::move(request)}}, limit);
    return answer ? *answer : json::value(nullptr);
  }

  // The status the program shows once it matches `done`, within the limit; null when it never did.
  static json::value status_when(RunningProgram& program,
                                 const std::function<bool(const json::value&)>& done,
                                 std::chrono::milliseconds limit) {
    json::value shown;
    const bool seen = eventually(
        [&] {
          const auto status = update(program, {{"do", "status"}}, 5s);
          if (!status.is_object() || !status.as_object().contains("ok")) {
            return false;
          }
          shown = status.at("ok");
          return done(shown);
        },
        limit);
    return seen ? shown : json::value(nullptr);
  }

  // The names in the folder that holds the installed one.
  std::vector<std::string> beside_folder() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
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

  // A message in whichever language the program speaks (the page tells the core its own).
  template <typename Text> static std::vector<json::value> in_both_languages(Text text) {
    const bool was_english = core::language_is_english();
    std::vector<json::value> both;
    for (const bool english : {true, false}) {
      core::set_language_english(english);
      both.emplace_back(text());
    }
    core::set_language_english(was_english);
    return both;
  }

  static bool one_of(const json::value& value, const std::vector<json::value>& allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
  }

  Site site_;
  SigningKey key_;
  std::string current_;
  std::string version_;
  fs::path folder_;
  fs::path installed_;
};

TEST_F(UpdateWindowTest, InstalledFolderFindsInstallsAndRestartsAsTheNewVersion) {
  install_folder_archive();
  ASSERT_FALSE(HasFatalFailure());
  const auto next = next_release();
  ASSERT_FALSE(next.empty());
  publish(signed_by(key_, next), file_text(next));
  auto program = start(installed_, {"from-test"});
  ASSERT_TRUE(program);

  // The check at start finds the release without being asked.
  const auto shown = status_when(
      *program, [](const json::value& status) { return status.at("state") == "available"; }, 60s);
  ASSERT_TRUE(shown.is_object()) << program->log();
  EXPECT_EQ(site_.server->requests(), std::vector<std::string>{"/downloads/lanternix/latest.json"});
  EXPECT_EQ(shown.at("current"), json::value(current_));
  EXPECT_EQ(shown.at("installable"), true);
  EXPECT_TRUE(shown.at("why").is_null());
  EXPECT_EQ(shown.at("version"), json::value(version_));
  EXPECT_EQ(shown.at("notes"), "Faster result grids.");

  // The install swaps the folder and executes the new release's program in this process, from
  // the installed path.
  ASSERT_TRUE(program->send(json::object{
      {"do", "rpc"}, {"request", {{"method", "app.update"}, {"params", {{"do", "install"}}}}}}));
  const auto restarted = status_when(
      *program,
      [this](const json::value& status) { return status.at("current") == json::value(version_); },
      180s);
  ASSERT_TRUE(restarted.is_object()) << program->log();
  EXPECT_EQ(restarted.at("installable"), true);
  EXPECT_EQ(folder_files(folder_),
            folder_files(unpack_archive(next, home_.path() / "expected", version_)));
  EXPECT_EQ(beside_folder(), std::vector<std::string>{folder_.filename().string()});
  // The new release finds the speech library and licence texts its folder brought.
  expect_speech_companions_found(*program, folder_);
  quit(*program);
}

TEST_F(UpdateWindowTest, DamagedOrForeignArchiveLeavesTheFolderAsItWas) {
  install_folder_archive();
  ASSERT_FALSE(HasFatalFailure());
  const auto installed = folder_files(folder_);
  const auto next = next_release();
  ASSERT_FALSE(next.empty());
  const std::string bytes = file_text(next);
  std::string damaged = bytes;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x20);
  const auto stranger = make_signing_key(home_.path(), "stranger");
  struct Case {
    const char* name;
    std::string signature;
    std::string body;
  };
  const std::vector<Case> cases{
      {"signed with another key", signed_by(stranger, next), bytes},
      {"damaged on the way", signed_by(key_, next), damaged},
  };
  const auto refused = in_both_languages([] {
    return core::pick_text("更新被拒绝了：它没有 Lanternix 的签名。什么都没有安装。",
                           "The update was refused: it isn't signed with Lanternix's key. "
                           "Nothing was installed.");
  });

  publish(cases.front().signature, cases.front().body);
  auto program = start(installed_);
  ASSERT_TRUE(program);
  for (const auto& [name, signature, body] : cases) {
    publish(signature, body);
    const auto checked = update(*program, {{"do", "check"}});
    ASSERT_TRUE(checked.as_object().contains("ok")) << name << ": " << checked;
    EXPECT_EQ(checked.at("ok").at("state"), "available") << name;
    const auto answer = update(*program, {{"do", "install"}});
    ASSERT_TRUE(answer.as_object().contains("error")) << name << ": " << answer;
    const auto record = json::parse(answer.at("error").as_string());
    EXPECT_EQ(record.at("code"), "update") << name;
    EXPECT_TRUE(one_of(record.at("message"), refused)) << name << ": " << record;
    std::vector<json::object> seen;
    EXPECT_TRUE(eventually(
        [&] {
          seen = statuses(*program);
          return !seen.empty() && seen.back().at("state") == "failed";
        },
        20s))
        << name;
    ASSERT_FALSE(seen.empty()) << name;
    EXPECT_TRUE(seen.back().at("progress").is_null()) << name;
    EXPECT_EQ(folder_files(folder_), installed) << name;
    EXPECT_EQ(beside_folder(), std::vector<std::string>{folder_.filename().string()}) << name;
  }
  // Still the installed release, still answering.
  const auto status = update(*program, {{"do", "status"}});
  ASSERT_TRUE(status.as_object().contains("ok")) << status;
  EXPECT_EQ(status.at("ok").at("current"), json::value(current_));
  quit(*program);
}

TEST_F(UpdateWindowTest, DebianPackageCopyLeavesUpdatesToThePackageManager) {
  const auto deb = make_package(home_.path() / "packages", "deb", probe_path, current_);
  ASSERT_FALSE(deb.empty());
  const fs::path root = home_.path() / "root";
  run("dpkg-deb", {"-x", deb.string(), root.string()});
  const auto files = folder_files(root);
  const auto next = next_release();
  ASSERT_FALSE(next.empty());
  publish(signed_by(key_, next), file_text(next));
  auto program = start(root / "usr" / "bin" / "lanternix");
  ASSERT_TRUE(program);

  // It learns of the release on its own, and says who installs it.
  const auto notice =
      in_both_languages([] { return *updates::not_installed_notice(updates::PackageFormat::deb); });
  const auto shown = status_when(
      *program, [](const json::value& status) { return status.at("state") == "available"; }, 60s);
  ASSERT_TRUE(shown.is_object()) << program->log();
  EXPECT_EQ(shown.at("installable"), false);
  EXPECT_TRUE(one_of(shown.at("why"), notice)) << shown;
  const auto refused = update(*program, {{"do", "install"}});
  ASSERT_TRUE(refused.as_object().contains("error")) << refused;
  EXPECT_EQ(json::parse(refused.at("error").as_string()).at("message"), shown.at("why"));
  EXPECT_EQ(site_.server->requests(), std::vector<std::string>{"/downloads/lanternix/latest.json"});
  EXPECT_EQ(folder_files(root), files);
  expect_speech_companions_found(*program, root / "usr");
  quit(*program);
}

TEST_F(UpdateWindowTest, BuildFolderCopyOnlyChecksWhenAsked) {
  const auto archive = make_archive(home_.path(), "next.tar.gz", {{"lanternix-next/VERSION", "x"}});
  publish(signed_by(key_, archive), file_text(archive));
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
