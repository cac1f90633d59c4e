// The updater's HTTPS client against the download-site stand-in: verified certificates only,
// the feed's answers, the download with its progress, and each way a download breaks.
#include "app/updates/download.hpp"
#include "app/updates/tests/release_kit.hpp"
#include "base/files.hpp"
#include "testing/harness/temp_dir.hpp"
#include "testing/harness/test_ca.hpp"

#include <gtest/gtest.h>

namespace lanternix::app::updates {
namespace {

namespace fs = std::filesystem;
using lanternix::testing::SiteFile;
using namespace testing;

// Each test gets a fresh fixture: its own directory, its own server and a client that trusts the
// server's test authority. site_ is declared after dir_ and so is destroyed before the directory
// it was started with.
class Download : public ::testing::Test {
protected:
  void SetUp() override {
    auto dir = lanternix::testing::TempDir::create("lanternix-download-");
    ASSERT_TRUE(dir) << dir.error();
    dir_ = std::move(*dir);
    site_ = start_site(dir_.path());
    http_.ca_file = site_.ca_file.string();
  }

  // `chunks` keeps each progress call in order, with the total the client passed, none when
  // unknown. `body` stays empty when the download left no file behind.
  struct Fetched {
    std::expected<void, UpdateFailure> outcome;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks;
    std::string body;
  };

  // The counter gives every download its own target, got-1, got-2 and so on, so a failed fetch
  // can't show the file of an earlier one.
  Fetched fetch(const std::string& path) {
    Fetched fetched;
    const fs::path into = dir_.path() / ("got-" + std::to_string(++count_));
    fetched.outcome = download_file(site_.server->url(path), http_, into,
                                    [&](std::uint64_t bytes, std::optional<std::uint64_t> total) {
                                      fetched.chunks.emplace_back(bytes, total);
                                    });
    if (fs::exists(into)) {
      fetched.body = file_text(into);
    }
    return fetched;
  }

  lanternix::testing::TempDir dir_;
  Site site_;
  HttpSettings http_;
  int count_ = 0;
};

TEST_F(Download, FeedComesOverVerifiedHttpsOnly) {
  site_.server->put("/latest.json", {.body = R"({"version": "9.0.0"})"});
  site_.server->put("/empty.json", {.status = 204, .body = ""});
  site_.server->put("/broken.json", {.status = 503, .body = "later"});
  auto feed = fetch_feed(site_.server->url("/latest.json"), http_);
  ASSERT_TRUE(feed) << feed.error().detail;
  EXPECT_EQ(**feed, R"({"version": "9.0.0"})");

  // A 204 is a success with no text inside, which the caller can tell from a failure; hence the
  // two levels, an outcome around an optional.
  auto nothing = fetch_feed(site_.server->url("/empty.json"), http_);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  // For the feed a 404 means there is no release, while a 503 means the site can't be reached for
  // now.
  auto missing = fetch_feed(site_.server->url("/nowhere.json"), http_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FailureKind::no_release);
  auto busy = fetch_feed(site_.server->url("/broken.json"), http_);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, FailureKind::unreachable);

  // Without the authority the site's certificate is not trusted; plain HTTP is never spoken.
  HttpSettings system_roots;
  auto untrusted = fetch_feed(site_.server->url("/latest.json"), system_roots);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, FailureKind::unreachable);
  auto plain = fetch_feed(
      "http://127.0.0.1:" + std::to_string(site_.server->port()) + "/latest.json", http_);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, FailureKind::unreachable);

  // A server whose certificate no authority signed, even on the same address.
  auto self_signed = lanternix::testing::make_self_signed_cert("127.0.0.1");
  ASSERT_TRUE(self_signed);
  lanternix::testing::ReleaseSite impostor(self_signed->cert_pem, self_signed->key_pem);
  impostor.put("/latest.json", {.body = "{}"});
  auto impostor_feed = fetch_feed(impostor.url("/latest.json"), http_);
  ASSERT_FALSE(impostor_feed);
  EXPECT_EQ(impostor_feed.error().kind, FailureKind::unreachable);
  // The handshake fails before a request is sent, so the server has seen none.
  EXPECT_TRUE(impostor.requests().empty());
}

TEST_F(Download, WritesThePackageAndCountsEveryChunk) {
  // The factor 7 is odd, so the bytes run through all 256 values before they repeat; handling the
  // package as text would spoil some of them.
  std::string package(300000, '\0');
  for (std::size_t i = 0; i < package.size(); ++i) {
    package[i] = static_cast<char>(i * 7);
  }
  site_.server->put("/p.tar.gz", {.body = package});
  site_.server->put("/chunked.tar.gz", {.body = package, .chunked = true});

  auto sized = fetch("/p.tar.gz");
  ASSERT_TRUE(sized.outcome) << sized.outcome.error().detail;
  EXPECT_EQ(sized.body, package);
  std::uint64_t sum = 0;
  for (const auto& [bytes, total] : sized.chunks) {
    // The callback gets the size of the chunk, not the running total, so the sizes must add up to
    // 300000.
    sum += bytes;
    EXPECT_EQ(total, package.size());
  }
  EXPECT_EQ(sum, package.size());
  // This was the test's first fetch, so its file is got-1. Only the owner may read or write it.
  EXPECT_EQ(fs::status(dir_.path() / "got-1").permissions() & fs::perms::all, fs::perms(0600));

  auto chunked = fetch("/chunked.tar.gz");
  ASSERT_TRUE(chunked.outcome) << chunked.outcome.error().detail;
  EXPECT_EQ(chunked.body, package);
  ASSERT_FALSE(chunked.chunks.empty());
  // Chunked transfer announces no length, so there is no total to pass on.
  EXPECT_FALSE(chunked.chunks.front().second);
}

