/*
 * Checks where the vault key comes from at a start and where it is kept. obtain_vault_key takes
 * the data folder, a file-only flag and an opener for the keychain, and returns the key with its
 * source, "keyring" or "file", and at times a previous key. The fixture works against a test
 * Secret Service, while small Keychain classes act out a keychain that cannot be written or read.
 * The thread through the tests is that a start fails with an error where a second key would cut
 * off what the first one sealed; a damaged file in file mode is the exception shown here.
 */
#include "base/app_id.hpp"
#include "base/base64.hpp"
#include "base/files.hpp"
#include "core/language.hpp"
#include "core/store/vault.hpp"
#include "testing/harness/secret_service.hpp"
#include "testing/harness/temp_dir.hpp"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
#include <libsecret/secret.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sstream>
#include <sys/stat.h>

namespace lanternix::core {
namespace {

namespace fs = std::filesystem;

// A file that is missing gives 0, which differs from the modes expected below, so the comparison
// itself fails.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// The unpadded form is also what the key file and the keychain item hold, so the three can be
// compared as text.
std::string key_text(const VaultKey& key) {
  return base::base64_encode(key.bytes().data(), key.bytes().size(), base::Padding::without);
}

// The same item attributes the product uses, for arranging and inspecting items.
const SecretSchema* item_schema() {
  // Static, because callers get a pointer to it. DONT_MATCH_NAME makes libsecret search by the
  // attributes alone and leave the schema name out of the match; the null entry ends the attribute
  // list.
  static const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &schema;
}

// The attributes are name and value pairs ended by nullptr. No error is asked for, so clearing an
// item that does not exist passes quietly.
void clear_item(const std::string& service) {
  secret_password_clear_sync(item_schema(), nullptr, nullptr, "service", service.c_str(),
                             "username", "vault", nullptr);
}

std::optional<std::string> item_text(const std::string& service) {
  gchar* found = secret_password_lookup_sync(item_schema(), nullptr, nullptr, "service",
                                             service.c_str(), "username", "vault", nullptr);
  // Null covers both an absent item and a failed lookup, since no error was requested.
  if (!found) {
    return std::nullopt;
  }
  std::string text(found);
  // The string belongs to libsecret and needs its own free function, so the text is copied first.
  secret_password_free(found);
  return text;
}

// Returns void because ASSERT_TRUE needs that. An item with the same attributes is overwritten,
// which lets a test store several texts in turn.
void store_item(const std::string& service, const std::string& text) {
  ASSERT_TRUE(secret_password_store_sync(item_schema(), SECRET_COLLECTION_DEFAULT, "test",
                                         text.c_str(), nullptr, nullptr, "service", service.c_str(),
                                         "username", "vault", nullptr));
}

// Every test gets its own item, so tests sharing one keyring in one process do not meet.
class VaultKeySource : public ::testing::Test {
protected:
  void SetUp() override {
    auto session = testing::shared_secret_service();
    ASSERT_TRUE(session) << session.error();
    // Static, so it counts on across the tests in this process; together with the process id it
    // makes the item name unique.
    static std::atomic<int> counter{0};
    service_ = "test.coreb.vault." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    clear_item(service_);
  }
  // The keyring outlives the test, so the item has to be removed here as well as in SetUp.
  void TearDown() override { clear_item(service_); }

  // One start of the program against this test's own item. Calling it twice in a test plays a
  // restart with the same folder and keychain.
  std::expected<VaultChoice, std::string> obtain() {
    return obtain_vault_key(dir_.path(), false,
                            [this] { return secret_service_keychain(service_); });
  }

  testing::TempDir dir_ = testing::TempDir::create("lanternix-core-").value();
  std::string service_;
};

TEST_F(VaultKeySource, AFirstStartStoresANewKeyInTheKeychain) {
  auto first = obtain();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->source, "keyring");
  auto stored = item_text(service_);
  ASSERT_TRUE(stored);
  // 43 is the length of 32 bytes in base64 without padding: ten groups of three bytes give 40
  // characters and the last two bytes give 3.
  EXPECT_EQ(stored->size(), 43u);
  EXPECT_EQ(stored->find('='), std::string::npos);
  EXPECT_EQ(*stored, key_text(first->key));
  EXPECT_FALSE(fs::exists(dir_.path() / "vault.key"));

