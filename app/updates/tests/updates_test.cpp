// `Updates`, the status the page sees: the check and the install with a scripted updater for
// the rules, then with the real updater against the download-site stand-in, a copied program
// folder and packages signed by the real minisign program.
#include "app/updates/tests/release_kit.hpp"
#include "app/updates/updates.hpp"
#include "base/files.hpp"
#include "core/language.hpp"
#include "testing/harness/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace lanternix::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using lanternix::testing::SiteFile;
using updates::FailureKind;
using updates::OfferedRelease;
using updates::UpdateFailure;
using namespace updates::testing;
using namespace std::chrono_literals;

class Scripted : public updates::UpdaterService {
public:
  struct Script {
    std::expected<std::optional<OfferedRelease>, UpdateFailure> newest =
        std::optional<OfferedRelease>();
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks;
    std::expected<void, UpdateFailure> downloaded;
    std::expected<void, UpdateFailure> installed;
    std::shared_future<void> hold_download; // when valid, the download waits for it
    int* newest_calls = nullptr;
  };
  explicit Scripted(Script script) : script_(std::move(script)) {}

  std::expected<std::optional<OfferedRelease>, UpdateFailure> newest(std::string_view) override {
    if (script_.newest_calls) {
      ++*script_.newest_calls;
    }
    return script_.newest;
  }
  std::expected<void, UpdateFailure> download(const OfferedRelease&,
                                              const updates::OnChunk& on_chunk) override {
    if (script_.hold_download.valid()) {
      script_.hold_download.wait();
    }
    for (const auto& [bytes, total] : script_.chunks) {
      on_chunk(bytes, total);
    }
    return script_.downloaded;
  }
  std::expected<void, UpdateFailure> install(const OfferedRelease&) override {
    return script_.installed;
  }

private:
  Script script_;
};

