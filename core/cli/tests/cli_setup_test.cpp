// The command-line companion's set-up: profile keys, "cli.setup" writing lanx.json (owner-only,
// one CLI token per workspace, the earlier one refused by the MCP server afterwards), and the
// link that "cli.install" and "cli.uninstall" put into ~/.local/bin, or the system's program
// folder through the administrator's password, and take away.
#include "core/cli/cli_paths.hpp"
#include "core/cli/cli_setup.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"
#include "mcp/tests/http_client.hpp"
#include "testing/harness/required.hpp"
#include "testing/harness/tools.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <fstream>
#include <sys/stat.h>

namespace lanternix::core::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

TEST(ProfileKey, EachWorkspaceGetsItsOwnKey) {
  struct Case {
    std::string profiles; // the "profiles" object already in the file
    std::string workspace_id;
    std::string name;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"{}", "w1", "Data Team (EU)", "data-team-eu"},
      {R"({"data-team-eu":{"workspaceId":"w1"}})", "w2", "Data Team (EU)", "data-team-eu-2"},
      {R"({"data-team-eu":{"workspaceId":"w1"},"data-team-eu-2":{"workspaceId":"w2"}})", "w3",
       "Data Team (EU)", "data-team-eu-3"},
      {R"({"data-team-eu":{"workspaceId":"w1"}})", "w1", "Renamed", "data-team-eu"},
      {"{}", "w1", "!!!", "team"},
      {"{}", "w1", "Équipe Ω", "équipe-ω"},
      {"{}", "w1", "--a  --  b--", "a-b"},
      {"{}", "personal", "This computer", "personal"},
      {"{}", "personal:u1", "Personal", "personal"},
      {R"({"personal":{"workspaceId":"w9"}})", "personal", "This computer", "personal-2"},
      // A profile without a workspace id keeps its key; a namesake gets the numbered form.
      {R"({"ops":{"name":"Ops"}})", "w1", "Ops", "ops-2"},
      {R"({"ops":{"workspaceId":7}})", "w1", "Ops", "ops-2"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(profile_key(json::parse(each.profiles).as_object(), each.workspace_id, each.name),
              each.key)
        << each.profiles << " " << each.name;
  }
}

struct CliSetup : McpServerFixture<CoreFixture> {
  CliSetup() {
    set_language_english(true);
    home = dir.path() / "home";
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    exe = dir.path() / "app";
    fs::create_directories(exe);
    std::ofstream(exe / "lanx") << "#!/bin/sh\n";
    override_executable_dir(exe);
    override_search_path((home / ".local" / "bin").string() + ":/usr/bin:/bin");
  }
  ~CliSetup() override {
    override_executable_dir(std::nullopt);
    override_search_path(std::nullopt);
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", original_home.c_str(), 1);
  }

  void ok_configure(bool enabled = true) {
    const std::string answer =
        call("mcp.configure", fmt::format(R"({{"port":{},"enabled":{}}})", port, enabled));
    ASSERT_TRUE(answer.starts_with(R"({"result")")) << answer;
  }

  fs::path config() const { return dir.path() / "config" / "lanternix" / "lanx.json"; }

  json::object file() const {
    std::ifstream in(config());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return json::parse(text).as_object();
  }

  // The status of an MCP request with the token.
  unsigned status_with(const std::string& token) {
    auto answer = mcp::test::send(
        port, mcp::test::Sent{"POST",
                              "/mcp/personal",
                              R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})",
                              {{"Authorization", "Bearer " + token}}});
    return answer.status;
  }

  const std::string original_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  fs::path home;
  fs::path exe;
};

