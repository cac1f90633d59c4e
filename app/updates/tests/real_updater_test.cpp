// The whole road with the real updater: the feed and the package from the download-site
// stand-in over HTTPS with its own authority, signatures by the real minisign program, and a
// program folder in a temporary folder that the install replaces, or leaves exactly as it was.
#include "app/updates/tests/release_kit.hpp"
#include "app/updates/updates.hpp"
#include "base/files.hpp"
#include "core/language.hpp"
#include "testing/harness/temp_dir.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace lanternix::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using lanternix::testing::SiteFile;
using namespace updates::testing;

// The version the updater under test runs as.
constexpr std::string_view running_version = "1.4.2";

class RealUpdater : public ::testing::Test {
protected:
  void SetUp() override {
    was_english_ = core::language_is_english();
    core::set_language_english(true);
    auto dir = lanternix::testing::TempDir::create("lanternix-updater-");
    ASSERT_TRUE(dir) << dir.error();
    dir_ = std::move(*dir);
    site_ = start_site(dir_.path());
    key_ = make_signing_key(dir_.path(), "release");
    stranger_ = make_signing_key(dir_.path(), "stranger");
    folder_ = dir_.path() / "opt" / "lanternix-1.4.2";
    program_ = folder_ / "bin" / "lanternix";
    fs::create_directories(folder_ / "share");
    fs::create_directories(program_.parent_path());
    ASSERT_TRUE(base::write_file_atomic(program_, "#!/bin/sh\necho old\n", 0755));
    ASSERT_TRUE(base::write_file_atomic(folder_ / "share" / "old.txt", "old", 0644));
    installed_ = folder_files(folder_);
    version_ = next_version(running_version);
    next_ = {{"bin/lanternix", "#!/bin/sh\necho " + version_ + "\n"},
             {"share/new.txt", std::string(150000, 'n')}};
    std::map<std::string, std::string> archived;
    for (const auto& [path, text] : next_) {
      archived["lanternix-" + version_ + "/" + path] = text;
    }
    archive_ = make_archive(dir_.path(), "next.tar.gz", archived);
  }
  void TearDown() override { core::set_language_english(was_english_); }

  updates::UpdaterSettings settings() const {
    updates::UpdaterSettings settings;
    settings.feed_url = site_.server->url("/downloads/lanternix/latest.json");
    settings.public_key = key_.setting;
    settings.http.ca_file = site_.ca_file.string();
    settings.platform = updates::feed_platform();
    return settings;
  }

  std::unique_ptr<Updates> make() {
    UpdatesOptions options;
    options.emit = [this](const json::value& status) { sent_.push_back(status.as_object()); };
    options.version = std::string(running_version);
    options.notice = [] { return std::optional<std::string>(); };
    options.build_updater = [this] {
      return std::make_unique<updates::FeedUpdater>(settings(), program_);
    };
    options.restart = [this] { ++restarts_; };
    return std::make_unique<Updates>(std::move(options));
  }

  // Publishes the package at /p/next.tar.gz and a feed for it with this signature.
  void publish(const std::string& signature, SiteFile package) {
    site_.server->put("/p/next.tar.gz", std::move(package));
    site_.server->put(
        "/downloads/lanternix/latest.json",
        {.body = feed_json(version_, site_.server->url("/p/next.tar.gz"), base64(signature)),
         .content_type = "application/json"});
  }

  json::object check(Updates& updates) {
    updates::FeedUpdater real(settings(), program_);
    return updates.check(real);
  }

  std::string signed_by(const SigningKey& key, const fs::path& file) {
    return sign_file(key, file, "timestamp:1764581400\tfile:next.tar.gz\tversion:" + version_);
  }

  bool was_english_ = false;
  lanternix::testing::TempDir dir_;
  Site site_;
  SigningKey key_;
  SigningKey stranger_;
  fs::path folder_;
  fs::path program_;
  std::map<std::string, std::string> installed_;
  std::string version_;
  std::map<std::string, std::string> next_;
  fs::path archive_;
  std::vector<json::object> sent_;
  int restarts_ = 0;
};

