// The `lanx` program: the command line of Lanternix (see cli/commands.hpp).
#include "cli/commands.hpp"

#include <cstdio>
#include <iostream>
#include <string>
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
  streams.read_line = []() -> std::optional<std::string> {
    std::string line;
    if (!std::getline(std::cin, line)) {
      return std::nullopt;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
      line.pop_back();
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
