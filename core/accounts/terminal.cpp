/*
 * Starts a terminal emulator around a command and quotes words for display. The two halves are
 * independent: open_in_terminal passes its words on as an argument list, so they need no quoting.
 */
#include "core/accounts/terminal.hpp"

#include "base/child_environment.hpp"
#include "base/process.hpp"

#include <array>
#include <utility>

namespace lanternix::core {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> terminals = {{
    {"x-terminal-emulator", "-e"},
    {"gnome-terminal", "--"},
    {"konsole", "-e"},
    {"xterm", "-e"},
}};

// Needs at least one word, the program; open_in_terminal always puts two in front.
bool spawn_detached(const std::vector<std::string>& argv) {
  base::Command command;
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  command.environment = base::child_environment(base::ChildKind::window);
  command.in = command.out = command.err = base::Stdio::inherit;
  // Its own session: closing this program's terminal or process group leaves it running. The
  // wrapper closes every other descriptor, so that no listener of this program stays open in it.
  return base::start_detached(std::move(command));
}

// Compares plain ASCII ranges, so each byte of a non-ASCII UTF-8 character counts as not plain and
// forces quotes.
bool plain_shell_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
}

} // namespace

bool open_in_terminal(const std::vector<std::string>& command) {
  for (const auto& [program, run_argument] : terminals) {
    std::vector<std::string> argv{std::string(program), std::string(run_argument)};
    argv.insert(argv.end(), command.begin(), command.end());
    // Success means the terminal started, not that the command in it worked.
    if (spawn_detached(argv)) {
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
    // A quote can't be escaped inside single quotes, so the text is closed, an escaped quote added
    // and the text reopened: it's becomes 'it'\''s'.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

} // namespace lanternix::core
