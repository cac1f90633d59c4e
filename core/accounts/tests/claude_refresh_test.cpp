#include "core/accounts/claude_refresh.hpp"
#include "core/tests/core_fixture.hpp"

#include <fstream>
#include <sys/stat.h>

namespace lanternix::core::test {
namespace {

namespace json = boost::json;

class ClaudeRefresh : public CoreFixture {
protected:
  ClaudeRefresh() {
    const char* home = std::getenv("HOME");
    old_home_ = home ? std::optional<std::string>(home) : std::nullopt;
    ::setenv("HOME", dir.path().c_str(), 1);
  }
  ~ClaudeRefresh() override {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  void configure(std::optional<std::string> path) {
    std::unique_lock lock(core->prefs_mutex);
    core->prefs.claude_path = std::move(path);
  }
  std::optional<std::string> old_home_;
};

TEST_F(ClaudeRefresh, AMissingConfiguredProgramAnswersNineMembersInOrder) {
  configure("/nope");
  const auto answer = call("claude.refresh");
  EXPECT_EQ(answer, R"({"result":{"installed":false,"path":null,"version":null,"loggedIn":false,)"
                    R"("account":null,"subscription":null,"authMethod":null,)"
                    R"("error":"claude not found at /nope","warnings":[]}})");
  const auto seen = sink->seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.back().starts_with("claude {\"installed\":false")) << seen.back();
  EXPECT_FALSE(claude_program_info(*core));
}

TEST_F(ClaudeRefresh, FoundProgramAndSettingsWarnings) {
  const auto program = dir.path() / "claude";
  std::ofstream(program) << "#!/bin/sh\n"
                            "case \"$1\" in --version) echo '2.1.347 (Claude Code)';;\n"
                            "auth) echo '{\"loggedIn\":true,\"email\":\"me@x.io\"}';; esac\n";
  ::chmod(program.c_str(), 0755);
  std::filesystem::create_directories(dir.path() / ".claude");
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

} // namespace
} // namespace lanternix::core::test
