/*
 * Tests the account requests end to end, from the JSON a caller sends to the answer, the registry
 * file, the login folders, the kv store and the emitted events. The fixture supplies a home
 * folder, and a stub script stands in for Claude Code, so that its calls can be read back from a
 * log. Sign-in is tested with fake terminals found through PATH. The last two tests call the text
 * helpers directly, without a fixture.
 */
#include "core/accounts/account_methods.hpp"
#include "core/accounts/registry.hpp"
#include "core/accounts/scopes.hpp"
#include "core/accounts/terminal.hpp"
#include "core/accounts/tests/home_fixture.hpp"

#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

namespace lanternix::core::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

class Accounts : public HomeFixture {
protected:
  // A missing "result" is recorded as a failure with the whole answer shown, and an empty object
  // is returned in its place; a later at() on that object then throws and ends the test.
  json::object result_of(const std::string& answer) {
    const json::value parsed = json::parse(answer);
    EXPECT_TRUE(parsed.as_object().contains("result")) << answer;
    return parsed.as_object().contains("result") ? parsed.at("result").as_object() : json::object{};
  }
  json::object add(std::string_view label) {
    return result_of(call("accounts.add", R"({"label":)" + json_quoted(label) + "}"));
  }
  fs::path registry() const { return accounts_registry_path(home()); }
  // Makes only two of the items that can be shared, so that a test can also see that an absent one
  // is not linked.
  void shared_items() {
    fs::create_directories(home() / ".claude" / "skills");
    std::ofstream(home() / ".claude" / "CLAUDE.md") << "notes";
  }
};

TEST_F(Accounts, AddRecordsALoginInAFolderOfItsOwn) {
  shared_items();
  const auto account = add("  Work   laptop ");
  const std::string id(account.at("id").as_string());
  const std::string folder = (home() / ".claude-work-laptop").string();
  // Five characters of "acct:" and eight of the id proper.
  ASSERT_EQ(id.size(), 13u);
  EXPECT_TRUE(id.starts_with("acct:"));
  EXPECT_EQ(account.at("label"), "Work laptop");
  EXPECT_EQ(account.at("kind"), "added");
  EXPECT_EQ(account.at("space"), "personal");
  EXPECT_EQ(account.at("configDir"), json::value(folder));
  EXPECT_EQ(account.at("folder"), "~/.claude-work-laptop");
  EXPECT_EQ(account.at("loggedIn"), false);
  EXPECT_TRUE(fs::is_symlink(fs::path(folder) / "CLAUDE.md"));
  EXPECT_TRUE(fs::is_symlink(fs::path(folder) / "skills"));
  // The usual login has no "agents" here, so no dangling link may appear.
  EXPECT_FALSE(fs::exists(fs::path(folder) / "agents"));

  const json::value written = json::parse(file_text(registry()));
  std::vector<std::string> members;
  // Boost.JSON objects keep their insertion order, so this checks the order of the members in the
  // file as well as their names.
  for (const auto& member : written.as_object()) {
    members.emplace_back(member.key());
  }
  EXPECT_EQ(members, (std::vector<std::string>{"version", "teams", "personal"}));
  // The registry keeps the id without its prefix, hence substr(5).
  EXPECT_EQ(written.at("personal").at("accounts"),
            json::parse(R"([{"id":")" + id.substr(5) + R"(","label":"Work laptop","configDir":")" +
                        folder + R"("}])"));
  // The registry may be readable and writable by its owner only.
  EXPECT_EQ(fs::status(registry()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(kv_value(core->store, "claude_login:" + folder)->at("loggedIn"), false);
  EXPECT_TRUE(sink->seen().back().starts_with("accounts {\"id\":\"" + id));

  // The same label again gives the same folder word, and the taken folder is avoided with "-2". A
  // label without any ASCII letter or digit falls back to the word "account".
  EXPECT_EQ(add("Work laptop").at("configDir"), json::value(folder + "-2"));
  EXPECT_EQ(add("办公").at("configDir"), json::value((home() / ".claude-account").string()));
}

TEST_F(Accounts, ARegistryThisProgramCannotReadIsNeverWritten) {
  fs::create_directories(registry().parent_path());
  // Valid JSON, but "teams" is an array where a usable registry has an object. Adding must fail
  // without touching the bytes or leaving a folder behind, while listing still works and offers
  // just the usual login.
  const std::string bytes = R"({"version":1,"teams":[],"personal":{"accounts":[]}})";
  std::ofstream(registry()) << bytes;
  EXPECT_EQ(call("accounts.add", R"({"label":"Ops"})"),
            R"({"error":{"code":"bad_request","message":"没能记到 ~/.solvance/claude-accounts.json：)" +
                registry().string() + R"( isn't a registry this app can read"}})");
  EXPECT_EQ(file_text(registry()), bytes);
  EXPECT_FALSE(fs::exists(home() / ".claude-ops"));
  const auto listed = result_of(call("accounts.list"));
  EXPECT_EQ(listed.at("spaces").at(0).at("accounts").as_array().size(), 1u);
}

