// A core whose HOME is the test's own folder, with helpers for a stand-in Claude Code program:
// a shell script that answers --version and `auth status --json` and records every call's
// arguments and CLAUDE_CONFIG_DIR.
#pragma once

#include "core/accounts/account_methods.hpp"
#include "core/tests/core_fixture.hpp"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace lanternix::core::test {

class HomeFixture : public CoreFixture {
protected:
  HomeFixture() : old_home_(saved("HOME")), old_path_(saved("PATH")) {
    ::setenv("HOME", home().c_str(), 1);
    attach_account_hooks(core->account_hooks);
  }
  ~HomeFixture() override {
    restore("HOME", old_home_);
    restore("PATH", old_path_);
  }

  std::filesystem::path home() const { return dir.path(); }

  void configure(std::optional<std::string> path) {
    std::unique_lock lock(core->prefs_mutex);
    core->prefs.claude_path = std::move(path);
  }

  // A stand-in program signed in as `email` (or signed out when empty); its calls are appended
  // to calls.log beside it as "CLAUDE_CONFIG_DIR|arguments".
  std::filesystem::path stub_claude(std::string_view email = "") {
    const auto program = home() / "bin" / "claude";
    std::filesystem::create_directories(program.parent_path());
    const std::string status =
        email.empty() ? R"({"loggedIn":false})"
                      : R"({"loggedIn":true,"email":")" + std::string(email) + R"("})";
    write_script(program, "echo \"$CLAUDE_CONFIG_DIR|$*\" >> " + calls_log().string() +
                              "\ncase \"$1\" in --version) echo '2.1.347 (Claude Code)';;\n"
                              "auth) [ \"$2\" = status ] && echo '" + status + "';; esac\n");
    return program;
  }
  std::filesystem::path calls_log() const { return home() / "bin" / "calls.log"; }

  static void write_script(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
  }
  static std::string file_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

private:
  static std::optional<std::string> saved(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::optional<std::string> old_home_;
  std::optional<std::string> old_path_;
};

} // namespace lanternix::core::test