TEST_F(Download, BrokenDownloadsFailWithTheirKind) {
  const std::string package(200000, 'z');
  site_.server->put("/cut.tar.gz", {.body = package, .cut_at = 70000});
  site_.server->put("/cut-chunked.tar.gz", {.body = package, .chunked = true, .cut_at = 70000});
  site_.server->put("/gone.tar.gz", {.status = 410, .body = "gone"});

  auto missing = fetch("/missing.tar.gz");
  ASSERT_FALSE(missing.outcome);
  // Unlike for the feed, a 404 for the package counts as unreachable, and the error reply causes
  // no progress call.
  EXPECT_EQ(missing.outcome.error().kind, FailureKind::unreachable);
  EXPECT_EQ(missing.outcome.error().detail, "Download request failed with status: 404");
  EXPECT_TRUE(missing.chunks.empty());
  EXPECT_EQ(fetch("/gone.tar.gz").outcome.error().detail,
            "Download request failed with status: 410");

  // Both are cut after 70000 of 200000 bytes: the first falls short of its announced length, the
  // second ends without the closing chunk.
  for (const char* path : {"/cut.tar.gz", "/cut-chunked.tar.gz"}) {
    auto cut = fetch(path);
    ASSERT_FALSE(cut.outcome) << path;
    EXPECT_EQ(cut.outcome.error().kind, FailureKind::unreachable) << path;
  }

  // A package past the size limit stops, whether its size was announced or not.
  http_.max_download_bytes = 100000;
  for (const char* path : {"/big.tar.gz", "/big-chunked.tar.gz"}) {
    site_.server->put(path,
                      {.body = package, .chunked = std::string_view(path).contains("chunked")});
    auto big = fetch(path);
    ASSERT_FALSE(big.outcome) << path;
    EXPECT_EQ(big.outcome.error().kind, FailureKind::other) << path;
    EXPECT_EQ(big.outcome.error().detail, "the download is larger than 100000 bytes") << path;
    // Part of the package may be left in the file, but no more than the limit.
    EXPECT_LE(big.body.size(), 100000u) << path;
  }
  // The limit is inclusive: 200000 bytes pass a limit of 200000.
  http_.max_download_bytes = package.size();
  EXPECT_TRUE(fetch("/big.tar.gz").outcome);

  // Silence for the stall limit ends the download, however long it was running.
  site_.server->put("/stall.tar.gz", {.body = package, .stall_at = 50000});
  // The size limit set above still fits the package, so only the silence can end this download.
  http_.stall_limit = std::chrono::seconds(1);
  auto stalled = fetch("/stall.tar.gz");
  ASSERT_FALSE(stalled.outcome);
  EXPECT_EQ(stalled.outcome.error().kind, FailureKind::stalled) << stalled.outcome.error().detail;
}

TEST(ProgressSteps, ReportsEveryFiftiethAndTheLastByte) {
  // A known size of 1000: a report once 20 more bytes arrived since the last one, and at 1000.
  ProgressSteps known(1000);
  std::vector<std::uint64_t> reported;
  // 7 + 7 + 7 makes 21 and reports; 19 more is one short of a step, and the next 1 completes it at
  // 41. The chunks of 500, 400 and 58 report once each, however many steps they span. The last
  // byte reports although only 1 came since 999.
  for (std::uint64_t chunk : {7, 7, 7, 19, 1, 500, 400, 58, 1}) {
    if (known.add(chunk)) {
      reported.push_back(known.done());
    }
  }
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{21, 41, 541, 941, 999, 1000}));

  ProgressSteps tiny(10);
  EXPECT_TRUE(tiny.add(1)); // a step of at least one byte

  ProgressSteps unknown(std::nullopt);
  reported.clear();
  // Without a size the step is 1048576 bytes, counted from the last report and not from fixed
  // marks: after the report at 1048576 the next 1048575 bytes stay silent, and 16 more report at
  // 2097167.
  for (std::uint64_t chunk : {1048575, 1, 1048575, 16, 1048576}) {
    if (unknown.add(chunk)) {
      reported.push_back(unknown.done());
    }
  }
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{1048576, 2097167, 3145743}));
}

} // namespace
} // namespace lanternix::app::updates