TEST_F(Accounts, RemoveSignsOutAndDeletesTheFolderButNotTheSharedItems) {
  shared_items();
  configure(stub_claude().string());
  const auto account = add("Ops");
  const std::string id(account.at("id").as_string());
  const std::string folder(account.at("configDir").as_string());
  EXPECT_EQ(call("accounts.remove", R"({"account":")" + id + R"(","deleteFolder":true})"),
            R"({"result":{"removed":")" + id + R"(","folderDeleted":true,"configDir":")" + folder +
                R"("}})");
  // The folder holds symlinks to the shared items. Deleting it must remove the links and not
  // follow them into ~/.claude, which the next two checks confirm.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(home() / ".claude" / "CLAUDE.md"));
  EXPECT_TRUE(fs::is_directory(home() / ".claude" / "skills"));
  // The stub logs the config folder, a bar and its arguments, so this shows that the logout ran
  // against the removed login and not the usual one.
  EXPECT_NE(file_text(calls_log()).find(folder + "|auth logout"), std::string::npos);
  EXPECT_EQ(json::parse(file_text(registry())).at("personal").at("accounts"), json::array{});
  EXPECT_FALSE(kv_value(core->store, "claude_login:" + folder));
  EXPECT_EQ(sink->seen().back(), "accounts {\"removed\":\"" + id + "\"}");
  // The id is gone after the first removal, so a second one finds nothing.
  EXPECT_EQ(call("accounts.remove", R"({"account":")" + id + R"("})"),
            R"({"error":{"code":"not_found","message":"没有这个 Claude 账号"}})");
}

TEST_F(Accounts, OnlyARealLoginFolderInHomeIsDeleted) {
  configure(stub_claude().string());
  const fs::path elsewhere = home() / "elsewhere";
  fs::create_directories(elsewhere / ".claude-far");
  fs::create_directories(home() / "work");
  fs::create_directory_symlink(elsewhere, home() / ".claude-linked");
  // One path for each reason to refuse: a symlink with a fitting name, a fitting name that is not
  // directly in the home folder, and a folder directly in the home folder whose name doesn't fit.
  const std::vector<fs::path> kept = {home() / ".claude-linked", elsewhere / ".claude-far",
                                      home() / "work"};
  json::array records;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Written to the registry by hand, since adding a login chooses its own folder and could not
    // produce these paths. The ids have eight characters, like generated ones.
    records.push_back(json::object{{"id", "keep000" + std::to_string(i)},
                                   {"label", "Keep"},
                                   {"configDir", kept[i].string()}});
  }
  fs::create_directories(registry().parent_path());
  std::ofstream(registry()) << base::to_json_text(
      json::object{{"version", 1}, {"teams", json::object{}},
                   {"personal", json::object{{"accounts", records}}}});
  // The removal itself succeeds each time; only "folderDeleted" tells that the folder was left.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto answer = result_of(call(
        "accounts.remove", R"({"account":"acct:keep000)" + std::to_string(i) + R"(","deleteFolder":true})"));
    EXPECT_EQ(answer.at("folderDeleted"), false) << kept[i];
    EXPECT_TRUE(fs::exists(kept[i])) << kept[i];
  }
  // The target of the symlink must survive too, not just the link.
  EXPECT_TRUE(fs::is_directory(elsewhere));
}

