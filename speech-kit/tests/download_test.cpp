#include "speech-kit/digest.hpp"
#include "speech-kit/download.hpp"
#include "speech-kit/records.hpp"
#include "speech-kit/status.hpp"
#include "testing/harness/scoped_env.hpp"
#include "testing/harness/temp_dir.hpp"
#include "testing/peers/speech_sets.hpp"

#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <thread>

namespace lanternix::speech {
namespace {

namespace fs = std::filesystem;
using lanternix::testing::make_test_set;
using lanternix::testing::ScopedEnv;
using lanternix::testing::SpeechSite;
using lanternix::testing::SpeechSiteFile;
using lanternix::testing::TempDir;
using lanternix::testing::TestSet;

class SpeechDownload : public ::testing::Test {
protected:
  void SetUp() override {
    auto made = TempDir::create("speech-download-");
    ASSERT_TRUE(made.has_value());
    dir_ = std::move(*made);
    // The 9000-byte encoder is cut into three parts at 4096 bytes and the other two files fit into
    // one part each. Tests pick files by this order: 0 is the detector, 1 the encoder, 2 the
    // tokens.
    set_ = make_test_set(
        "t-new",
        {{"silero_vad.onnx", 3000}, {"model/encoder.onnx", 9000}, {"model/tokens.txt", 700}}, 4096);
    lanternix::testing::serve(site_, set_);
  }

  // The free space is whatever the test passes in. With none given the size is unknown, and the
  // download goes ahead.
  std::unique_ptr<ModelStore> store(std::optional<std::uint64_t> free = std::nullopt,
                                    std::vector<Manifest> older = {}) {
    return std::make_unique<ModelStore>(dir_.path(), set_.manifest, site_.url("/speech/"),
                                        std::move(older), DownloadClient{},
                                        [free](const fs::path&) { return free; });
  }

  // Notes the store's state at each progress report. The list is never cleared, so it also holds
  // the states of earlier runs in the same test.
  Fetched<void> run(ModelStore& store) {
    CancelFlag cancel;
    return download_set(store, cancel, [&] { kinds_.push_back(store_state(store).kind); });
  }

  std::string error_text(const Fetched<void>& outcome) {
    return outcome ? std::string("success") : download_error_text(outcome.error());
  }

  // Files of the work area that hold nothing: a failed run must leave none behind.
  std::vector<std::string> empty_files() const {
    std::vector<std::string> found;
    std::error_code error;
    // The error code keeps a missing work area from throwing; the loop then has no entries and the
    // result is empty.
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path() / ".partial", error)) {
      if (entry.is_regular_file() && entry.file_size() == 0) {
        found.push_back(entry.path().lexically_relative(dir_.path()).string());
      }
    }
    return found;
  }

  // The requests for one part, in order.
  std::vector<lanternix::testing::RecordedRequest> requests_for(const std::string& name) {
    std::vector<lanternix::testing::RecordedRequest> found;
    for (const auto& request : site_.requests()) {
      // Matches on the end of the path, so a part counts wherever it is served, while redirect
      // hops under other names do not.
      if (request.path().ends_with("/" + name)) {
        found.push_back(request);
      }
    }
    return found;
  }

  TempDir dir_;
  SpeechSite site_;
  TestSet set_;
  std::vector<StoreState::Kind> kinds_;
};

// A complete run must leave the installed files alone: no work area and no progress record.
TEST_F(SpeechDownload, TestSetDownloadsVerifiesAndIsInstalledWithNothingLeftBehind) {
  ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:9");
  ScopedEnv plain_proxy("HTTP_PROXY", "http://127.0.0.1:9");
  ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
  auto model_store = store();
  const auto outcome = run(*model_store);
  ASSERT_TRUE(outcome.has_value()) << error_text(outcome);
  EXPECT_TRUE(set_is_installed(*model_store));
  for (const auto& [path, bytes] : set_.contents) {
    std::ifstream in(dir_.path() / "t-new" / path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes) << path;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / ".partial"));
  EXPECT_FALSE(fs::exists(dir_.path() / ".progress.json"));
  EXPECT_EQ(model_store->progress(), std::nullopt);
  ASSERT_FALSE(kinds_.empty());
  EXPECT_EQ(kinds_.front(), StoreState::Kind::Downloading);
  for (const auto& request : site_.requests()) {
    EXPECT_EQ(request.headers.at("user-agent"), "solvance-speech/0.3.1");
    EXPECT_FALSE(request.headers.contains("range"));
  }
  // One request for each part shows that nothing was fetched twice.
  EXPECT_EQ(site_.requests().size(), set_.parts.size());
}

