/*
 * Boots a real core on a temporary data folder and checks what the boot makes, reads back or
 * refuses. A test that needs earlier data writes it through a store of its own, or through a first
 * core, and lets that go before it boots on the same folder; the opened core and the recorded
 * events then show the outcome. The language setting and the environment variables belong to the
 * whole process, so tests that change the language put Chinese back, and variables are changed
 * through scoped objects.
 */
#include "base/app_id.hpp"
#include "base/base64.hpp"
#include "base/files.hpp"
#include "core/core.hpp"
#include "core/language.hpp"
#include "core/store/kv.hpp"
#include "core/store/secrets.hpp"
#include "testing/harness/scoped_env.hpp"
#include "testing/harness/secret_service.hpp"
#include "testing/harness/temp_dir.hpp"

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace lanternix::core {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::ScopedEnv;

// Answers the permission bits alone, without the file type. A path that can't be examined gives 0,
// which matches none of the expected modes, so a missing file fails the comparison.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

class RecordingSink final : public EventSink {
public:
  void emit(std::string_view name, json::value payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), std::move(payload));
  }
  // Hands out a copy made under the lock, so a test can walk the events while more are still being
  // sent.
  std::vector<std::pair<std::string, json::value>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json::value>> events_;
};

// Boots with the key in a file, so these tests leave every keychain alone.
class CoreBoot : public ::testing::Test {
protected:
  // Every call opens the same folder, so a later boot finds what an earlier one stored. The null
  // argument is the desktop, which these tests do without.
  std::expected<std::shared_ptr<Core>, std::string> boot() {
    return open_core(data(), sink_, nullptr);
  }
  fs::path data() const { return dir_.path() / "data"; }
  // Arranges the store before the boot.
  void arrange(const std::function<void(Store&)>& write) {
    // The folder is made here because this usually runs before any boot has made it; in the loops
    // it runs again on a folder that is already there, and that has to succeed too. A failed
    // ASSERT leaves only this helper: the failure is recorded and the calling test goes on.
    ASSERT_TRUE(base::create_private_dir(data()));
    auto store = Store::open(data());
    ASSERT_TRUE(store) << store.error();
    // The store is a local, so it is gone again by the time the test boots.
    write(*store);
  }

  testing::TempDir dir_ = testing::TempDir::create("lanternix-core-").value();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  ScopedEnv vault_mode_{"LANTERNIX_VAULT", "file"};
};

