/*
 * Checks what the speech service reports and does for each condition of its model folder: empty,
 * holding the previous set, touched, or damaged. The fixture builds a service over a temporary
 * folder, with a free-space probe that finds nothing free and a loader that only counts its calls.
 * Asking for the status is itself what moves things on, since checks and downloads go on in the
 * background after it. The tests therefore ask, wait for the background work to end, and ask
 * again.
 */
#include "speech-kit/builtin_sets.hpp"
#include "speech-kit/jobs.hpp"
#include "speech-kit/status.hpp"
#include "testing/harness/temp_dir.hpp"
#include "testing/peers/speech_sets.hpp"

#include <boost/json/serialize.hpp>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace lanternix::speech {
namespace {

namespace fs = std::filesystem;
using lanternix::testing::TempDir;
// The built-in sets as a release with their model files carries them.
const auto released = lanternix::testing::with_release_digests;

class SpeechStatus : public ::testing::Test {
protected:
  void SetUp() override {
    auto made = TempDir::create("speech-status-");
    // A fatal failure in `SetUp` keeps the test body from running, so no test works without its
    // folder.
    ASSERT_TRUE(made.has_value());
    dir_ = std::move(*made);
  }

  std::shared_ptr<SpeechService> service(Manifest current, std::optional<Manifest> previous) {
    ServiceSetup setup;
    setup.speech_dir = dir_.path();
    setup.current = std::move(current);
    setup.previous = std::move(previous);
    setup.download_base = "http://127.0.0.1:9/speech/";
    // With no space free, a download ends in the space error instead of fetching anything.
    setup.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(0); };
    // The loader captures the fixture to count loads, so a service must not outlive the test that
    // made it.
    setup.loader =
        [this](const fs::path&) -> std::expected<std::shared_ptr<SpeechEngine>, std::string> {
      ++loads_;
      return std::make_shared<SpeechEngine>();
    };
    return make_speech_service(std::move(setup));
  }

  static std::string status(ModelsState& models) {
    return boost::json::serialize(compute_status(models));
  }