TEST_F(CliSetup, SetupWritesAnOwnerOnlyProfileAndANewSetupRevokesTheOldToken) {
  // The server is off: set-up turns it on (a saved change) on the fixture's port.
  ok_configure(false);
  auto first = call_raw("cli.setup");
  ASSERT_TRUE(first) << rpc_error_json(first.error());
  EXPECT_EQ(first->at("lanx").at("configured"), true);
  EXPECT_EQ(first->at("lanx").at("space"), "personal");
  struct stat info {};
  ASSERT_EQ(::stat(config().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const json::object written = file();
  EXPECT_EQ(written.at("space"), "personal");
  const auto& profile = written.at("profiles").at("personal").as_object();
  EXPECT_EQ(profile.at("workspaceId"), "personal");
  EXPECT_EQ(profile.at("url"), json::value(fmt::format("http://127.0.0.1:{}/mcp/personal", port)));
  EXPECT_EQ(written.at("url"), profile.at("url"));
  EXPECT_EQ(written.at("token"), profile.at("token"));
  const std::string old_token(written.at("token").as_string());
  EXPECT_TRUE(old_token.starts_with("lanx_pat_"));
  EXPECT_EQ(status_with(old_token), 200u);
  // The tokens are never shown in the status.
  EXPECT_EQ(base::to_json_text(*first).find(old_token), std::string::npos);

  auto second = call_raw("cli.setup");
  ASSERT_TRUE(second) << rpc_error_json(second.error());
  const json::object rewritten = file();
  EXPECT_EQ(rewritten.at("profiles").as_object().size(), 1u);
  const std::string new_token(rewritten.at("token").as_string());
  EXPECT_NE(new_token, old_token);
  EXPECT_EQ(rewritten.at("profiles").at("personal").at("token"), json::value(new_token));
  EXPECT_EQ(status_with(new_token), 200u);
  EXPECT_EQ(status_with(old_token), 401u);
}

TEST_F(CliSetup, SetupKeepsOtherMembersAndReplacesAFileThatIsNotJson) {
  ok_configure();
  fs::create_directories(config().parent_path());
  std::ofstream(config())
      << R"({"editor":"vi","profiles":{"ops":{"workspaceId":"w7","token":"t7"}}})";
  ASSERT_TRUE(call_raw("cli.setup"));
  json::object kept = file();
  std::vector<std::string> keys;
  for (const auto& member : kept) {
    keys.emplace_back(member.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"editor", "profiles", "space", "url", "token"}));
  EXPECT_EQ(kept.at("profiles").at("ops").at("token"), "t7");
  auto status = call_raw("tools.status");
  ASSERT_TRUE(status);
  EXPECT_EQ(base::to_json_text(status->at("lanx").at("profiles")),
            R"([{"space":"ops","name":null,"workspaceId":"w7","url":null},)"
            R"({"space":"personal","name":"This computer","workspaceId":"personal","url":")" +
                fmt::format("http://127.0.0.1:{}/mcp/personal", port) + R"("}])");

  std::ofstream(config(), std::ios::trunc) << "{ not json";
  ASSERT_TRUE(call_raw("cli.setup"));
  keys.clear();
  for (const auto& member : file()) {
    keys.emplace_back(member.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"profiles", "space", "url", "token"}));
}

TEST_F(CliSetup, InstallLinksIntoLocalBinAndUninstallTakesTheLinkAway) {
  const fs::path link = home / ".local" / "bin" / "lanx";
  auto installed = call_raw("cli.install");
  ASSERT_TRUE(installed) << rpc_error_json(installed.error());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), exe / "lanx");
  EXPECT_EQ(installed->at("lanx").at("onPath"), true);
  EXPECT_EQ(installed->at("lanx").at("linkedAt"), json::value(link.string()));

  auto removed = call_raw("cli.uninstall");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(removed->at("lanx").at("onPath"), false);

  // A regular file there is replaced by the link; a regular file reached by the path is kept.
  fs::create_directories(link.parent_path());
  std::ofstream(link) << "mine";
  ASSERT_TRUE(call_raw("cli.install"));
  EXPECT_TRUE(fs::is_symlink(link));
  fs::remove(link);
  override_search_path(exe.string());
  ASSERT_TRUE(call_raw("cli.uninstall"));
  EXPECT_TRUE(fs::exists(exe / "lanx"));
  // With the program's own folder on the path, install changes nothing.
  auto reachable = call_raw("cli.install");
  ASSERT_TRUE(reachable);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(reachable->at("lanx").at("linkedAt"), json::value((exe / "lanx").string()));

  // Off the path, and without a companion, the Part's texts; the first names where lanx is.
  override_search_path("/usr/bin:/bin");
  EXPECT_NE(
      call("cli.install")
          .find(
              R"("code":"bad_request","message":"Add lanx's folder to PATH, or link it into ~/.local/bin: lanx is at )" +
              (exe / "lanx").string() + "\""),
      std::string::npos);
  fs::remove(exe / "lanx");
  EXPECT_NE(call("cli.install")
                .find(R"("code":"bad_request","message":"This build doesn't include lanx")"),
            std::string::npos);
}

// On a fresh account ~/.local/bin does not exist, and a usual profile adds it to PATH only once it
// does: "cli.install" makes it, asks the login shell again and links there.
TEST_F(CliSetup, InstallMakesLocalBinOnAFreshAccount) {
  const fs::path shell = dir.path() / "profile-shell";
  std::ofstream(shell)
      << "#!/bin/sh\n"
         "if [ -d \"$HOME/.local/bin\" ]; then printf %s \"$HOME/.local/bin:/usr/bin\"; "
         "else printf %s /usr/bin; fi\n";
  fs::permissions(shell, fs::perms::owner_all);
  const std::string original_shell = std::getenv("SHELL") ? std::getenv("SHELL") : "";
  setenv("SHELL", shell.c_str(), 1);
  override_search_path(std::nullopt);
  refresh_search_path();
  ASSERT_FALSE(fs::exists(home / ".local" / "bin"));
  auto installed = call_raw("cli.install");
  setenv("SHELL", original_shell.c_str(), 1);
  ASSERT_TRUE(installed) << rpc_error_json(installed.error());
  const fs::path link = home / ".local" / "bin" / "lanx";
  EXPECT_EQ(fs::read_symlink(link), exe / "lanx");
  EXPECT_EQ(installed->at("lanx").at("onPath"), true);
  EXPECT_EQ(installed->at("lanx").at("linkedAt"), json::value(link.string()));
}