TEST_F(Accounts, RenameChangesOnlyAddedLogins) {
  const std::string id(add("Ops").at("id").as_string());
  const auto renamed = result_of(call("accounts.rename", R"({"account":")" + id + R"(","label":" Data   ops "})"));
  EXPECT_EQ(renamed.at("label"), "Data ops");
  EXPECT_EQ(json::parse(file_text(registry())).at("personal").at("accounts").at(0).at("label"),
            "Data ops");
  const std::string refused_rename = R"({"error":{"code":"bad_request","message":"这个账号的名字不能改"}})";
  EXPECT_EQ(call("accounts.rename", R"({"account":"claude","label":"Mine"})"), refused_rename);
  // The label is trimmed before it is checked, so one made of spaces counts as empty.
  EXPECT_EQ(call("accounts.rename", R"({"account":")" + id + R"(","label":"   "})"),
            R"({"error":{"code":"bad_request","message":"给这个账号起个名字"}})");
  EXPECT_EQ(call("accounts.remove", R"({"account":"claude"})"),
            R"({"error":{"code":"bad_request","message":"平时的登录不能移除：要退出请在 Claude Code 里退出"}})");
}

TEST_F(Accounts, RemoveGoesOnWhenClaudeCodeIsNotInstalled) {
  // No program is at this path, so the logout can't run; the login must still leave the registry.
  // The folder stays because "deleteFolder" was not sent.
  configure("/nope/claude");
  const auto account = add("Ops");
  const auto removed =
      result_of(call("accounts.remove", R"({"account":)" + base::to_json_text(account.at("id")) + "}"));
  EXPECT_EQ(removed.at("folderDeleted"), false);
  EXPECT_TRUE(fs::is_directory(std::string(account.at("configDir").as_string())));
  EXPECT_EQ(json::parse(file_text(registry())).at("personal").at("accounts"), json::array{});
}

TEST_F(Accounts, SignInWithoutATerminalNamesTheCommandToRun) {
  const auto program = stub_claude();
  configure(program.string());
  const auto account = add("Ops");
  // With an empty folder as the whole PATH, none of the known terminals can be found. The stub is
  // still found because it is configured by its full path.
  fs::create_directories(home() / "empty");
  ::setenv("PATH", (home() / "empty").c_str(), 1);
  EXPECT_EQ(call("accounts.signIn", R"({"account":)" + base::to_json_text(account.at("id")) + "}"),
            R"({"error":{"code":"bad_request","message":"打不开终端。请自己在终端里运行：CLAUDE_CONFIG_DIR=)" +
                std::string(account.at("configDir").as_string()) + " " + program.string() +
                R"( auth login"}})");
}

TEST_F(Accounts, SignInStartsTheFirstTerminalWithTheLoginCommand) {
  const auto program = stub_claude();
  configure(program.string());
  const auto account = add("Ops");
  const fs::path terminals = home() / "terminals";
  fs::create_directories(terminals);
  const fs::path seen = home() / "terminal.args";
  // The fake terminal writes to a ".part" file and then renames it, so the waiting loop never sees
  // a half-written file. PATH keeps /usr/bin and /bin for the script's own mv.
  write_script(terminals / "x-terminal-emulator", "echo \"$*\" > " + seen.string() + ".part && mv " +
                                                      seen.string() + ".part " + seen.string() + "\n");
  ::setenv("PATH", (terminals.string() + ":/usr/bin:/bin").c_str(), 1);
  (void)kv_set_flag(core->store, "claude_token_removed", true);

  const std::string folder(account.at("configDir").as_string());
  EXPECT_EQ(call("accounts.signIn", R"({"account":)" + base::to_json_text(account.at("id")) + "}"),
            R"({"result":{"command":"CLAUDE_CONFIG_DIR=)" + folder + " " + program.string() +
                R"( auth login"}})");
  // The terminal runs detached and sign-in doesn't wait for it, so the test polls for up to two
  // seconds (200 times 10 ms).
  for (int i = 0; i < 200 && !fs::exists(seen); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(file_text(seen), "-e env CLAUDE_CONFIG_DIR=" + folder + " " + program.string() +
                                 " auth login\n");
  // Signing in to an added login must keep the flag; only the usual login, tried next, clears it.
  EXPECT_EQ(kv_flag(core->store, "claude_token_removed"), true);

  fs::remove(seen);
  EXPECT_EQ(call("accounts.signIn", R"({"account":"claude"})"),
            R"({"result":{"command":")" + program.string() + R"( auth login"}})");
  EXPECT_FALSE(kv_flag(core->store, "claude_token_removed"));
}