  // The second start must find the stored key and not make another.
  auto again = obtain();
  ASSERT_TRUE(again);
  EXPECT_EQ(key_text(again->key), key_text(first->key));
  EXPECT_EQ(again->source, "keyring");
}

TEST_F(VaultKeySource, AKeyFileMovesIntoTheKeychain) {
  std::string text = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  // The newline at the end is accepted when the file is read and is not carried over: the item
  // must equal text alone.
  ASSERT_TRUE(base::write_file_atomic(dir_.path() / "vault.key", text + "\n", 0600));
  auto moved = obtain();
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->source, "keyring");
  EXPECT_EQ(key_text(moved->key), text);
  EXPECT_EQ(item_text(service_), text);
  // With the key held by the keychain, the file copy is removed.
  EXPECT_FALSE(fs::exists(dir_.path() / "vault.key"));
}

TEST_F(VaultKeySource, ADamagedKeychainItemStopsTheBootInTheCurrentLanguage) {
  // Two kinds of damage: text that is not base64 at all, and base64 of only 16 bytes, which is the
  // wrong length for a key.
  const std::vector<std::string> damaged{"not base64!", base::base64_encode(std::string(16, 'k'))};
  for (const std::string& text : damaged) {
    store_item(service_, text);
    // The message names the product's own identifier whatever item was read.
    set_language_english(true);
    // The message is put together during the call, so the language must be set before each start
    // and not before the comparison.
    auto english = obtain();
    set_language_english(false);
    auto chinese = obtain();
    ASSERT_FALSE(english);
    ASSERT_FALSE(chinese);
    EXPECT_EQ(english.error(), "The Lanternix key in the system keychain (" +
                                   std::string(base::app_identifier) + ") is damaged.");
    EXPECT_EQ(chinese.error(),
              "系统钥匙串里的 Lanternix 密钥（" + std::string(base::app_identifier) + "）已损坏。");
    // The damaged item stays as it was and no file key appears beside it, so the failed start
    // changes nothing.
    EXPECT_EQ(item_text(service_), text);
    EXPECT_FALSE(fs::exists(dir_.path() / "vault.key"));
  }
}

TEST_F(VaultKeySource, OnlyTheExactFileModeKeepsTheKeyOutOfTheKeychain) {
  // "File" is not "file": the keychain path is taken.
  clear_item(std::string(base::app_identifier));
  ::setenv("LANTERNIX_VAULT", "File", 1);
  // Without an opener the call uses the environment variable and the product's own item, not the
  // fixture's. That is why the item named by app_identifier is cleared before and after.
  auto keychain = obtain_vault_key(dir_.path());
  ASSERT_TRUE(keychain) << keychain.error();
  EXPECT_EQ(keychain->source, "keyring");

  ::setenv("LANTERNIX_VAULT", "file", 1);
  auto file = obtain_vault_key(dir_.path());
  ::unsetenv("LANTERNIX_VAULT");
  // Done before the assertions on file, which may leave the test early.
  clear_item(std::string(base::app_identifier));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->source, "file");
  EXPECT_EQ(mode_of(dir_.path() / "vault.key"), 0600u);
  // File mode makes a key of its own even though one was stored in the keychain a moment ago.
  EXPECT_NE(key_text(file->key), key_text(keychain->key));
}

// A keychain that can be opened and read, and is empty, but takes no new item.
class RefusingKeychain final : public Keychain {
public:
  std::expected<std::optional<std::string>, std::string> read_secret() override {
    // A success holding an empty optional says that there is no item; a keychain that cannot be
    // read returns unexpected instead.
    return std::optional<std::string>();
  }
  std::expected<void, std::string> store_secret(std::string_view) override {
    return std::unexpected("the collection is read-only");
  }
};