// Where ~/.local/bin never reaches PATH, the link goes into the system's program folder.
TEST_F(CliSetup, InstallFallsBackToTheSystemsProgramFolder) {
  const fs::path system = dir.path() / "usr-local-bin";
  fs::create_directories(system);
  setenv("LANTERNIX_SYSTEM_BIN", system.c_str(), 1);
  override_search_path("/usr/bin:/bin:" + system.string());
  auto installed = call_raw("cli.install");
  unsetenv("LANTERNIX_SYSTEM_BIN");
  ASSERT_TRUE(installed) << rpc_error_json(installed.error());
  EXPECT_EQ(fs::read_symlink(system / "lanx"), exe / "lanx");
  EXPECT_EQ(installed->at("lanx").at("onPath"), true);
  EXPECT_EQ(installed->at("lanx").at("linkedAt"), json::value((system / "lanx").string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".local" / "bin" / "lanx")));
}

// Runs `chattr` on a folder; false when it could not.
bool set_immutable(const fs::path& folder, bool immutable) {
  lanternix::testing::ToolRun run;
  run.program = "chattr";
  run.args = {immutable ? "+i" : "-i", folder.string()};
  auto ran = lanternix::testing::run_tool(run);
  return ran && ran->status.code == 0;
}

// The system's program folder is one only the administrator may change: an immutable folder,
// which even root cannot write into until the flag is lifted. The desktop's password prompt is a
// stand-in `pkexec` put first on the search path: it records what it was asked to run and, when
// the password is "given", lifts the flag for that command alone. Dismissed, the link is not
// made and the answer names where lanx is.
TEST_F(CliSetup, TheSystemsProgramFolderIsReachedThroughTheAdminPrompt) {
  LANTERNIX_REQUIRE_PROGRAM(lanternix::testing::find_program("chattr"),
                            "chattr (e2fsprogs) is not installed");
  const fs::path system = dir.path() / "usr-local-bin";
  fs::create_directories(system);
  ASSERT_TRUE(set_immutable(system, true)) << "this file system keeps no immutable flag";
  struct Unlock {
    fs::path folder;
    ~Unlock() { set_immutable(folder, false); }
  } unlock{system};
  std::error_code refused;
  fs::create_symlink(exe / "lanx", system / "probe", refused);
  ASSERT_TRUE(refused) << "root could write into the immutable folder";

  const fs::path prompt = dir.path() / "prompt";
  fs::create_directories(prompt);
  const fs::path asked = dir.path() / "asked";
  const fs::path given = dir.path() / "password-given";
  std::ofstream(prompt / "pkexec")
      << fmt::format("#!/bin/sh\n"
                     "printf '%s\\n' \"$@\" > '{0}'\n"
                     "[ -e '{1}' ] || exit 126\n"
                     "chattr -i '{2}' && \"$@\"; status=$?; chattr +i '{2}'; exit $status\n",
                     asked.string(), given.string(), system.string());
  fs::permissions(prompt / "pkexec", fs::perms::owner_all);
  const std::string original_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (prompt.string() + ":" + original_path).c_str(), 1);
  setenv("LANTERNIX_SYSTEM_BIN", system.c_str(), 1);
  override_search_path("/usr/bin:/bin:" + system.string());

  const std::string command = fmt::format("/bin/ln\n-sfn\n--\n{}\n{}\n", (exe / "lanx").string(),
                                          (system / "lanx").string());
  struct Case {
    std::string name;
    bool password_given;
    std::string answer_holds;
  };
  const Case cases[] = {
      {"dismissed", false,
       R"("code":"bad_request","message":"Add lanx's folder to PATH, or link it into ~/.local/bin: )"
       R"(lanx is at )" +
           (exe / "lanx").string() + "\""},
      {"given", true, R"("linkedAt":")" + (system / "lanx").string() + "\""},
  };
  for (const auto& each : cases) {
    fs::remove(asked);
    if (each.password_given) {
      std::ofstream(given) << "";
    }
    const std::string answer = call("cli.install");
    EXPECT_NE(answer.find(each.answer_holds), std::string::npos) << each.name << ": " << answer;
    std::ifstream record(asked);
    const std::string ran((std::istreambuf_iterator<char>(record)),
                          std::istreambuf_iterator<char>());
    EXPECT_EQ(ran, command) << each.name;
    std::error_code error;
    EXPECT_EQ(fs::read_symlink(system / "lanx", error), each.password_given ? exe / "lanx" : "")
        << each.name;
  }
  setenv("PATH", original_path.c_str(), 1);
  unsetenv("LANTERNIX_SYSTEM_BIN");
}

} // namespace
} // namespace lanternix::core::test
