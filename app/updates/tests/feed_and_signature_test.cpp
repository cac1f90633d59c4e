// The release feed, semantic versions, minisign signatures made by the real minisign program,
// and the messages each failure becomes.
#include "app/updates/minisign.hpp"
#include "app/updates/release_feed.hpp"
#include "app/updates/tests/release_kit.hpp"
#include "app/updates/update_failure.hpp"
#include "base/base64.hpp"
#include "base/files.hpp"
#include "core/language.hpp"
#include "testing/harness/temp_dir.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace lanternix::app::updates {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The language setting lives outside the fixture and the expected messages are exact text, so each
// test starts in English and afterwards puts back what it found, even if it switched the language
// itself.
class English : public ::testing::Test {
protected:
  void SetUp() override {
    was_english_ = core::language_is_english();
    core::set_language_english(true);
  }
  void TearDown() override { core::set_language_english(was_english_); }
  bool was_english_ = false;
};

TEST(SemanticVersion, OrdersReleasesAndPreReleases) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  // The pairs pin down the order: 0.3.10 beats 0.3.9 because parts compare as numbers; a release
  // beats its own pre-release; alpha.10 beats alpha.2 by length; a number ranks below a word, so 1
  // < alpha; and the longer list wins when the shared identifiers are equal.
  for (const auto& [lower, higher] : std::initializer_list<Case>{
           {"0.3.3", "0.3.4"},
           {"0.3.9", "0.3.10"},
           {"0.9.9", "1.0.0"},
           {"1.0.0-rc.1", "1.0.0"},
           {"1.0.0-alpha", "1.0.0-alpha.1"},
           {"1.0.0-alpha.2", "1.0.0-alpha.10"},
           {"1.0.0-1", "1.0.0-alpha"},
           {"1.0.0-beta", "1.0.0-rc"},
       }) {
    auto a = parse_version(lower);
    auto b = parse_version(higher);
    ASSERT_TRUE(a && b) << lower << " " << higher;
    EXPECT_LT(*a, *b) << lower << " < " << higher;
  }
  EXPECT_EQ(*parse_version("v0.3.3+build.7"), *parse_version("0.3.3"));
  for (const char* bad : {"", "0.3", "0.3.3.1", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "one"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST_F(English, FeedOffersOnlyANewerReleaseForThisSystem) {
  const std::string feed = feed_json("0.4.0", "https://example.test/p.tar.gz", "c2ln");
  auto newer = read_release_feed(feed, "0.3.3", feed_platform());
  ASSERT_TRUE(newer && *newer);
  EXPECT_EQ((*newer)->version, "0.4.0");
  EXPECT_EQ((*newer)->notes, "Faster result grids.");
  EXPECT_EQ((*newer)->date, "2026-12-01T09:30:00Z");
  EXPECT_EQ((*newer)->url, "https://example.test/p.tar.gz");
  EXPECT_EQ((*newer)->signature, "c2ln");

  // An equal or older release is a success holding nothing, not a failure; the outer check and the
  // inner one tell the two apart.
  for (const char* current : {"0.4.0", "0.4.1", "1.0.0"}) {
    auto same = read_release_feed(feed, current, feed_platform());
    ASSERT_TRUE(same) << current;
    EXPECT_FALSE(*same) << current;
  }

  // Only the version and the system's entry are required. Missing notes give none, a missing date
  // gives JSON null, and the "v" is dropped from the version.
  auto bare = read_release_feed(
      R"({"version": "v0.5.0", "platforms": {"linux-x": {"url": "https://a/b", "signature": "s"}}})",
      "0.3.3", "linux-x");
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->version, "0.5.0");
  EXPECT_FALSE((*bare)->notes);
  EXPECT_TRUE((*bare)->date.is_null());

  struct Broken {
    const char* feed;
    const char* detail;
  };
  // 0.9.0 is newer than the running 0.3.3, so those cases get past the version check and fail on
  // the platforms. The details differ, yet the user reads the same message each time.
  for (const auto& [text, detail] : std::initializer_list<Broken>{
           {"<html>not json</html>", "Could not fetch a valid release JSON from the remote"},
           {"[1, 2]", "Could not fetch a valid release JSON from the remote"},
           {R"({"version": "latest", "platforms": {}})",
            "Could not fetch a valid release JSON from the remote"},
           {R"({"version": "0.9.0"})", "Could not fetch a valid release JSON from the remote"},
           {R"({"version": "0.9.0", "platforms": {"windows-x86_64": {}}})",
            "the platform `linux-x` was not found in the response `platforms` object"},
           {R"({"version": "0.9.0", "platforms": {"linux-x": {"url": 7}}})",
            "Could not fetch a valid release JSON from the remote"},
       }) {
    auto read = read_release_feed(text, "0.3.3", "linux-x");
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().kind, FailureKind::no_release) << text;
    EXPECT_EQ(read.error().detail, detail) << text;
    EXPECT_EQ(update_error_text(read.error()),
              "There is no update for this computer's system yet.");
  }
}