TEST(VaultKeyFile, AFileKeyStaysInItsFileWhenTheKeychainWillNotTakeIt) {
  auto dir = testing::TempDir::create("lanternix-core-").value();
  std::string text = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  ASSERT_TRUE(base::write_file_atomic(dir.path() / "vault.key", text, 0600));
  // The key cannot move, so it must be used from the file. Removing the file before the store had
  // succeeded would lose the only copy.
  auto kept = obtain_vault_key(dir.path(), false, [] {
    return std::expected<std::unique_ptr<Keychain>, std::string>(
        std::make_unique<RefusingKeychain>());
  });
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->source, "file");
  EXPECT_EQ(key_text(kept->key), text);
  EXPECT_TRUE(fs::exists(dir.path() / "vault.key"));
}

TEST(VaultKeyFile, FileModeReplacesADamagedFileAndCreatesAPrivateFolder) {
  auto dir = testing::TempDir::create("lanternix-core-").value();
  // Neither level exists yet, so the call has to create the folders as well as the key.
  fs::path data = dir.path() / "new" / "data";
  auto unused = [] {
    return std::expected<std::unique_ptr<Keychain>, std::string>(std::unexpected("not asked"));
  };
  auto made = obtain_vault_key(data, true, unused);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->source, "file");
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "vault.key"), 0600u);
  EXPECT_EQ(read_vault_file(data).has_value(), true);

  ASSERT_TRUE(base::write_file_atomic(data / "vault.key", "c2hvcnQ", 0600));
  // In file mode a damaged key file is replaced by a new key, whereas a damaged keychain item
  // stops the start.
  auto replaced = obtain_vault_key(data, true, unused);
  ASSERT_TRUE(replaced);
  EXPECT_NE(key_text(replaced->key), key_text(made->key));
  // The file holds the key text exactly, with no newline added.
  EXPECT_EQ(base::read_file(data / "vault.key").value(), key_text(replaced->key));
}

TEST(VaultKeyFile, AKeyFileThatCannotBeWrittenStopsTheBoot) {
  auto dir = testing::TempDir::create("lanternix-core-").value();
  // A folder where the file should go: the key could not be kept for the next start.
  fs::create_directory(dir.path() / "vault.key");
  // File mode is asked for, so a key that cannot be written has no other place to go. The error
  // must name vault.key so that the user can find the obstacle.
  auto made = obtain_vault_key(dir.path(), true, [] {
    return std::expected<std::unique_ptr<Keychain>, std::string>(std::unexpected("no"));
  });
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find("vault.key"), std::string::npos) << made.error();
}

// A keychain that is there but cannot be read this time (locked, its service hanging up).
class UnreadableKeychain final : public Keychain {
public:
  std::expected<std::optional<std::string>, std::string> read_secret() override {
    // An error and not an empty optional: a key may be in there, so the caller must not conclude
    // that none exists.
    return std::unexpected("the collection is locked");
  }
  std::expected<void, std::string> store_secret(std::string_view) override {
    return std::unexpected("the collection is locked");
  }
};

// Opening succeeds and the first read fails, which is a different case from having no service at
// all.
KeychainOpener unreadable() {
  return [] {
    return std::expected<std::unique_ptr<Keychain>, std::string>(
        std::make_unique<UnreadableKeychain>());
  };
}

TEST_F(VaultKeySource, AKeychainThatHeldTheKeyIsNeverReplacedByASecondKey) {
  auto first = obtain();
  ASSERT_TRUE(first) << first.error();
  // A marker left beside the data once the keychain holds the key. It is what later tells a
  // keychain that cannot be read from one that never had a key.
  EXPECT_TRUE(fs::exists(dir_.path() / "vault.keyring"));
  // The keychain fails at the next start: the boot stops rather than make a file key.
  set_language_english(true);
  // With the marker present an unreadable keychain is an error. In the next test the folder has no
  // marker, and the same keychain leads to a file key.
  auto locked = obtain_vault_key(dir_.path(), false, unreadable());
  set_language_english(false);
  ASSERT_FALSE(locked);
  EXPECT_NE(locked.error().find("the collection is locked"), std::string::npos) << locked.error();
  EXPECT_FALSE(fs::exists(dir_.path() / "vault.key"));
  // After the failed start the fixture's keychain is readable again and still gives the first key.
  auto again = obtain();
  ASSERT_TRUE(again);
  EXPECT_EQ(key_text(again->key), key_text(first->key));
}

