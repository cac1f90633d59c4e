#include "core/login_shell.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace lanternix::core;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* fixed = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
constexpr const char* fixed_then_snap =
    "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/snap/bin";

class LoginShellTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("lanternix-shell-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A stand-in login shell: it records each start, then runs `body`.
  std::string fake_shell(const std::string& body) {
    fs::path path = dir_ / "shell";
    std::ofstream(path) << "#!/bin/sh\necho started >> '" << (dir_ / "starts").string() << "'\n"
                        << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  int starts() const {
    std::ifstream in(dir_ / "starts");
    int count = 0;
    for (std::string line; std::getline(in, line);) {
      ++count;
    }
    return count;
  }

  fs::path dir_;
};

} // namespace

TEST(LoginShellMerge, OrderAndDuplicates) {
  struct Case {
    std::optional<std::string> probed;
    std::optional<std::string> own;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/home/u/.local/bin:/usr/bin", "/usr/bin:/snap/bin",
       "/home/u/.local/bin:/usr/bin:/opt/homebrew/bin:/usr/local/bin:/bin:/usr/sbin:/sbin:"
       "/snap/bin"},
      {"::/usr/bin:", std::nullopt,
       "/usr/bin:/opt/homebrew/bin:/usr/local/bin:/bin:/usr/sbin:/sbin"},
      {std::nullopt, "/snap/bin:/snap/bin:/bin", fixed_then_snap},
      {"", "", fixed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merge_paths(c.probed, c.own), c.expected) << c.probed.value_or("(none)");
  }
}

TEST_F(LoginShellTest, ShellIsRunWithTheFixedArgumentsAndItsPathComesFirst) {
  // Fails unless called as an interactive login shell with exactly the fixed command.
  std::string shell = fake_shell(R"([ "$#" = 2 ] && [ "$1" = "-ilc" ] && )"
                                 R"([ "$2" = 'printf %s "$PATH"' ] || exit 9
printf %s "/home/u/.local/bin:/usr/bin")");
  LoginShellPath cell(ShellProbeSettings{shell, "/usr/bin:/snap/bin", 3s});
  std::vector<std::string> seen(4);
  std::vector<std::thread> callers;
  for (std::string& text : seen) {
    callers.emplace_back([&cell, &text] { text = cell.value(); });
  }
  for (std::thread& caller : callers) {
    caller.join();
  }
  for (const std::string& text : seen) {
    EXPECT_EQ(text, "/home/u/.local/bin:/usr/bin:/opt/homebrew/bin:/usr/local/bin:/bin:"
                    "/usr/sbin:/sbin:/snap/bin");
  }
  EXPECT_EQ(starts(), 1) << "concurrent first callers share one probe";
}

TEST_F(LoginShellTest, HangingShellIsGivenUpAtTheWaitAndNeverProbedAgain) {
  LoginShellPath cell(ShellProbeSettings{fake_shell("exec sleep 10"), "/snap/bin", 300ms});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(cell.value(), fixed_then_snap);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(cell.value(), fixed_then_snap);
  EXPECT_EQ(starts(), 1);
}

TEST_F(LoginShellTest, FailingOrGarbledShellContributesNothingWithoutTheWait) {
  for (const char* body : {"printf %s /evil; exit 1", R"(printf '/bin\377x')"}) {
    LoginShellPath cell(ShellProbeSettings{fake_shell(body), std::nullopt, 3s});
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(cell.value(), fixed) << body;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << body;
  }
  LoginShellPath missing(ShellProbeSettings{(dir_ / "no-such-shell").string(), "/snap/bin", 3s});
  EXPECT_EQ(missing.value(), fixed_then_snap);
}

TEST(LoginShellSettings, ShellFromTheEnvironmentElseZsh) {
  const char* saved = std::getenv("SHELL");
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("SHELL");
  EXPECT_EQ(shell_probe_settings_from_environment().shell, "/bin/zsh");
  ::setenv("SHELL", "/usr/bin/fish", 1);
  EXPECT_EQ(shell_probe_settings_from_environment().shell, "/usr/bin/fish");
  ::setenv("SHELL", "/bin/\xff", 1);
  EXPECT_EQ(shell_probe_settings_from_environment().shell, "/bin/zsh") << "not UTF-8";
  if (restore) {
    ::setenv("SHELL", restore->c_str(), 1);
  } else {
    ::unsetenv("SHELL");
  }
  EXPECT_EQ(shell_probe_settings_from_environment().wait, 4s);
}
