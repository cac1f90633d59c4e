/*
 * Tests how the Claude program is found and questioned, using a small shell script in its place.
 * The fixture points HOME at a temporary folder and installs the script there, so searches and
 * default settings stay inside that folder. A test steers the script by writing files into a
 * configuration folder and passing that folder to the probe: "slow" makes the version call hang,
 * "version" replaces its output and "auth" supplies the sign-in answer. The version and the
 * sign-in state are asked separately, so one can fail while the other still gives a result.
 */
#include "agent/probe.hpp"
#include "testing/harness/temp_dir.hpp"

#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace lanternix::agent {
namespace {

namespace fs = std::filesystem;

// Answers --version and auth status from files in its configuration folder.
constexpr std::string_view stub_claude = R"SH(#!/bin/bash
dir="${CLAUDE_CONFIG_DIR:-$HOME/.claude}"
case "$1" in
  --version)
    if [ -f "$dir/slow" ]; then exec sleep 30; fi
    cat "$dir/version" 2>/dev/null || echo "2.1.347 (Claude Code)" ;;
  auth)
    if [ -f "$dir/auth" ]; then cat "$dir/auth"; else echo "boom on stderr" >&2; fi ;;
esac
)SH";

class Probe : public ::testing::Test {
protected:
  Probe() : dir_(testing::TempDir::create("lanx-probe-").value()) {
    const char* home = std::getenv("HOME");
    // Copied before HOME is changed, because setenv may invalidate the pointer from getenv.
    old_home_ = home ? std::optional<std::string>(home) : std::nullopt;
    ::setenv("HOME", dir_.path().c_str(), 1);
    program_ = dir_.path() / "bin" / "claude";
    fs::create_directories(program_.parent_path());
    std::ofstream(program_) << stub_claude;
    ::chmod(program_.c_str(), 0755);
  }
  // The body runs before the members are destroyed, so HOME is put back while dir_ still exists.
  ~Probe() override {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  // Creates a folder under the temporary HOME with the given file names and contents. The result
  // serves as a configuration folder, and under the name ".claude" it becomes the default one.
  fs::path folder(const std::string& name, const std::map<std::string, std::string>& files) {
    auto path = dir_.path() / name;
    fs::create_directories(path);
    for (const auto& [file, content] : files) {
      std::ofstream(path / file) << content;
    }
    return path;
  }

  testing::TempDir dir_;
  std::optional<std::string> old_home_;
  fs::path program_;
};

TEST_F(Probe, ConfiguredPathAloneIsSearched) {
  // A configured path that leads nowhere is an error, with no fallback to other places, and the
  // message repeats the path.
  auto nope = find_claude_program(std::string("/nope"));
  ASSERT_FALSE(nope);
  EXPECT_EQ(agent_error_text(nope.error()), "claude not found at /nope");
  // A folder holding claude, with white space around it, and a path from HOME.
  EXPECT_EQ(find_claude_program("  " + program_.parent_path().string() + " "), program_);
  EXPECT_EQ(find_claude_program(std::string("~/bin/claude")), dir_.path() / "bin/claude");
  auto plain = dir_.path() / "plain";
  // A new file made by a stream has no execute bits, so it exists but is reported just like a
  // missing one.
  std::ofstream(plain) << "x";
  EXPECT_EQ(agent_error_text(find_claude_program(plain.string()).error()),
            "claude not found at " + plain.string());

  auto probe = probe_claude_cli(std::string("/nope"), std::nullopt);
  EXPECT_FALSE(probe.installed);
  EXPECT_EQ(probe.error, "claude not found at /nope");
  EXPECT_EQ(boost::json::serialize(claude_probe_json(probe)),
            R"({"installed":false,"path":null,"version":null,"loggedIn":false,"account":null,)"
            R"("subscription":null,"authMethod":null,"error":"claude not found at /nope"})");
}

TEST_F(Probe, FixedPlacesComeBeforePath) {
  auto local = dir_.path() / ".local/bin/claude";
  fs::create_directories(local.parent_path());
  // copy_file carries the permission bits over, so the copy can be executed too.
  fs::copy_file(program_, local);
  // A configured path of spaces counts as none, and the search goes on to the fixed places.
  EXPECT_EQ(find_claude_program(std::string("   ")), local);
}

TEST_F(Probe, VersionTimeOutKeepsTheSignInState) {
  auto config = folder(
      "cfg",
      {{"slow", ""},
       {"auth",
        R"(note: {"loggedIn":true,"email":"a@b.c","authMethod":"oauth","subscriptionType":"max"})"}});
  ProbeLimits limits;
  // The script would sleep for 30 seconds; the short limit ends the version call after half a
  // second. The sign-in answer is still read, and its JSON is found behind the leading "note: ".
  limits.version = std::chrono::milliseconds(500);
  auto probe = probe_claude_cli(program_.string(), config, limits);
  EXPECT_TRUE(probe.installed);
  EXPECT_EQ(probe.error, "timed out");
  EXPECT_FALSE(probe.version);
  EXPECT_TRUE(probe.logged_in);
  EXPECT_EQ(probe.account, "a@b.c");
  EXPECT_EQ(probe.subscription, "max");
  EXPECT_EQ(probe.auth_method, "oauth");
}

TEST_F(Probe, VersionAndAuthAnswers) {
  auto good =
      probe_claude_cli(program_.string(), folder("good", {{"auth", R"({"loggedIn":"yes"})"}}));
  // Without a "version" file the script prints "2.1.347 (Claude Code)", and only the number is
  // kept.
  EXPECT_EQ(good.version, "2.1.347");
  EXPECT_FALSE(good.logged_in); // a text is not a boolean
  EXPECT_FALSE(good.error);

  // With no "auth" file the script writes to standard error only, and the error message quotes
  // that text.
  auto unreadable = probe_claude_cli(program_.string(), folder("bad", {}));
  EXPECT_EQ(unreadable.error, "cannot read `claude auth status --json`: boom on stderr");

  // An empty "version" file makes cat succeed with no output, so the script's default version is
  // not printed and the message ends after the colon.
  auto empty = probe_claude_cli(
      program_.string(), folder("empty", {{"version", ""}, {"auth", R"({"loggedIn":true})"}}));
  EXPECT_EQ(empty.error, "unexpected `claude --version` output: ");
  EXPECT_TRUE(empty.logged_in);
}

TEST_F(Probe, ShellOutputAndSettingsWarnings) {
  // The first line is a bare "claude", which names no location, so the alias below it is used. Its
  // quotes, its arguments and the carriage return are dropped, and "~" is expanded.
  auto found = claude_from_shell_output("\n  claude\nalias claude='~/bin/claude --flag'\r\n");
  EXPECT_EQ(found, dir_.path() / "bin/claude");
  EXPECT_FALSE(claude_from_shell_output("claude\nalias claude=''\n"));

  EXPECT_TRUE(claude_settings_warnings().empty());
  folder(
      ".claude",
      {{"settings.json",
        R"({"env":{"ANTHROPIC_MODEL":"x","anthropic_x":"y","CLAUDE_CODE_OAUTH_TOKEN":"t","ANTHROPIC_BASE_URL":"u"}})"}});
  // The names come back sorted and not in the order of the settings file. The lower-case
  // "anthropic_x" is not reported.
  EXPECT_EQ(claude_settings_warnings(),
            (std::vector<std::string>{"ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL",
                                      "CLAUDE_CODE_OAUTH_TOKEN"}));
}

} // namespace
} // namespace lanternix::agent