// The first run breaks off inside a part; the second must continue that part and not start it
// afresh.
TEST_F(SpeechDownload, CutConnectionResumesWithARangeRequest) {
  auto& first = set_.manifest.files[1].parts[0];
  site_.put("/speech/t-new/" + first.name,
            SpeechSiteFile{set_.parts.at("/speech/t-new/" + first.name), 200, true, 1000, 1, {}});
  auto model_store = store();
  EXPECT_EQ(error_text(run(*model_store)),
            fmt::format("the speech model could not be downloaded: the connection closed after "
                        "1000 of {} bytes",
                        first.packed));
  // The bytes that did arrive stay on disk, and their number decides where the next request
  // starts: 1000 bytes kept, so the range begins at 1000.
  EXPECT_EQ(fs::file_size(dir_.path() / ".partial/t-new/parts" / first.name), 1000u);
  const auto again = run(*model_store);
  ASSERT_TRUE(again.has_value()) << error_text(again);
  const auto asked = requests_for(first.name);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_FALSE(asked[0].headers.contains("range"));
  EXPECT_EQ(asked[1].headers.at("range"), "bytes=1000-");
  // The part of the first file, finished in the first run, was not fetched again.
  EXPECT_EQ(requests_for(set_.manifest.files[0].parts[0].name).size(), 1u);
  EXPECT_TRUE(set_is_installed(*model_store));
}

// Checks which failures are retried. A refusal by the server, a part one byte too long and an
// empty reply each end the run after one request; a part of the right length with wrong bytes is
// fetched three times.
TEST_F(SpeechDownload, ServerFailuresBecomeTheRecordedTexts) {
  const std::string name = set_.manifest.files[2].parts[0].name;
  const std::string path = "/speech/t-new/" + name;
  const std::string good = set_.parts.at(path);
  const struct {
    SpeechSiteFile served;
    std::string text;
    std::size_t requests;
  } cases[] = {
      {SpeechSiteFile{"gone", 404},
       "the speech model could not be downloaded: the download server answered 404", 1},
      {SpeechSiteFile{good + "x"},
       "a part of the speech model (" + name + ") kept arriving damaged", 1},
      {SpeechSiteFile{std::string(good.size(), 'x')},
       "a part of the speech model (" + name + ") kept arriving damaged", 3},
      {SpeechSiteFile{""},
       fmt::format("the speech model could not be downloaded: the connection closed after 0 of "
                   "{} bytes",
                   good.size()),
       1},
  };
  for (const auto& each : cases) {
    site_.put(path, each.served);
    // The site remembers requests across all cases, so each case counts only those made since this
    // point.
    const auto before = requests_for(name).size();
    auto model_store = store();
    EXPECT_EQ(error_text(run(*model_store)), each.text);
    EXPECT_EQ(requests_for(name).size() - before, each.requests) << each.text;
    // A damaged part must not stay on disk, or a later run could try to continue it.
    EXPECT_FALSE(fs::exists(dir_.path() / ".partial/t-new/parts" / name)) << each.text;
    EXPECT_FALSE(fs::exists(dir_.path() / ".progress.json"));
    EXPECT_EQ(empty_files(), std::vector<std::string>{}) << each.text;
  }
}

