/*
 * Drives the pieces that prepare a Claude child process: its search path, its filtered
 * environment, the helpers for program paths and new files, the bounded record of its standard
 * error, and the fingerprint of its launch settings. The path and environment functions read the
 * real variables of this process, so a test sets them through a local guard object first and calls
 * the function after. When the guard goes out of scope the old values return, which keeps one
 * test's variables out of the next. The file checks work in temporary folders, and the last two
 * tests need neither variables nor files.
 */
#include "agent/child_env.hpp"
#include "testing/harness/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace lanternix::agent {
namespace {

// Sets variables for one test and puts the old values back.
class Environment {
public:
  // Records the old value before changing it, and copies it into a string because a later setenv
  // or unsetenv may invalidate the pointer from getenv. A null value removes the variable, which
  // is not the same as setting it to an empty text.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Undoes the changes newest first, since a test may set one name several times. If PATH goes
  // from its original value to A and then to B, the list holds the original and A; going backwards
  // restores A and then the original, while going forwards would leave A behind.
  ~Environment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

private:
  // One entry for each call of set, in call order. nullopt means the variable did not exist, so
  // the destructor unsets it instead of leaving an empty one.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ChildPath, FollowsTheProgramThenPathThenTheUsualFolders) {
  Environment env;
  env.set("PATH", "/usr/bin:/custom");
  env.set("HOME", "/home/u");
  EXPECT_EQ(child_path("/opt/tools/claude"),
            "/opt/tools:/usr/bin:/custom:/home/u/.local/bin:/opt/homebrew/bin:/usr/local/bin:/bin:"
            "/usr/sbin:/sbin");
  // Folders are compared without regard to trailing or doubled slashes, and the first spelling is
  // kept: "/usr/bin/" stays and "/usr/bin" is dropped, "/x//y" stays and "/x/y" is dropped. A
  // program name without a folder adds no entry in front, and an empty HOME adds no .local/bin.
  env.set("PATH", "/usr/bin/:/usr/bin:/x//y:/x/y");
  env.set("HOME", "");
  EXPECT_EQ(child_path("claude"),
            "/usr/bin/:/x//y:/opt/homebrew/bin:/usr/local/bin:/bin:/usr/sbin:/sbin");
  // A colon separates entries in PATH, so a home folder containing one cannot be expressed there.
  // The result is then no path at all, not one with a broken entry.
  env.set("HOME", "/home/a:b");
  EXPECT_EQ(child_path("claude"), std::nullopt);
}

TEST(ChildEnv, PassesOnlyTheCommonVariables) {
  Environment env;
  env.set("ANTHROPIC_API_KEY", "secret");
  env.set("anthropic_x", "1");
  env.set("CLAUDE_CODE_ENTRYPOINT", "cli");
  env.set("CLAUDE_CODE_GIT_BASH_PATH", "/bash");
  env.set("CLAUDECODE", "1");
  env.set("CLAUDE_PID", "1");
  env.set("CLAUDE_CONFIG_DIR", "/inherited");
  env.set("CLAUDE_X", "gone");
  env.set("PGPASSWORD", "db-secret");
  env.set("AWS_SECRET_ACCESS_KEY", "cloud-secret");
  env.set("LC_ALL", "C.UTF-8");
  env.set("https_proxy", "http://127.0.0.1:3128");
  const auto command = claude_child_env("/opt/claude", std::nullopt);
  // The prefixes looked for end with "=", so a name matches as a whole and not as the start of a
  // longer one.
  auto has = [&](std::string_view prefix) {
    return std::ranges::any_of(command.environment,
                               [&](const std::string& e) { return e.starts_with(prefix); });
  };
  for (auto gone : {"ANTHROPIC_API_KEY=", "anthropic_x=", "CLAUDE_CODE_ENTRYPOINT=", "CLAUDECODE=",
                    "CLAUDE_PID=", "CLAUDE_CONFIG_DIR=", "CLAUDE_X=", "PGPASSWORD=",
                    "AWS_SECRET_ACCESS_KEY="}) {
    EXPECT_FALSE(has(gone)) << gone;
  }
  EXPECT_TRUE(has("CLAUDE_CODE_GIT_BASH_PATH=/bash"));
  EXPECT_TRUE(has("LC_ALL=C.UTF-8"));
  EXPECT_TRUE(has("https_proxy=http://127.0.0.1:3128"));
  EXPECT_TRUE(has("PATH=/opt:"));
  EXPECT_EQ(command.err, base::Stdio::pipe);
  EXPECT_EQ(command.in, base::Stdio::null);
  const auto with_folder = claude_child_env("/opt/claude", std::filesystem::path("/h/.claude-w"));
  // The inherited CLAUDE_CONFIG_DIR is still set here, so this value can only come from the
  // argument. Counting also rules out the same entry being added twice.
  EXPECT_TRUE(std::ranges::count(with_folder.environment, "CLAUDE_CONFIG_DIR=/h/.claude-w") == 1);
}

TEST(ChildEnv, PathHelperAndExecutableCheck) {
  Environment env;
  env.set("HOME", "/home/u");
  EXPECT_EQ(cli_path_helper("~/bin/claude"), "/home/u/bin/claude");
  // Only a leading "~/" is replaced by HOME. A lone "~" and the "~user" form pass through
  // unchanged.
  EXPECT_EQ(cli_path_helper("~"), "~");
  EXPECT_EQ(cli_path_helper("~user/x"), "~user/x");

  auto dir = testing::TempDir::create("lanx-exec-").value();
  const auto exe = dir.path() / "exe";
  const auto plain = dir.path() / "plain";
  std::ofstream(exe) << "#!/bin/sh\n";
  std::ofstream(plain) << "x";
  ::chmod(exe.c_str(), 0755);
  ::chmod(plain.c_str(), 0644);
  std::filesystem::create_symlink(exe, dir.path() / "link");
  EXPECT_TRUE(is_executable_file(exe));
  // The check follows the link and judges its target.
  EXPECT_TRUE(is_executable_file(dir.path() / "link"));
  EXPECT_FALSE(is_executable_file(plain));
  EXPECT_FALSE(is_executable_file(dir.path())); // a folder with execute bits
  EXPECT_FALSE(is_executable_file(dir.path() / "missing"));
}

TEST(ChildEnv, WriteNewFileIsPrivateAndNeverOverwrites) {
  auto dir = testing::TempDir::create("lanx-write-").value();
  auto written = write_new_file(dir.path(), "mcp.json", "{}");
  ASSERT_TRUE(written) << written.error();
  struct stat st {};
  ASSERT_EQ(::stat(written->c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second write under a taken name must fail. The content is read back afterwards to show that
  // the failed attempt did not truncate or replace the first file.
  EXPECT_FALSE(write_new_file(dir.path(), "mcp.json", "other"));
  std::ifstream in(*written);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "{}");
}

TEST(ChildEnv, StderrTailKeepsTheLastBytesAsText) {
  StderrTail tail;
  std::string all;
  for (int i = 0; i < 2000; ++i) {
    all += "line " + std::to_string(i) + "\n";
  }
  // The text is 18,890 bytes long, and neither part alone exceeds the 16,384 bytes that are kept.
  // Only the sum does, so the second append has to push out the oldest bytes of the first.
  tail.append(all.substr(0, 9000));
  tail.append(all.substr(9000));
  EXPECT_EQ(tail.bytes, all.substr(all.size() - StderrTail::capacity));
  StderrTail broken;
  // 0xFF cannot occur in UTF-8, so the text form replaces it with U+FFFD, the three bytes EF BF
  // BD, and trims the white space at both ends.
  broken.append("  bad \xFF byte \n");
  EXPECT_EQ(stderr_tail_text(broken), "bad \xEF\xBF\xBD byte");
}

TEST(Fingerprint, CoversLaunchFieldsOnly) {
  CliTurnInput a;
  a.program = "/opt/claude";
  a.model = "opus";
  a.extra_args = {"a", "b"};
  a.env = {{"X", "1"}, {"Y", "2"}};
  const auto base = launch_fingerprint(a);
  EXPECT_EQ(base.size(), 64u);
  CliTurnInput same = a;
  // The prompt, the resume id and the attachments belong to a single turn. If they changed the
  // fingerprint, a kept child could not serve the next question.
  same.prompt = "other";
  same.resume_id = "r";
  same.attachments.push_back(boost::json::object{});
  EXPECT_EQ(launch_fingerprint(same), base);
  // Each change is made to a fresh copy of the input, so it is compared with the base on its own.
  auto changed = [&](auto change) {
    CliTurnInput c = a;
    change(c);
    return launch_fingerprint(c) != base;
  };
  // Joining {"a", "b"} without boundaries would give the same text as {"ab"}, so the fingerprint
  // has to separate list items.
  EXPECT_TRUE(changed([](CliTurnInput& c) { c.extra_args = {"ab"}; }));
  EXPECT_TRUE(changed([](CliTurnInput& c) { c.extra_args = {"b", "a"}; }));
  // The same pairs in another order count as another launch.
  EXPECT_TRUE(changed([](CliTurnInput& c) { c.env = {{"Y", "2"}, {"X", "1"}}; }));
  EXPECT_TRUE(changed([](CliTurnInput& c) { c.model = "sonnet"; }));
  EXPECT_TRUE(changed([](CliTurnInput& c) { c.mcp_token = "t"; }));
  EXPECT_TRUE(changed([](CliTurnInput& c) { c.settings = "{}"; }));
  EXPECT_TRUE(changed([](CliTurnInput& c) { c.config_dir = "/c"; }));
}

} // namespace
} // namespace lanternix::agent