TEST_F(CoreBoot, AFirstBootMakesAPrivateFolderAndStartsEmpty) {
  auto core = boot();
  ASSERT_TRUE(core) << core.error();
  Core& c = **core;
  EXPECT_EQ(mode_of(data()), 0700u);
  EXPECT_EQ(mode_of(data() / "lanternix.sqlite"), 0600u);
  EXPECT_EQ(mode_of(data() / "vault.key"), 0600u);
  EXPECT_EQ(c.vault_source, "file");
  // The file holds the key's 32 bytes as base64 text without padding: 43 characters, where padding
  // would add one "=".
  EXPECT_EQ(base::read_file(data() / "vault.key").value(),
            base::base64_encode(c.vault_key.bytes().data(), 32, base::Padding::without));
  EXPECT_EQ(c.workspaces.current_id(), "personal");
  EXPECT_EQ(c.events->current()->get(), "personal");
  EXPECT_EQ(c.prefs, prefs_defaults());
  EXPECT_EQ(c.claude_status.status, json::parse(R"({"installed":false,"loggedIn":false})"));
  EXPECT_EQ(c.approvals.approval_wait(), std::chrono::seconds(600));
  auto refused = c.approvals.verifier()->verify_decision(ScreenContext{"s", "Tab", std::nullopt},
                                                         "t", "lanternix.approval", "a1");
  // Remote access never started: the installed verifier refuses for that reason.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "remote_off");
  // The core's reference to itself has to be a weak one. A strong one would keep the record alive,
  // and the expiry check at the end would fail.
  EXPECT_EQ(c.self_ref.get()->lock().get(), &c);
  EXPECT_FALSE(language_is_english());
  // The record is not shared anywhere else and nothing keeps it alive.
  std::weak_ptr<Core> weak = *core;
  // From here on `c` refers to a core that may be gone and must not be used.
  core->reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(CoreBoot, OnlyTheExactLocaleEnSwitchesToEnglish) {
  // The stored values are JSON texts, hence the inner quotes; "1" is a number, not a string.
  for (auto [stored, english] : std::vector<std::pair<std::string, bool>>{{"\"en\"", true},
                                                                          {"\"EN\"", false},
                                                                          {"\"en-US\"", false},
                                                                          {"1", false},
                                                                          {"\"zh\"", false}}) {
    arrange([&](Store& store) { ASSERT_TRUE(kv_set_text(store, "locale", stored)); });
    // Starts from the opposite language, so the boot has to set it itself in both directions. For
    // "zh" the language is English here and must be Chinese after the boot.
    set_language_english(!english);
    auto core = boot();
    ASSERT_TRUE(core) << core.error();
    EXPECT_EQ(language_is_english(), english) << stored;
  }
  set_language_english(false);
}

TEST_F(CoreBoot, ALegacyClaudeTokenIsRemovedAndNoted) {
  arrange([](Store& store) { ASSERT_TRUE(secret_put(store, "claude_token", "old")); });
  auto core = boot();
  ASSERT_TRUE(core) << core.error();
  auto token = secret_get((*core)->store, "claude_token");
  // Two layers are checked: the read itself must succeed, and the value inside it must be absent.
  ASSERT_TRUE(token);
  EXPECT_FALSE(*token);
  EXPECT_EQ(kv_flag((*core)->store, "claude_token_removed"), true);
}

TEST_F(CoreBoot, AnActiveWorkspaceThatIsNotHereFallsBackToPersonal) {
  // No account is stored here, so a personal workspace with an owner's id is as unknown as a team
  // that is gone. The plain "personal" simply stays.
  for (std::string_view remembered : {"\"team-gone\"", "\"personal:someone\"", "\"personal\""}) {
    arrange([&](Store& store) { ASSERT_TRUE(kv_set_text(store, "active_ws", remembered)); });
    auto core = boot();
    ASSERT_TRUE(core) << core.error();
    EXPECT_EQ((*core)->workspaces.current_id(), "personal") << remembered;
  }
}

TEST_F(CoreBoot, TheSignedInAccountOwnsItsPersonalAndTeamWorkspaces) {
  {
    // Writing the account needs the vault key, so a first boot makes it. The block ends before the
    // second boot, which lets the first core go and makes the second read everything from disk.
    auto first = boot();
    ASSERT_TRUE(first) << first.error();
    Core& c = **first;
    ASSERT_TRUE(
        secret_write(c.store, c.vault_key.bytes(), "account",
                     R"({"token":"t","name":"N","email":"e@x","picture":null,"user_id":"u1"})"));
    // The two team rows differ in who "me" is: "mine" names the signed-in user u1, "theirs" names
    // u2.
    ASSERT_TRUE(c.store.execute(
        "INSERT INTO workspaces (id, team, data) VALUES (?, 1, ?), (?, 1, ?)", "mine",
        R"({"name":"Mine","me":{"memberId":"m1","roleId":"r","isAdmin":false,)"
        R"("email":"e@x","userId":"u1"}})",
        "theirs",
        R"({"name":"Theirs","me":{"memberId":"m2","roleId":"r","isAdmin":false,)"
        R"("email":"o@x","userId":"u2"}})"));
    // The remembered workspace exists but belongs to u2, so the next boot must fall back to u1's
    // personal one.
    ASSERT_TRUE(kv_set_string(c.store, "active_ws", "theirs"));
  }
  auto core = boot();
  ASSERT_TRUE(core) << core.error();
  Core& c = **core;
  EXPECT_EQ(personal_workspace_id(c), "personal:u1");
  EXPECT_EQ(c.workspaces.current_id(), "personal:u1");
  EXPECT_TRUE(workspace_is_local(c, "personal"));
  EXPECT_TRUE(workspace_is_local(c, "personal:u1"));
  EXPECT_FALSE(workspace_is_local(c, "personal:u2"));
  EXPECT_TRUE(workspace_is_local(c, "mine"));
  // Having a row is not enough to be local; the row's user must also be the signed-in one.
  EXPECT_FALSE(workspace_is_local(c, "theirs"));
  EXPECT_FALSE(workspace_is_local(c, "nowhere"));
  auto mine = load_workspace(c, "mine");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->name, "Mine");
  auto missing = load_workspace(c, "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
}

TEST_F(CoreBoot, AWorkspaceDocumentThatIsNotJsonStopsTheBoot) {
  arrange([](Store& store) {
    ASSERT_TRUE(
        store.execute("INSERT INTO workspaces (id, team, data) VALUES ('personal', 0, 'broken')"));
  });
  auto core = boot();
  ASSERT_FALSE(core);
  // Checks only how the message starts and leaves the wording after it free.
  EXPECT_TRUE(core.error().starts_with("invalid data: ")) << core.error();
}

TEST_F(CoreBoot, ADataFolderThatCannotBeMadeStopsTheBoot) {
  // A plain file stands where a parent folder is needed, so making the folder fails whatever
  // rights the tests run with.
  ASSERT_TRUE(base::write_file_atomic(dir_.path() / "file", "x", 0600));
  auto core = open_core(dir_.path() / "file" / "data", sink_, nullptr);
  ASSERT_FALSE(core);
  EXPECT_NE(core.error().find("Not a directory"), std::string::npos) << core.error();
}

TEST_F(CoreBoot, TheToolsLogKeepsItsNewest400LinesAndAnnouncesEach) {
  auto core = boot();
  ASSERT_TRUE(core) << core.error();
  // The boot may have sent events of its own, so only those after this point are counted.
  size_t before = sink_->events().size();
  for (int i = 1; i <= 401; ++i) {
    tools_log_push(**core, "line " + std::to_string(i));
  }
  auto& log = (*core)->tools.log;
  ASSERT_EQ(log.size(), 400u);
  EXPECT_EQ(log.front(), "line 2");
  EXPECT_EQ(log.back(), "line 401");
  auto events = sink_->events();
  ASSERT_EQ(events.size() - before, 401u);
  EXPECT_EQ(events.back().first, "tools");
  EXPECT_EQ(events.back().second, json::parse(R"({"line":"line 401"})"));
}

TEST_F(CoreBoot, TheRuntimeFileGoesOnlyWhenItNamesThisProcess) {
  fs::path file = dir_.path() / "runtime.json";
  ScopedEnv allow("LANTERNIX_ALLOW_ENV", "1");
  ScopedEnv path("LANTERNIX_RUNTIME_FILE", file.c_str());
  // The file stays when the process id is another one, when the right id is given as text, and
  // when the content can't be parsed. Only the right id as a number removes it.
  for (auto [content, removed] : std::vector<std::pair<std::string, bool>>{
           {R"({"pid":1,"port":7466})", false},
           {R"({"pid":")" + std::to_string(::getpid()) + "\"}", false},
           {"not json", false},
           {R"({"pid":)" + std::to_string(::getpid()) + R"(,"port":7466})", true}}) {
    // Written anew on each pass, so no case depends on what the one before left behind.
    ASSERT_TRUE(base::write_file_atomic(file, content, 0600));
    runtime_file_cleanup();
    EXPECT_EQ(!fs::exists(file), removed) << content;
  }
}