  // Waits until no check of either set runs.
  static void await_checks(ModelsState& models) {
    for (;;) {
      {
        // The lock is dropped before the sleep; holding it through would keep the check from
        // clearing its flag. Both flags are read under one lock. With no check begun yet this
        // returns at once, so a status that says `verifying` has to come first.
        std::lock_guard lock(models.verify_mutex);
        if (!models.verifying_current && !models.verifying_previous) {
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  static void await_download(ModelsState& models) {
    for (;;) {
      {
        std::lock_guard lock(models.download_mutex);
        if (!models.download) {
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  TempDir dir_;
  std::atomic<int> loads_{0};
};

TEST_F(SpeechStatus, EmptySpeechFolderIsMissingWithTheBuiltInSizes) {
  auto speech =
      service(released(current_builtin_manifest()), released(previous_builtin_manifest()));
  EXPECT_EQ(status(*speech->models),
            R"({"state":"missing","size":2065720253,"packed":1446999970})");
  // Asking for the status must not create the set's folder.
  EXPECT_FALSE(fs::exists(dir_.path() / "zh-en-2026-12"));
}

TEST_F(SpeechStatus, InstalledPreviousSetIsReadyWhileTheCurrentOneIsFetched) {
  const Manifest previous = released(previous_builtin_manifest());
  const fs::path folder = dir_.path() / previous.set;
  for (const auto& file : previous.files) {
    fs::create_directories((folder / file.path).parent_path());
    // Files of the real length without real content: the set is over a gigabyte, and `ftruncate`
    // sets the size without writing data.
    const int fd = ::open((folder / file.path).c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(file.size)), 0); // sparse
    ::close(fd);
  }
  // The record is built once all files have their final size, since `ftruncate` changes the
  // modification time that is stored here. Sizes and times that match let the first status say
  // `ready` without a check, which these empty files would fail.
  Verified verified{previous.set, {}};
  for (const auto& file : previous.files) {
    verified.files.push_back({file.path, file.size, mtime_ns(folder / file.path)});
  }
  // The stream is a temporary, so the record is flushed and closed at the end of this statement,
  // before the service looks at the folder.
  std::ofstream(folder / "verified.json") << verified_text(verified);

  auto speech = service(released(current_builtin_manifest()), previous);
  auto& models = *speech->models;
  // Only what the previous set lacks is fetched: 1446999970 packed bytes less its 1317418792 leave
  // 129581178.
  EXPECT_EQ(status(models), R"({"state":"ready","loaded":false,"live":"aed","upgrade":)"
                            R"({"state":"downloading","done":0,"total":129581178}})");
  await_download(models);
  // Too little space: the failure shows inside the upgrade, dictation stays ready.
  EXPECT_EQ(status(models),
            R"({"state":"ready","loaded":false,"live":"aed","upgrade":{"state":"error",)"
            R"("message":"this computer needs 0.4 GB free for the speech model and has 0.0 GB"}})");
  // The older set still loads after the failed upgrade. A count of 1 also shows that the status
  // calls loaded nothing.
  ASSERT_TRUE(models.get_engine().has_value());
  EXPECT_EQ(loads_, 1);
}

TEST_F(SpeechStatus, TouchedFileIsCheckedAgainAndAChangedOneRemovesTheSet) {
  const auto set =
      lanternix::testing::make_test_set("t-set", {{"a.onnx", 5000}, {"b/c.txt", 300}}, 4096);
  const fs::path folder = dir_.path() / "t-set";
  lanternix::testing::lay_out(set, folder);
  auto speech = service(set.manifest, std::nullopt);
  auto& models = *speech->models;

  EXPECT_EQ(status(models), R"({"state":"verifying"})");
  await_checks(models);
  EXPECT_EQ(status(models), R"({"state":"ready","loaded":false,"live":"aed"})");

  // The first entry leaves the access time alone, the second sets the modification time. The
  // content is unchanged, so the file is checked again and the set stays.
  const timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "a.onnx").c_str(), later, 0), 0);
  EXPECT_EQ(status(models), R"({"state":"verifying"})");
  await_checks(models);
  EXPECT_EQ(status(models), R"({"state":"ready","loaded":false,"live":"aed"})");

  {
    // Opened for reading and writing so that the file is not cut short: one byte changes and the
    // length stays 300, which leaves the content check as the only one that can notice.
    std::fstream file(folder / "b/c.txt", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(10);
    file.put('\x7f');
  }
  // A fixed time unlike the one set before makes the change visible however coarse the file
  // system's clock is.
  const timespec again[2] = {{0, UTIME_OMIT}, {2100000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "b/c.txt").c_str(), again, 0), 0);
  EXPECT_EQ(status(models), R"({"state":"verifying"})");
  await_checks(models);
  // One bad file takes the whole set with it, the intact `a.onnx` included.
  EXPECT_FALSE(fs::exists(folder));
  // The first 18 characters end right after `"missing"`; the sizes that follow are left out of the
  // comparison.
  EXPECT_EQ(status(models).substr(0, 18), R"({"state":"missing")");
}

TEST_F(SpeechStatus, WrongContentNeverReachesTheLoader) {
  const auto set = lanternix::testing::make_test_set("t-set", {{"silero_vad.onnx", 3000}}, 4096);
  const fs::path folder = dir_.path() / "t-set";
  lanternix::testing::lay_out(set, folder);
  // The same 3000 bytes in length, so the size alone would pass.
  std::ofstream(folder / "silero_vad.onnx", std::ios::binary) << std::string(3000, 'x');
  auto speech = service(set.manifest, std::nullopt);
  // No status was asked for first, so `get_engine` has to have the files checked itself before it
  // would load them.
  const auto engine = speech->models->get_engine();
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(error_reply(engine.error()).status, 409);
  EXPECT_EQ(loads_, 0);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(SpeechStatus, NoSetInstalledRefusesRecordingsAndClips) {
  auto speech =
      service(released(current_builtin_manifest()), released(previous_builtin_manifest()));
  auto& models = *speech->models;
  const std::vector<std::int16_t> clip(1600, 0);
  // Both requests are made, in this order, before the loop looks at the first reply.
  for (const auto& reply :
       {open_recording_job(models, "window:main", {}), transcribe_job(models, clip, {}, true)}) {
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(
        boost::json::serialize(reply.body),
        R"({"error":"not_installed","message":"This computer needs the speech model first."})");
  }
}

} // namespace
} // namespace lanternix::speech