TEST_F(RealUpdater, NothingNewerIsCurrent) {
  site_.server->put("/downloads/lanternix/latest.json",
                    {.body = feed_json(std::string(running_version), "https://x/y", "s")});
  auto updates = make();
  const auto status = check(*updates);
  EXPECT_EQ(status.at("state"), "current");
  EXPECT_TRUE(status.at("checkedAt").is_int64());
  EXPECT_TRUE(status.at("version").is_null());
}

TEST_F(RealUpdater, ChecksDownloadsVerifiesAndReplacesTheProgram) {
  publish(signed_by(key_, archive_), {.body = file_text(archive_)});
  auto updates = make();
  const auto found = check(*updates);
  EXPECT_EQ(found.at("state"), "available");
  EXPECT_EQ(found.at("version"), json::value(version_));
  EXPECT_EQ(found.at("notes"), "Faster result grids.");
  EXPECT_EQ(found.at("date"), "2026-12-01T09:30:00Z");

  sent_.clear();
  const auto answer = updates->install();
  EXPECT_TRUE(answer.is_null()) << answer;
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(folder_files(folder_), next_);

  std::vector<std::string> states;
  for (const auto& status : sent_) {
    if (states.empty() || states.back() != status.at("state").as_string()) {
      states.emplace_back(status.at("state").as_string());
    }
  }
  EXPECT_EQ(states, (std::vector<std::string>{"downloading", "installing", "restarting"}));
  const auto size = fs::file_size(archive_);
  EXPECT_EQ(json::serialize(sent_.back().at("progress")),
            json::serialize(json::object{{"done", size}, {"total", size}}));
  EXPECT_GE(sent_.size(), 4u);
}

TEST_F(RealUpdater, EveryFailureLeavesTheInstalledProgramUntouched) {
  const std::string refused =
      "The update was refused: it isn't signed with Lanternix's key. Nothing was installed.";
  const std::string unreachable = "Lanternix's download site (downloads.lanternix.dev) can't be "
                                  "reached right now: Lanternix looks again later.";
  const fs::path other = dir_.path() / "other.bin";
  ASSERT_TRUE(base::write_file_atomic(other, "some other file"));
  const std::string bytes = file_text(archive_);
  struct Case {
    const char* name;
    std::string signature;
    SiteFile package;
    std::string message;
  };
  const std::vector<Case> cases{
      {"bad signature", signed_by(key_, other), {.body = bytes}, refused},
      {"another key", signed_by(stranger_, archive_), {.body = bytes}, refused},
      {"truncated",
       signed_by(key_, archive_),
       {.body = bytes, .cut_at = bytes.size() / 2},
       unreachable},
      {"404", signed_by(key_, archive_), {.status = 404, .body = "no such file"}, unreachable},
  };
  for (const auto& [name, signature, package, message] : cases) {
    publish(signature, package);
    auto updates = make();
    ASSERT_EQ(check(*updates).at("state"), "available") << name;
    EXPECT_EQ(updates->install(), (json::value{{"error", message}})) << name;
    const auto status = updates->status_snapshot();
    EXPECT_EQ(status.at("state"), "failed") << name;
    EXPECT_EQ(status.at("error"), json::value(message)) << name;
    EXPECT_EQ(restarts_, 0) << name;
    EXPECT_EQ(folder_files(folder_), installed_) << name;
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(folder_.parent_path())) {
      beside.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(beside, std::vector<std::string>{"lanternix-1.4.2"}) << name;
  }

  site_.server->put("/downloads/lanternix/latest.json", {.body = "<html>Maintenance</html>"});
  auto updates = make();
  const auto status = check(*updates);
  EXPECT_EQ(status.at("state"), "failed");
  EXPECT_EQ(status.at("error"), "There is no update for this computer's system yet.");
  EXPECT_EQ(updates->install(), (json::value{{"error", "No update to install: check again."}}));
  EXPECT_EQ(folder_files(folder_), installed_);
}

} // namespace
} // namespace lanternix::app