TEST_F(SpeechDownload, PlainHttpGoesOnlyToThisComputerForTheBaseAndForRedirects) {
  const std::string name = set_.manifest.files[0].parts[0].name;
  const std::string refused =
      "the speech model could not be downloaded: {} is not an https address";
  const struct {
    std::string base;
    std::optional<std::string> redirect;
    std::string text;
    std::size_t requests;
  } cases[] = {
      {"http://speech.example/downloads/", std::nullopt,
       fmt::format(fmt::runtime(refused), "http://speech.example/downloads/t-new/" + name), 0},
      {site_.url("/speech/"), "http://192.0.2.7/t-new/" + name,
       fmt::format(fmt::runtime(refused), "http://192.0.2.7/t-new/" + name), 1},
      {site_.url("/speech/"), "file:///etc/passwd",
       fmt::format(fmt::runtime(refused), "file:///etc/passwd"), 1},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.base);
    if (each.redirect) {
      site_.put("/speech/t-new/" + name, SpeechSiteFile{{}, 200, true, {}, 0, each.redirect});
    }
    const auto before = site_.requests().size();
    // Built by hand because the base address differs from case to case, which the fixture's helper
    // does not allow.
    ModelStore model_store(dir_.path(), set_.manifest, each.base, {}, DownloadClient{},
                           [](const fs::path&) { return std::nullopt; });
    EXPECT_EQ(error_text(run(model_store)), each.text);
    EXPECT_EQ(site_.requests().size() - before, each.requests);
    EXPECT_EQ(empty_files(), std::vector<std::string>{});
  }
}

TEST_F(SpeechDownload, SpeechFilesAreTheOwnersAloneAndNoLinkIsFollowed) {
  {
    // With nothing masked away, the modes are the download's own choice.
    const mode_t was = ::umask(0);
    auto model_store = store();
    const auto outcome = run(*model_store);
    ::umask(was);
    ASSERT_TRUE(outcome.has_value()) << error_text(outcome);
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (entry.is_regular_file()) {
        ++files;
        // Read and write for the owner and nothing for others, which is mode 0600. Directories are
        // not checked here.
        EXPECT_EQ(entry.status().permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << entry.path();
      }
    }
    // Guards against a loop that passes because it saw no files. Other files may lie beside the
    // model's own, hence at least and not exactly.
    EXPECT_GE(files, set_.contents.size());
  }

  // A link planted where the download writes leads nowhere: the file it points at stays as it
  // was, and the download stops.
  const std::string first_part = set_.manifest.files[0].parts[0].name;
  // One link stands in place of the lock file and the other in place of the first part, so both
  // kinds of write are tried.
  for (const std::string& planted : {std::string(".lock"), ".partial/t-new/parts/" + first_part}) {
    SCOPED_TRACE(planted);
    auto made = TempDir::create("speech-download-links-");
    ASSERT_TRUE(made.has_value());
    const fs::path victim = made->path() / "victim";
    std::ofstream(victim) << "not the speech model's";
    const fs::path speech_dir = made->path() / "speech";
    // The directories above the link must exist before the link can be planted there.
    fs::create_directories((speech_dir / planted).parent_path());
    fs::create_symlink(victim, speech_dir / planted);
    ModelStore model_store(speech_dir, set_.manifest, site_.url("/speech/"), {}, DownloadClient{},
                           [](const fs::path&) { return std::nullopt; });
    // ELOOP is what opening a symbolic link gives when the open is told not to follow links.
    EXPECT_EQ(error_text(run(model_store)),
              fmt::format("the speech model could not be saved: {}", std::strerror(ELOOP)));
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not the speech model's");
    // The link itself must also still be there: the download may neither write through it nor
    // replace it.
    EXPECT_TRUE(fs::is_symlink(speech_dir / planted));
  }
}

