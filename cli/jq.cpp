#include "cli/jq.hpp"

#include "base/app_id.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace lanternix::cli {

namespace fs = std::filesystem;

namespace {

const std::string missing_jq = "--jq needs the jq program, on the PATH or among the helper tools";

struct Pipe {
  int ends[2] = {-1, -1};
  bool open() { return ::pipe2(ends, O_CLOEXEC) == 0; }
  void close_end(int which) {
    if (ends[which] >= 0) {
      ::close(ends[which]);
      ends[which] = -1;
    }
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

// Starts `program` (looked for on the search path unless it holds a "/") on the two pipes; 0 or
// the error number of the failed start.
int spawn_jq(std::string program, std::string filter, Pipe& in, Pipe& out, pid_t& child) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.ends[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.ends[1], STDOUT_FILENO);
  std::vector<char*> argv = {program.data(), filter.data(), nullptr};
  const int spawned =
      posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned;
}

} // namespace

std::optional<fs::path> installed_jq_path(const Environment& environment) {
  fs::path data_home;
  if (environment.xdg_data_home) {
    data_home = *environment.xdg_data_home;
  } else if (environment.home) {
    data_home = fs::path(*environment.home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return data_home / base::app_identifier / "tools" / "dl" / "jq";
}

std::expected<std::string, std::string> run_jq(const std::string& filter,
                                               const std::string& input) {
  Pipe in;
  Pipe out;
  if (!in.open() || !out.open()) {
    return std::unexpected(fmt::format("cannot start jq: {}", std::strerror(errno)));
  }
  pid_t child = 0;
  int spawned = spawn_jq("jq", filter, in, out, child);
  if (spawned == ENOENT) {
    std::error_code error;
    if (auto installed = installed_jq_path(environment_from_process());
        installed && fs::is_regular_file(*installed, error)) {
      spawned = spawn_jq(installed->string(), filter, in, out, child);
    }
  }
  if (spawned != 0) {
    if (spawned == ENOENT) {
      return std::unexpected(missing_jq);
    }
    return std::unexpected(fmt::format("cannot start jq: {}", std::strerror(spawned)));
  }
  in.close_end(0);
  out.close_end(1);
  // A jq that stops reading early must not end lanx with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::thread writer([&in, &input] {
    std::size_t sent = 0;
    while (sent < input.size()) {
      const ssize_t wrote = ::write(in.ends[1], input.data() + sent, input.size() - sent);
      if (wrote < 0 && errno == EINTR) {
        continue;
      }
      if (wrote <= 0) {
        break;
      }
      sent += static_cast<std::size_t>(wrote);
    }
    in.close_end(1);
  });
  std::string output;
  char chunk[65536];
  while (true) {
    const ssize_t got = ::read(out.ends[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    output.append(chunk, static_cast<std::size_t>(got));
  }
  writer.join();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return output;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    return std::unexpected(missing_jq);
  }
  return std::unexpected(WIFEXITED(status)
                             ? fmt::format("jq failed (exit code {})", WEXITSTATUS(status))
                             : std::string("jq was stopped by a signal"));
}

} // namespace lanternix::cli
