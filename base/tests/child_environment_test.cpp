// What of the program's environment a child is given: the variables a program needs to run in
// the person's setting, never the secrets the environment may also hold.
#include "base/child_environment.hpp"
#include "base/process.hpp"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

namespace lanternix::base {
namespace {

TEST(ChildEnvironment, OnlyTheListedVariablesPass) {
  struct Case {
    std::string_view name;
    bool program; // reaches a plain child
    bool window;  // reaches a program with a window
  };
  const Case cases[] = {
      {"HOME", true, true},
      {"PATH", true, true},
      {"USER", true, true},
      {"SHELL", true, true},
      {"TMPDIR", true, true},
      {"LANG", true, true},
      {"LC_ALL", true, true},
      {"LC_CTYPE", true, true},
      {"TZ", true, true},
      {"XDG_CONFIG_HOME", true, true},
      {"XDG_RUNTIME_DIR", true, true},
      {"https_proxy", true, true},
      {"HTTPS_PROXY", true, true},
      {"No_Proxy", true, true},
      {"ALL_PROXY", true, true},
      {"SSL_CERT_FILE", true, true},
      {"NODE_EXTRA_CA_CERTS", true, true},
      {"DISABLE_AUTOUPDATER", true, true},
      {"CLAUDE_CODE_GIT_BASH_PATH", true, true},
      {"DISPLAY", false, true},
      {"WAYLAND_DISPLAY", false, true},
      {"DBUS_SESSION_BUS_ADDRESS", false, true},
      {"PGPASSWORD", false, false},
      {"MYSQL_PWD", false, false},
      {"AWS_SECRET_ACCESS_KEY", false, false},
      {"GOOGLE_APPLICATION_CREDENTIALS", false, false},
      {"GITHUB_TOKEN", false, false},
      {"SSH_AUTH_SOCK", false, false},
      {"ANTHROPIC_API_KEY", false, false},
      {"CLAUDE_CODE_OAUTH_TOKEN", false, false},
      {"CLAUDE_CONFIG_DIR", false, false},
      {"LANTERNIX_VAULT", false, false},
      {"home", false, false},
      {"PATHS", false, false},
      {"XDG", false, false},
      {"", false, false},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(passed_to_child(each.name), each.program) << each.name;
    EXPECT_EQ(passed_to_child(each.name, ChildKind::window), each.window) << each.name;
  }
}

TEST(ChildEnvironment, TakesTheValuesOfThisProgram) {
  ::setenv("PGPASSWORD", "db-secret", 1);
  ::setenv("LC_MESSAGES", "de_DE.UTF-8", 1);
  const auto environment = child_environment();
  const auto all = inherited_environment();
  ::unsetenv("PGPASSWORD");
  ::unsetenv("LC_MESSAGES");
  EXPECT_EQ(std::ranges::count(environment, "LC_MESSAGES=de_DE.UTF-8"), 1);
  EXPECT_TRUE(std::ranges::none_of(
      environment, [](const std::string& entry) { return entry.starts_with("PGPASSWORD="); }));
  for (const auto& entry : environment) {
    EXPECT_EQ(std::ranges::count(all, entry), 1) << entry;
  }
}

} // namespace
} // namespace lanternix::base
