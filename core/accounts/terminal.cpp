#include "core/accounts/terminal.hpp"

#include "base/child_environment.hpp"

#include <array>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <utility>

namespace lanternix::core {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> terminals = {{
    {"x-terminal-emulator", "-e"},
    {"gnome-terminal", "--"},
    {"konsole", "-e"},
    {"xterm", "-e"},
}};

// The null-terminated list of the texts' characters, as posix_spawn takes argv and envp.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

bool spawn_detached(std::vector<std::string> argv) {
  const std::vector<char*> pointers = c_strings(argv);
  std::vector<std::string> environment = base::child_environment(base::ChildKind::window);
  const std::vector<char*> variables = c_strings(environment);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session: closing this program's terminal or process group leaves it running.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int failed =
      posix_spawnp(&pid, pointers[0], nullptr, &attributes, pointers.data(), variables.data());
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    return false;
  }
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

bool plain_shell_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
}

} // namespace

bool open_in_terminal(const std::vector<std::string>& command) {
  for (const auto& [program, run_argument] : terminals) {
    std::vector<std::string> argv{std::string(program), std::string(run_argument)};
    argv.insert(argv.end(), command.begin(), command.end());
    if (spawn_detached(std::move(argv))) {
      return true;
    }
  }
  return false;
}

std::string shell_quote(std::string_view text) {
  bool plain = !text.empty();
  for (char c : text) {
    plain = plain && plain_shell_char(c);
  }
  if (plain) {
    return std::string(text);
  }
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

} // namespace lanternix::core