TEST_F(Accounts, TheTerminalHoldsNoDescriptorOfTheProgram) {
  // A listener opened the old way, without close-on-exec, as libraries still do.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  configure(stub_claude().string());
  const fs::path terminals = home() / "terminals";
  fs::create_directories(terminals);
  const fs::path seen = home() / "descriptor";
  // In the script, $$ is its own process id, so the path exists only if the listener's descriptor
  // number is open in the fake terminal.
  const std::string fd = "/proc/$$/fd/" + std::to_string(listener);
  write_script(terminals / "x-terminal-emulator",
               "if [ -e " + fd + " ]; then echo open; else echo closed; fi > " + seen.string() +
                   ".part && mv " + seen.string() + ".part " + seen.string() + "\n");
  ::setenv("PATH", (terminals.string() + ":/usr/bin:/bin").c_str(), 1);
  // The listener is open before this call, so a plain fork and exec would pass it on.
  ASSERT_TRUE(call("accounts.signIn", R"({"account":"claude"})").starts_with(R"({"result")"));
  for (int i = 0; i < 200 && !fs::exists(seen); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(file_text(seen), "closed\n");
  ::close(listener);
}

TEST_F(Accounts, StatusChecksTheFolderAndSignOutRefusesTheUsualLogin) {
  configure(stub_claude("me@example.com").string());
  const std::string id(add("Ops").at("id").as_string());
  const auto status = result_of(call("accounts.status", R"({"account":")" + id + R"("})"));
  // The login was just added and no sign-in was run, so this state comes from asking the stub and
  // not from what adding stored.
  EXPECT_EQ(status.at("loggedIn"), true);
  EXPECT_EQ(status.at("email"), "me@example.com");
  EXPECT_TRUE(status.at("checkedAt").is_string());
  EXPECT_TRUE(sink->seen().back().starts_with("accounts {\"id\":\"" + id));
  EXPECT_EQ(call("accounts.signOut", R"({"account":"claude"})"),
            R"({"error":{"code":"bad_request","message":"平时的登录是你自己的 Claude Code 登录：请在 Claude Code 里退出"}})");
  // Neither "account" nor "workspaceId" is given.
  EXPECT_EQ(call("accounts.status", "{}"),
            R"({"error":{"code":"bad_request","message":"missing account"}})");
}

TEST(AccountTexts, ShellQuoting) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/claude", "/usr/bin/claude"},
      {"/home/a b/.claude-x", "'/home/a b/.claude-x'"},
      {"it's", "'it'\\''s'"},
      {"", "''"},
      {"/home/é", "'/home/é'"},
      {"a@b%c+d=e:f,g.h/i-j_k", "a@b%c+d=e:f,g.h/i-j_k"},
  };
  // The empty text must become a pair of quotes, or the word would vanish from the command line.
  for (const auto& [text, quoted] : cases) {
    EXPECT_EQ(shell_quote(text), quoted) << text;
  }
}

TEST(AccountTexts, FolderWordsAndLabels) {
  const std::vector<std::tuple<std::string, std::string, std::string>> slugs = {
      {"ACME, Corp!", "team", "acme-corp"},
      {"Ops 2", "account", "ops-2"},
      {"数据团队", "team", "team"},
      {std::string(60, 'a'), "team", std::string(40, 'a')},
      {std::string(39, 'a') + " b", "team", std::string(39, 'a')},
  };
  // Each run of other characters becomes one dash, with none left at the end. Words are cut at 40
  // characters: 39 letters and " b" would be cut right after the dash, which is then dropped,
  // leaving 39.
  for (const auto& [text, fallback, word] : slugs) {
    EXPECT_EQ(folder_slug(text, fallback), word) << text;
  }
  // Each of these characters takes three bytes in UTF-8, so 80 of them are 240 bytes; the limit
  // must count characters and not bytes.
  std::string eighty;
  for (int i = 0; i < 80; ++i) {
    eighty += "字";
  }
  EXPECT_EQ(account_label(eighty).value(), eighty);
  EXPECT_EQ(account_label(eighty + "字").error().message, "名字最多 80 个字");
  // U+3000 is the wide space of Chinese text; it is trimmed like ASCII white space, and the tab
  // and space inside shrink to one space.
  EXPECT_EQ(account_label("\u3000Work\t laptop\n").value(), "Work laptop");
}

} // namespace
} // namespace lanternix::core::test
