// The `lanx` program: the command line of Lanternix (see cli/commands.hpp).
#include "cli/commands.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  lanternix::cli::Streams streams;
  streams.out = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); };
  streams.err = [](std::string_view text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
  };
  // Standard input through C stdio rather than std::cin: the C++ streams would set up their
  // locale at every start of lanx, for the one command that reads a line. A token typed or
  // pasted at a terminal is asked for and not echoed, so it stays off the screen and out of the
  // terminal's scroll-back.
  streams.read_line = []() -> std::optional<std::string> {
    termios shown{};
    const bool terminal = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &shown) == 0;
    if (terminal) {
      std::fwrite(lanternix::cli::token_prompt.data(), 1, lanternix::cli::token_prompt.size(),
                  stderr);
      termios hidden = shown;
      hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      hidden.c_lflag |= ECHONL;
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
    }
    char* read = nullptr;
    std::size_t capacity = 0;
    const ssize_t length = ::getline(&read, &capacity, stdin);
    if (terminal) {
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &shown);
    }
    std::optional<std::string> line;
    if (length >= 0) {
      line.emplace(read, static_cast<std::size_t>(length));
    }
    std::free(read);
    while (line && !line->empty() &&
           (line->back() == '\n' || line->back() == '\r' || line->back() == ' ')) {
      line->pop_back();
    }
    return line;
  };
  streams.out_is_terminal = isatty(STDOUT_FILENO) == 1;
  const int code = lanternix::cli::run_command_line(args, streams);
  if (std::fflush(stdout) != 0) {
    return lanternix::cli::exit_failed;
  }
  return code;
}