const SecretSchema* item_schema() {
  // Static because the caller gets a pointer to it. Items are matched by the two attributes and
  // not by the schema's name, and the entry with a null name ends the attribute list.
  static const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &schema;
}

TEST_F(CoreBoot, ADamagedKeychainItemFailsTheBootInTheStoredLanguage) {
  auto session = testing::shared_secret_service();
  ASSERT_TRUE(session) << session.error();
  // Takes the place of the fixture's file mode for this test, so that the boots turn to the
  // keychain.
  ScopedEnv keychain("LANTERNIX_VAULT", nullptr);
  std::string service(base::app_identifier);
  // The attributes are name and value pairs that a null must end. The two nulls before them are
  // the cancellable and the error, so a failure shows only in the result.
  ASSERT_TRUE(secret_password_store_sync(item_schema(), SECRET_COLLECTION_DEFAULT, "test",
                                         "damaged", nullptr, nullptr, "service", service.c_str(),
                                         "username", "vault", nullptr));
  // No locale is stored yet, so this boot fails in Chinese. The next one finds "en", and its
  // English message shows that the language is read before the key.
  auto chinese = boot();
  arrange([](Store& store) { ASSERT_TRUE(kv_set_string(store, "locale", "en")); });
  auto english = boot();
  // The damaged item and the language are cleared up before the first ASSERT below, which would
  // otherwise leave the test with both still in place.
  secret_password_clear_sync(item_schema(), nullptr, nullptr, "service", service.c_str(),
                             "username", "vault", nullptr);
  set_language_english(false);
  ASSERT_FALSE(chinese);
  ASSERT_FALSE(english);
  EXPECT_EQ(chinese.error(), "系统钥匙串里的 Lanternix 密钥（dev.lanternix.app）已损坏。");
  EXPECT_EQ(english.error(),
            "The Lanternix key in the system keychain (dev.lanternix.app) is damaged.");
  // A damaged keychain item must not make the boot fall back to a key file.
  EXPECT_FALSE(fs::exists(data() / "vault.key"));

  // With the item gone the same folder boots and keeps its key in the keychain.
  auto healed = boot();
  ASSERT_TRUE(healed) << healed.error();
  EXPECT_EQ((*healed)->vault_source, "keyring");
  secret_password_clear_sync(item_schema(), nullptr, nullptr, "service", service.c_str(),
                             "username", "vault", nullptr);
}

} // namespace
} // namespace lanternix::core
