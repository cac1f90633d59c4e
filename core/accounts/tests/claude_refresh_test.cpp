/*
 * Drives the claude.refresh request against three setups: a configured path with nothing behind
 * it, a shell script posing as the program, and a script plus two login folders, one of them
 * deleted. Each test sets the program path first and then compares the answer text, the emitted
 * event or the stored probe results. The core, its store and the event sink come from the fixture,
 * so a test sees just what its own calls left there.
 */
#include "core/accounts/claude_refresh.hpp"
#include "core/accounts/tests/home_fixture.hpp"

#include <fstream>
#include <sys/stat.h>

namespace lanternix::core::test {
namespace {

namespace json = boost::json;

using ClaudeRefresh = HomeFixture;

TEST_F(ClaudeRefresh, AMissingConfiguredProgramAnswersNineMembersInOrder) {
  configure("/nope");
  const auto answer = call("claude.refresh");
  EXPECT_EQ(answer, R"({"result":{"installed":false,"path":null,"version":null,"loggedIn":false,)"
                    R"("account":null,"subscription":null,"authMethod":null,)"
                    R"("error":"claude not found at /nope","warnings":[]}})");
  const auto seen = sink->seen();
  ASSERT_FALSE(seen.empty());
  // The refresh also emits a "claude" event carrying the same members; the last event is checked
  // because earlier ones may precede it.
  EXPECT_TRUE(seen.back().starts_with("claude {\"installed\":false")) << seen.back();
  EXPECT_FALSE(claude_program_info(*core));
}

TEST_F(ClaudeRefresh, FoundProgramAndSettingsWarnings) {
  const auto program = dir.path() / "claude";
  // The version answer carries a suffix, yet the expected result is the bare "2.1.347".
  std::ofstream(program) << "#!/bin/sh\n"
                            "case \"$1\" in --version) echo '2.1.347 (Claude Code)';;\n"
                            "auth) echo '{\"loggedIn\":true,\"email\":\"me@x.io\"}';; esac\n";
  ::chmod(program.c_str(), 0755);
  std::filesystem::create_directories(dir.path() / ".claude");
  // Of the two names only the upper-case one is expected under warnings, and by name alone: its
  // value must not reach the answer.
  std::ofstream(dir.path() / ".claude" / "settings.json")
      << R"({"env":{"anthropic_x":"1","ANTHROPIC_MODEL":"secret-value"}})";
  configure(program.string());
  const auto answer = call("claude.refresh");
  EXPECT_EQ(answer, R"({"result":{"installed":true,"path":")" + program.string() +
                        R"(","version":"2.1.347","loggedIn":true,"account":"me@x.io",)"
                        R"("subscription":null,"authMethod":null,"error":null,)"
                        R"("warnings":["ANTHROPIC_MODEL"]}})");
  EXPECT_FALSE(answer.contains("secret-value"));
  EXPECT_EQ(claude_program_info(*core), program.string());
}

TEST_F(ClaudeRefresh, ARefreshReprobesTheLoginFoldersThatExist) {
  configure(stub_claude("me@x.io").string());
  auto folder_of = [&](std::string_view label) {
    const auto added = json::parse(call("accounts.add", R"({"label":")" + std::string(label) + R"("})"));
    return std::string(added.at("result").at("configDir").as_string());
  };
  const std::string kept = folder_of("Ops");
  const std::string gone = folder_of("Gone");
  std::filesystem::remove_all(gone);
  // Taken after the folder is removed and before the refresh, so equality afterwards shows that
  // the refresh left this entry as accounts.add had it.
  const auto before = kv_value(core->store, "claude_login:" + gone);
  (void)call("claude.refresh");
  const auto probed = kv_value(core->store, "claude_login:" + kept).value();
  EXPECT_EQ(probed.at("loggedIn"), true);
  EXPECT_EQ(probed.at("account"), "me@x.io");
  EXPECT_TRUE(probed.at("checkedAt").is_string());
  EXPECT_EQ(kv_value(core->store, "claude_login:" + gone), before);
}

} // namespace
} // namespace lanternix::core::test
