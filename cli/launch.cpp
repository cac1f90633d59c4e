#include "cli/launch.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace lanternix::cli {

namespace fs = std::filesystem;

namespace {

bool runnable(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

std::optional<std::string> lanternix_program() {
  if (std::getenv("LANTERNIX_ALLOW_ENV") != nullptr) {
    if (const char* named = std::getenv("LANTERNIX_PROGRAM"); named != nullptr && *named != 0) {
      return runnable(named) ? std::optional<std::string>(named) : std::nullopt;
    }
  }
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::nullopt;
  }
  for (const fs::path& candidate :
       {self.parent_path() / "lanternix", self.parent_path().parent_path() / "lanternix"}) {
    if (runnable(candidate)) {
      return candidate.string();
    }
  }
  return std::nullopt;
}

bool start_detached(const std::string& program) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, stream, "/dev/null",
                                     stream == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::string name = program;
  std::vector<char*> argv = {name.data(), nullptr};
  pid_t child = 0;
  const int spawned =
      posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0;
}

} // namespace lanternix::cli