TEST_F(VaultKeySource, AFileKeyBesideTheKeychainKeyIsKeptUntilItsSecretsMoved) {
  // A start without a readable keychain (and no sign of a key in it) made a file key F, and
  // sealed with it; the keychain meanwhile held K.
  auto made = obtain_vault_key(dir_.path(), false, unreadable());
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->source, "file");
  std::string keychain_text = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  // Now two different keys exist, one in the item and one in the file. Had the item been empty,
  // the file key would have moved into it.
  store_item(service_, keychain_text);
  auto both = obtain();
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->source, "keyring");
  EXPECT_EQ(key_text(both->key), keychain_text);
  // With K in the keychain and F in the file, key is K and previous is F. What was sealed with F
  // can then still be opened, and for the same reason the file is not deleted yet.
  ASSERT_TRUE(both->previous);
  EXPECT_EQ(key_text(*both->previous), key_text(made->key));
  EXPECT_TRUE(fs::exists(dir_.path() / "vault.key")) << "the file key stays until moved";
}

TEST(VaultKeyFile, AKeyFileOthersCanReadIsRefusedAndLeftAsItIs) {
  auto dir = testing::TempDir::create("lanternix-core-").value();
  std::string text = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  ASSERT_TRUE(base::write_file_atomic(dir.path() / "vault.key", text, 0600));
  // Three ways to be too open: 0644 lets group and others read, 0640 the group alone, and 0606
  // leaves the group out but lets others read and write.
  for (unsigned wide : {0644u, 0640u, 0606u}) {
    ::chmod((dir.path() / "vault.key").c_str(), wide);
    // The refusal applies in file mode and also when the keychain is tried first.
    for (bool file_only : {true, false}) {
      auto refused = obtain_vault_key(dir.path(), file_only, unreadable());
      ASSERT_FALSE(refused) << std::oct << wide;
      EXPECT_NE(refused.error().find("vault.key"), std::string::npos) << refused.error();
    }
    // The file is neither rewritten nor removed by the refusal.
    EXPECT_EQ(base::read_file(dir.path() / "vault.key").value(), text);
  }
  ::chmod((dir.path() / "vault.key").c_str(), 0600);
  // Narrowing the mode is all it takes: the same key loads again.
  auto kept = obtain_vault_key(dir.path(), true, unreadable());
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(key_text(kept->key), text);
}

// Without any Secret Service. GLib keeps the first session bus it connects to, so this runs in a
// child process of its own that has never seen the test keyring.
TEST(VaultKeyNoService, FallsBackToAPrivateFileAndSaysSoOnce) {
  // The threadsafe style starts the test program afresh for the child and does not just fork, so
  // no bus connection from earlier tests is carried over. The child runs this test from its start
  // and so has a folder of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto dir = testing::TempDir::create("lanternix-core-").value();
  auto run = [&] {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lanternix-test-bus", 1);
    ::unsetenv("LANTERNIX_VAULT");
    // The default logger is pointed at a string, so the warning can be examined after both calls.
    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
    auto first = obtain_vault_key(dir.path());
    auto second = obtain_vault_key(dir.path());
    std::string text = log.str();
    // Counts every occurrence of the phrase, going on one character after the last find. Two
    // starts must leave the count at 1.
    size_t warnings = 0;
    for (size_t at = text.find("no secret service ("); at != std::string::npos;
         at = text.find("no secret service (", at + 1)) {
      ++warnings;
    }
    // first and second are tested before they are used, so a failed start gives false and not a
    // read of an empty result.
    bool ok = first && second && first->source == "file" && second->source == "file" &&
              key_text(first->key) == key_text(second->key) &&
              mode_of(dir.path() / "vault.key") == 0600 && warnings == 1 &&
              text.find("); keeping the vault key in a file") != std::string::npos &&
              text.find("[warning]") != std::string::npos;
    // The parent matches the child's error output against "fallback ok", so the verdict goes to
    // stderr; the log follows it to explain a failure.
    std::cerr << (ok ? "fallback ok" : "fallback wrong") << "\n" << text;
    std::error_code ignored;
    fs::remove_all(dir.path(), ignored); // _Exit skips the folder's destructor
    // Ends the child at once, without static destructors or exit handlers, and the exit code
    // repeats the verdict.
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "fallback ok");
}

} // namespace
} // namespace lanternix::core