TEST_F(English, EveryFailureKindHasItsMessage) {
  // This kind builds its message from the two version fields and not from the detail, so both are
  // filled in here.
  UpdateFailure other_version = failure(FailureKind::signed_other, "");
  other_version.signed_version = "0.3.5";
  other_version.announced = "0.3.4";
  struct Case {
    UpdateFailure failed;
    std::string message;
  };
  for (const auto& [failed, message] : std::vector<Case>{
           {failure(FailureKind::bad_signature, "x"),
            "The update was refused: it isn't signed with Lanternix's key. Nothing was installed."},
           {other_version, "The update was refused: it was signed for 0.3.5, not the 0.3.4 it "
                           "claims to be. Nothing was installed."},
           {failure(FailureKind::unsigned_version, "x"),
            "The update was refused: its signature doesn't say which version it is. Nothing was "
            "installed."},
           {failure(FailureKind::other, "disk full"), "disk full"},
       }) {
    EXPECT_EQ(update_error_text(failed), message);
  }
  for (auto kind : {FailureKind::unreachable, FailureKind::stalled, FailureKind::wrong_format}) {
    EXPECT_NE(update_error_text(failure(kind, "x")).find("lanternix.dev"), std::string::npos);
  }
  EXPECT_NE(update_error_text(failure(FailureKind::stalled, "x")).find("\"Check now\""),
            std::string::npos);
  // English is switched off by hand to reach the Chinese text; TearDown restores the setting that
  // SetUp saved.
  core::set_language_english(false);
  EXPECT_EQ(update_error_text(failure(FailureKind::bad_signature, "x")),
            "更新被拒绝了：它没有 Lanternix 的签名。什么都没有安装。");
}

class Signatures : public English {
protected:
  void SetUp() override {
    // Overriding SetUp replaces the base's, so it is called by hand; without it was_english_ would
    // keep its initial false and TearDown would set that.
    English::SetUp();
    auto dir = lanternix::testing::TempDir::create("lanternix-minisign-");
    ASSERT_TRUE(dir) << dir.error();
    dir_ = std::move(*dir);
    // key_ is the one the updater is set to; stranger_ makes well-formed signatures that must
    // still be refused.
    key_ = make_signing_key(dir_.path(), "release");
    stranger_ = make_signing_key(dir_.path(), "stranger");
    package_ = dir_.path() / "package";
    std::string content(100000, 'p');
    content.append("end");
    ASSERT_TRUE(base::write_file_atomic(package_, content));
  }

  // Takes the updater's usual way, with the key from the setting and the signature file as Base64;
  // tests that vary the key, the file or the encoding call verify_update themselves.
  std::expected<void, UpdateFailure> verify(const std::string& signature_file,
                                            const std::string& announced = "0.3.4") {
    return verify_update(key_.setting, base64(signature_file), announced, package_);
  }

  lanternix::testing::TempDir dir_;
  SigningKey key_;
  SigningKey stranger_;
  fs::path package_;
};

TEST_F(Signatures, AcceptsTheReleaseKeysSignatureOfTheAnnouncedVersion) {
  EXPECT_TRUE(
      verify(sign_file(key_, package_, "timestamp:1764581400\tfile:package\tversion:0.3.4")));
  // The legacy form signs the file itself and not its BLAKE2b-512 hash, and must pass as well.
  EXPECT_TRUE(verify(sign_file(key_, package_, "version:0.3.4", /*legacy=*/true)));
  // The setting may also hold the key file itself or its key line.
  const auto signature = base64(sign_file(key_, package_, "version:0.3.4"));
  const auto key_file = file_text(key_.public_file);
  EXPECT_TRUE(verify_update(key_file, signature, "0.3.4", package_));
  EXPECT_TRUE(
      verify_update(key_file.substr(key_file.find('\n') + 1), signature, "0.3.4", package_));
  // and the feed may carry the signature file as it is.
  EXPECT_TRUE(
      verify_update(key_.setting, sign_file(key_, package_, "version:0.3.4"), "0.3.4", package_));
}