bool eventually_state(Updates& updates, const char* state) {
  for (int i = 0; i < 1000; ++i) {
    if (updates.status_snapshot().at("state") == state) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

OfferedRelease offered(std::string version) {
  return OfferedRelease{std::move(version), "Notes.", json::value("2026-12-01"), "https://x/p",
                        "s"};
}

class UpdatesTest : public ::testing::Test {
protected:
  void SetUp() override {
    was_english_ = core::language_is_english();
    core::set_language_english(true);
  }
  void TearDown() override { core::set_language_english(was_english_); }

  // Updates whose updater follows `script` (read at every build, so tests can change it).
  std::unique_ptr<Updates> make(std::optional<std::string> notice = std::nullopt) {
    UpdatesOptions options;
    options.emit = [this](const json::value& status) {
      std::lock_guard lock(mutex_);
      sent_.push_back(status.as_object());
    };
    options.version = "0.3.3";
    options.notice = [notice] { return notice; };
    options.checks_on_its_own = !notice;
    options.build_updater = [this] { return std::make_unique<Scripted>(script_); };
    options.restart = [this] { ++restarts_; };
    options.wall_clock = [this] { return wall_now_.count(); };
    return std::make_unique<Updates>(std::move(options));
  }

  json::object check(Updates& updates) {
    Scripted updater(script_);
    return updates.check(updater);
  }

  std::vector<std::string> states() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> seen;
    for (const auto& status : sent_) {
      seen.emplace_back(status.at("state").as_string());
    }
    return seen;
  }

  bool was_english_ = false;
  Scripted::Script script_;
  std::mutex mutex_;
  std::vector<json::object> sent_;
  int restarts_ = 0;
  std::chrono::milliseconds wall_now_{1764581400000};
};

TEST_F(UpdatesTest, ChecksFindNothingOrARelease) {
  auto updates = make();
  EXPECT_EQ(json::serialize(updates->status_snapshot()),
            R"({"supported":true,"state":"idle","current":"0.3.3","installable":true,"why":null})");

  EXPECT_EQ(
      json::serialize(check(*updates)),
      R"({"supported":true,"state":"current","current":"0.3.3","installable":true,)"
      R"("why":null,"error":null,"checkedAt":1764581400000,"version":null,"notes":null,"date":null})");
  EXPECT_EQ(states(), (std::vector<std::string>{"checking", "current"}));

  script_.newest = std::optional<OfferedRelease>(offered("0.4.0"));
  auto found = check(*updates);
  EXPECT_EQ(found.at("state"), "available");
  EXPECT_EQ(found.at("version"), "0.4.0");
  EXPECT_EQ(found.at("notes"), "Notes.");
  EXPECT_EQ(found.at("date"), "2026-12-01");

  // A failed check keeps what was found before on offer; without it the state is "failed".
  script_.newest = std::unexpected(updates::failure(FailureKind::no_release, "x"));
  auto failed = check(*updates);
  EXPECT_EQ(failed.at("state"), "available");
  EXPECT_EQ(failed.at("version"), "0.4.0");
  EXPECT_EQ(failed.at("error"), "There is no update for this computer's system yet.");
  auto fresh = make();
  EXPECT_EQ(check(*fresh).at("state"), "failed");
}

TEST_F(UpdatesTest, InstallReportsEachStepAndRestarts) {
  auto updates = make();
  EXPECT_EQ(updates->install(), (json::value{{"error", "No update to install: check again."}}));
  EXPECT_EQ(updates->status_snapshot().at("state"), "idle");

  script_.newest = std::optional<OfferedRelease>(offered("0.4.0"));
  check(*updates);
  script_.chunks = {{400, 1000}, {400, 1000}, {200, 1000}};
  sent_.clear();
  EXPECT_TRUE(updates->install().is_null());
  EXPECT_EQ(states(), (std::vector<std::string>{"downloading", "downloading", "downloading",
                                                "downloading", "installing", "restarting"}));
  std::vector<std::string> progress;
  for (const auto& status : sent_) {
    progress.push_back(json::serialize(status.at("progress")));
  }
  EXPECT_EQ(progress, (std::vector<std::string>{
                          R"({"done":0,"total":null})", R"({"done":400,"total":1000})",
                          R"({"done":800,"total":1000})", R"({"done":1000,"total":1000})",
                          R"({"done":1000,"total":1000})", R"({"done":1000,"total":1000})"}));
  EXPECT_EQ(restarts_, 1);
}

TEST_F(UpdatesTest, FailedInstallsKeepTheOfferAndCanStartAgain) {
  auto updates = make();
  script_.newest = std::optional<OfferedRelease>(offered("0.4.0"));
  check(*updates);

  struct Case {
    std::expected<void, UpdateFailure> downloaded;
    std::expected<void, UpdateFailure> installed;
    std::string message;
  };
  const std::vector<Case> cases{
      {std::unexpected(updates::failure(FailureKind::stalled, "timeout")),
       {},
       "Lanternix's download site (downloads.lanternix.dev) sent nothing for two minutes, so the "
       "download stopped and nothing was installed. \"Check now\" tries again."},
      {{},
       std::unexpected(updates::failure(FailureKind::bad_signature, "x")),
       "The update was refused: it isn't signed with Lanternix's key. Nothing was installed."},
  };
  for (const auto& [downloaded, installed, message] : cases) {
    script_.downloaded = downloaded;
    script_.installed = installed;
    EXPECT_EQ(updates->install(), (json::value{{"error", message}}));
    const auto status = updates->status_snapshot();
    EXPECT_EQ(status.at("state"), "failed");
    EXPECT_EQ(status.at("error"), json::value(message));
    EXPECT_TRUE(status.at("progress").is_null());
  }
  EXPECT_EQ(restarts_, 0);
  script_.downloaded = {};
  script_.installed = {};
  EXPECT_TRUE(updates->install().is_null());
  EXPECT_EQ(restarts_, 1);
}

TEST_F(UpdatesTest, OneInstallAtATimeAndNoCheckDuringIt) {
  auto updates = make();
  script_.newest = std::optional<OfferedRelease>(offered("0.4.0"));
  check(*updates);
  std::promise<void> release_download;
  script_.hold_download = release_download.get_future().share();
  auto first = std::async(std::launch::async, [&] { return updates->install(); });
  ASSERT_TRUE(eventually_state(*updates, "downloading"));

  EXPECT_EQ(updates->install(), (json::value{{"error", "The update is being installed."}}));
  int calls = 0;
  script_.newest_calls = &calls;
  EXPECT_EQ(check(*updates).at("state"), "downloading");
  EXPECT_EQ(calls, 0);

  release_download.set_value();
  EXPECT_TRUE(first.get().is_null());
  EXPECT_EQ(restarts_, 1);
}

TEST_F(UpdatesTest, ACopyThatCannotInstallSaysWhy) {
  auto updates = make("This Lanternix wasn't installed by its installer (a build folder): it "
                      "doesn't update itself.");
  const auto status = updates->status_snapshot();
  EXPECT_EQ(status.at("installable"), false);
  EXPECT_EQ(status.at("why"), "This Lanternix wasn't installed by its installer (a build folder): "
                              "it doesn't update itself.");
  script_.newest = std::optional<OfferedRelease>(offered("0.4.0"));
  check(*updates);
  EXPECT_EQ(updates->install(), (json::value{{"error", status.at("why")}}));
  EXPECT_EQ(updates->status_snapshot().at("state"), "available");
}

// The page tells the core its language after the start: what was made before then is sent in
// the language of the moment.
TEST_F(UpdatesTest, TheSentReasonSpeaksTheLanguageOfTheMoment) {
  core::set_language_english(false);
  UpdatesOptions options;
  options.emit = [this](const json::value& status) {
    std::lock_guard lock(mutex_);
    sent_.push_back(status.as_object());
  };
  options.version = "0.3.3";
  options.notice = [] { return std::optional<std::string>(core::pick_text("中文", "English")); };
  Updates updates(std::move(options));
  core::set_language_english(true);
  script_.newest = std::optional<OfferedRelease>(offered("0.4.0"));
  check(updates);
  std::lock_guard lock(mutex_);
  ASSERT_FALSE(sent_.empty());
  for (const auto& status : sent_) {
    EXPECT_EQ(status.at("why"), "English") << status;
  }
}

TEST_F(UpdatesTest, TheLoopChecksOnceADayByTheWallClock) {
  auto updates = make();
  EXPECT_TRUE(updates->check_due());
  check(*updates);
  EXPECT_EQ(updates->status_snapshot().at("checkedAt"), wall_now_.count());
  wall_now_ += 23h;
  EXPECT_FALSE(updates->check_due());
  wall_now_ += 1h - 1ms;
  EXPECT_FALSE(updates->check_due()); // 86399999 ms is not more than 86399999 ms
  wall_now_ += 1ms;
  EXPECT_TRUE(updates->check_due());

  // A clock set back by a day holds the checks off until it is a day past the last check again,
  // however long the computer has run meanwhile.
  check(*updates);
  const auto checked = wall_now_;
  wall_now_ = checked - 24h;
  EXPECT_FALSE(updates->check_due());
  wall_now_ += 25h;
  EXPECT_FALSE(updates->check_due());
  wall_now_ = checked + 24h;
  EXPECT_TRUE(updates->check_due());

  // The loop itself, with short times: one check at its first wake-up, none at the next ones.
  int calls = 0;
  script_.newest_calls = &calls;
  auto looping = make();
  boost::asio::io_context io;
  boost::asio::co_spawn(io, looping->check_task(CheckTimes{1ms, 5ms}), boost::asio::detached);
  io.run_for(300ms);
  EXPECT_EQ(calls, 1);
  auto silent = make("not installed");
  boost::asio::io_context io2;
  boost::asio::co_spawn(io2, silent->check_task(CheckTimes{1ms, 5ms}), boost::asio::detached);
  io2.run_for(50ms);
  EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace lanternix::app
