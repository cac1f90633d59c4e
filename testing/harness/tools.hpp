// Running the programs around a server (initdb, ssh-keygen, psql, redis-cli, ...) to their end:
// an explicit plain environment, no shell, a deadline, and the switch to another account through
// setpriv where a program must not run as root.
#pragma once

#include "base/process.hpp"
#include "testing/harness/accounts.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::testing {

// PATH with the system folders, a UTF-8 C locale, HOME=/nonexistent (no user's dot files), then
// `extra` ("NAME=value"; a later entry wins over an earlier one of the same name).
std::vector<std::string> tool_environment(const std::vector<std::string>& extra = {});

// The program on PATH or in /usr/sbin and /sbin; none when it is not installed.
std::optional<std::filesystem::path> find_program(std::string_view name);

struct ToolRun {
  std::string program;                       // a path, or a name looked for with find_program
  std::vector<std::string> args;             // argv[1] onwards
  std::vector<std::string> environment = {}; // added to tool_environment()
  std::optional<Account> run_as = {};        // switched to through setpriv (needs root)
  std::optional<std::filesystem::path> directory = {}; // working directory; this program's if none
  // A deadline for a program that hangs, not a speed check: initdb alone has taken over 30 s on a
  // machine whose other work kept every core busy.
  std::chrono::milliseconds timeout = std::chrono::seconds(180);
};

// Runs to the end and returns the exit status with what it wrote; fails only when the program
// cannot be started or runs past its deadline. The program dies with the calling thread.
std::expected<base::Captured, std::string> run_tool(const ToolRun& run);

// Like run_tool, and an exit status other than 0 is an error too, carrying what it wrote.
std::expected<base::Captured, std::string> run_tool_ok(const ToolRun& run);

// The command that runs `program` with `args` as `account` (and, with `die_with_parent`, dies
// with this program's thread that started it, so no server outlives a crashed test binary).
// Without setpriv on the system the command is returned as is.
base::Command switched_command(const std::filesystem::path& program, std::vector<std::string> args,
                               const std::optional<Account>& account, bool die_with_parent);

} // namespace lanternix::testing