TEST_F(Signatures, RefusesWhatTheReleaseKeyDidNotSign) {
  const std::string good = sign_file(key_, package_, "version:0.3.4");
  const std::string by_stranger = sign_file(stranger_, package_, "version:0.3.4");

  // The same signature over a file with one byte changed.
  const fs::path changed = dir_.path() / "changed";
  // As long as the package, with only the last letter in another case, so the length can't give it
  // away.
  std::string changed_content(100000, 'p');
  changed_content.append("enD");
  ASSERT_TRUE(base::write_file_atomic(changed, changed_content));
  auto tampered = verify_update(key_.setting, base64(good), "0.3.4", changed);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().kind, FailureKind::bad_signature);

  // A trusted comment edited after signing (claiming another version) breaks the global one.
  std::string relabelled = good;
  relabelled.replace(relabelled.find("version:0.3.4"), 13, "version:0.3.9");
  // 0.3.9 is announced too, so the version comparison would pass and only the global signature,
  // which covers the trusted comment, can refuse.
  auto edited = verify(relabelled, "0.3.9");
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().kind, FailureKind::bad_signature);

  // Another key's signature; then the same signature with the release key's id written in.
  auto foreign = verify(by_stranger);
  ASSERT_FALSE(foreign);
  // The key id differs, which is what this detail reports.
  EXPECT_EQ(foreign.error().detail, "the signature was made by another key");
  // 56 Base64 characters are the 42 bytes of the key line: 2 for "Ed", 8 for the key id, 32 for
  // the key.
  auto key_line = base::base64_decode(
      file_text(key_.public_file).substr(file_text(key_.public_file).find('\n') + 1, 56));
  ASSERT_TRUE(key_line);
  const auto lines_at = by_stranger.find('\n') + 1;
  // 74 bytes (2 + 8 + 64) take 100 characters in padded Base64, so the changed line fits back into
  // the same span.
  auto sig_line = base::base64_decode(by_stranger.substr(lines_at, 100));
  ASSERT_TRUE(sig_line);
  // Bytes 2 to 9 hold the key id in both lines. With the release key's id written in, the ids
  // agree, and the refusal must come from the signature itself.
  std::copy(key_line->begin() + 2, key_line->begin() + 10, sig_line->begin() + 2);
  std::string forged = by_stranger;
  forged.replace(lines_at, 100, base::base64_encode(*sig_line));
  auto disguised = verify(forged);
  ASSERT_FALSE(disguised);
  EXPECT_EQ(disguised.error().kind, FailureKind::bad_signature);

  for (const std::string& garbage :
       {std::string("%%% not base64 %%%"), base64("untrusted comment: x\nshort"), std::string()}) {
    auto refused = verify_update(key_.setting, garbage, "0.3.4", package_);
    ASSERT_FALSE(refused) << garbage;
    EXPECT_EQ(refused.error().kind, FailureKind::bad_signature) << garbage;
  }
  // A setting that can't be read as a key refuses the update too, though the signature is good.
  auto bad_key = verify_update("bm90IGEga2V5", base64(good), "0.3.4", package_);
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().kind, FailureKind::bad_signature);
}

TEST_F(Signatures, TheSignedVersionMustBeStatedAndMatch) {
  // Both signatures are valid here, so what fails is the version check that follows them.
  auto unstated = verify(sign_file(key_, package_, "timestamp:1764581400\tfile:package"));
  ASSERT_FALSE(unstated);
  EXPECT_EQ(unstated.error().kind, FailureKind::unsigned_version);

  auto other = verify(sign_file(key_, package_, "version:0.3.5"), "0.3.4");
  ASSERT_FALSE(other);
  EXPECT_EQ(update_error_text(other.error()),
            "The update was refused: it was signed for 0.3.5, not the 0.3.4 it claims to be. "
            "Nothing was installed.");

  // A space ends a field as a tab does, so the version is found behind "file:a".
  EXPECT_EQ(signed_version("timestamp:1\tfile:a version:1.2.3"), "1.2.3");
  // The name must begin its field, which rules out "myversion:", and a field with nothing after
  // the colon states no version.
  EXPECT_FALSE(signed_version("myversion:1.2.3 version:"));
}

} // namespace
} // namespace lanternix::app::updates