TEST_F(SpeechDownload, AGzipPartWithABadTrailerIsTriedThreeTimes) {
  // The part's own digests match what is served, so only the gzip check can refuse it.
  auto& part = set_.manifest.files[2].parts[0];
  // A gzip file ends with eight bytes, four of CRC-32 and four of length, so the byte at size
  // minus 8 is the first of the checksum. Flipping bits there keeps the packed length and the
  // compressed data as they were.
  std::string broken = set_.parts.at("/speech/t-new/" + part.name);
  broken[broken.size() - 8] ^= 0x55; // the CRC-32 of the trailer
  // Without a new digest the part would already be refused by its SHA-256, and the gzip check
  // would never be reached.
  part.packed_sha256 = sha256_hex(broken);
  site_.put("/speech/t-new/" + part.name, SpeechSiteFile{broken});
  auto model_store = store();
  EXPECT_EQ(error_text(run(*model_store)),
            "a part of the speech model (" + part.name + ") kept arriving damaged");
  EXPECT_EQ(requests_for(part.name).size(), 3u);
  // The tokens file consists of this one part, so nothing may have been written out for it.
  EXPECT_FALSE(fs::exists(dir_.path() / ".partial/t-new/files/model/tokens.txt"));
}

// Progress must be recorded as an unbroken run of parts from the start of the file, because a
// later run continues the unpacked file from there.
TEST_F(SpeechDownload, PartsCountAsDoneInFileOrderWhileLaterOnesUnpack) {
  // The middle part of three is refused by the gzip check alone; the parts around it arrive
  // whole, and the last may be unpacked before the middle one fails.
  const Manifest good = set_.manifest;
  auto& middle = set_.manifest.files[1].parts[1];
  const std::string served = set_.parts.at("/speech/t-new/" + middle.name);
  std::string broken = served;
  broken[broken.size() - 8] ^= 0x55;
  middle.packed_sha256 = sha256_hex(broken);
  site_.put("/speech/t-new/" + middle.name, SpeechSiteFile{broken});
  auto model_store = store();
  EXPECT_EQ(error_text(run(*model_store)),
            "a part of the speech model (" + middle.name + ") kept arriving damaged");
  std::ifstream in(dir_.path() / ".partial/t-new/state.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto state = read_partial_state(text);
  ASSERT_TRUE(state.has_value()) << text;
  const auto& encoder = good.files[1].parts;
  EXPECT_NE(std::find(state->done.begin(), state->done.end(), encoder[0].name), state->done.end());
  // The middle part failed, and the last may not be marked done ahead of it even if it arrived
  // whole.
  for (const auto* part : {&encoder[1], &encoder[2]}) {
    EXPECT_EQ(std::find(state->done.begin(), state->done.end(), part->name), state->done.end());
  }
  // The unpacked file ends where the middle part would begin, so it holds the first part and
  // nothing of the others.
  EXPECT_EQ(fs::file_size(dir_.path() / ".partial/t-new/files/model/encoder.onnx"),
            encoder[1].offset);

  // Served whole again, the next run takes up from the middle part.
  set_.manifest = good;
  site_.put("/speech/t-new/" + middle.name, SpeechSiteFile{served});
  const auto first_before = requests_for(encoder[0].name).size();
  auto again = store();
  EXPECT_EQ(error_text(run(*again)), "success");
  // The first part was recorded as done, so the second run must not ask for it again.
  EXPECT_EQ(requests_for(encoder[0].name).size(), first_before);
  EXPECT_TRUE(fs::exists(dir_.path() / "t-new/model/encoder.onnx"));
}

// The space needed is the set's size plus a tenth, in whole bytes. For a size of 10000 that is
// 11000: exactly 11000 free is enough and 10999 is not.
TEST_F(SpeechDownload, TooLittleFreeSpaceStopsBeforeAnyFetch) {
  const std::uint64_t needed = set_.manifest.size + set_.manifest.size / 10;
  for (const auto& [free, fits] : {std::pair{needed, true}, std::pair{needed - 1, false}}) {
    // The round that fits installs the set. It has to go, or the next round would find it
    // installed and never look at the free space.
    fs::remove_all(dir_.path() / "t-new");
    auto model_store = store(free);
    const auto outcome = run(*model_store);
    EXPECT_EQ(outcome.has_value(), fits) << free;
    if (!fits) {
      EXPECT_EQ(outcome.error().kind, DownloadError::Kind::NoSpace);
    }
  }
  // Sizes are shown in units of 10^9 bytes with one decimal, so 2272292278 becomes 2.3 GB.
  EXPECT_EQ(download_error_text({DownloadError::Kind::NoSpace, {}, 2272292278, 1200000000}),
            "this computer needs 2.3 GB free for the speech model and has 1.2 GB");
}

// Five redirects in a row are followed and a sixth ends the download.
TEST_F(SpeechDownload, RedirectsAreFollowedUpToFive) {
  const std::string name = set_.manifest.files[0].parts[0].name;
  const std::string path = "/speech/t-new/" + name;
  for (const auto& [hops, fetched] : {std::pair{5, true}, std::pair{6, false}}) {
    fs::remove_all(dir_.path() / "t-new");
    // Parts kept from an earlier round would let the next one finish without going through its
    // redirects.
    fs::remove_all(dir_.path() / ".partial");
    std::string target = path;
    for (int hop = 0; hop < hops; ++hop) {
      // Builds the chain one link at a time. For five hops the part's own path leads to /hop/5/1,
      // that to /hop/5/2 and so on to /hop/5/5, where the real bytes are served. The hop count in
      // the path keeps the two rounds apart.
      const std::string from = hop == 0 ? path : fmt::format("/hop/{}/{}", hops, hop);
      target = fmt::format("/hop/{}/{}", hops, hop + 1);
      site_.put(from, SpeechSiteFile{{}, 200, true, {}, 0, site_.url(target)});
    }
    site_.put(target, SpeechSiteFile{set_.parts.at(path)});
    auto model_store = store();
    const auto outcome = run(*model_store);
    EXPECT_EQ(outcome.has_value(), fetched) << hops << ": " << error_text(outcome);
  }
}

// A server may answer a range request with the whole file. The download must then start the part
// over; adding the reply to the 700 bytes it kept would give a damaged part.
TEST_F(SpeechDownload, ServerThatIgnoresRangeIsFetchedWhole) {
  auto& part = set_.manifest.files[1].parts[1];
  const std::string path = "/speech/t-new/" + part.name;
  site_.put(path, SpeechSiteFile{set_.parts.at(path), 200, false, 700, 1, {}});
  auto model_store = store();
  EXPECT_FALSE(run(*model_store).has_value());
  const auto again = run(*model_store);
  ASSERT_TRUE(again.has_value()) << error_text(again);
  EXPECT_EQ(requests_for(part.name).back().headers.at("range"), "bytes=700-");
  EXPECT_TRUE(set_is_installed(*model_store));
}

// Follows the status through a whole download and shows that the engine is loaded on first use and
// not by the download.
TEST_F(SpeechDownload, ThroughTheServiceTheStatusGoesFromMissingToReady) {
  ServiceSetup setup;
  setup.speech_dir = dir_.path();
  setup.current = set_.manifest;
  setup.download_base = site_.url("/speech/");
  setup.free_space = [](const fs::path&) { return std::nullopt; };
  int loads = 0;
  // Stands in for loading a real model: it counts its calls and hands out an empty engine.
  setup.loader =
      [&loads](const fs::path&) -> std::expected<std::shared_ptr<SpeechEngine>, std::string> {
    ++loads;
    return std::make_shared<SpeechEngine>();
  };
  auto service = make_speech_service(std::move(setup));
  auto& models = *service->models;
  EXPECT_EQ(boost::json::serialize(compute_status(models)),
            fmt::format(R"({{"state":"missing","size":{},"packed":{}}})", set_.manifest.size,
                        set_.manifest.packed));
  start_download(models);
  for (;;) {
    std::lock_guard lock(models.download_mutex);
    // The download is over once the models no longer hold it; it is read under the mutex that
    // guards it.
    if (!models.download) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(boost::json::serialize(compute_status(models)),
            R"({"state":"ready","loaded":false,"live":"aed"})");
  ASSERT_TRUE(models.get_engine().has_value());
  // One load in total means that neither the download nor the status calls before it loaded the
  // engine.
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(boost::json::serialize(compute_status(models)),
            R"({"state":"ready","loaded":true,"live":"aed"})");
}

} // namespace
} // namespace lanternix::speech
