// The commands of `lanx`: what the words on its command line mean, and running one of them
// against the program's MCP server.
//
//   lanx ls [ENV]                          connections (and their environments)
//   lanx describe ENV/CONN [OBJECT] [-d DB]
//   lanx query|q ENV/CONN "SQL" [--format table|csv|json|jsonl] [-o FILE] [--limit N] [-d DB]
//                                          [--jq FILTER] (also for ls and describe)
//   lanx exec ENV/CONN "SQL" [-d DB]       a write; waits for approval in the window
//   lanx login [--url URL]                 store a token read from standard input (--token TOKEN
//                                          still works, and warns that it may stay in history)
//   lanx help
//   lanx --version
//   --space KEY picks a profile of lanx.json; LANX_TOKEN overrides the token.
//
// Exit codes: 0 success, 1 refused or failed, 2 usage.
#pragma once

#include "cli/output.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::cli {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;

enum class Verb { help, ls, describe, query, exec, login, version };

struct Invocation {
  Verb verb = Verb::help;
  std::vector<std::string> words; // the positional words after the verb
  std::optional<std::string> space;
  std::optional<Format> format;
  std::optional<std::string> out_file;
  std::optional<unsigned long long> limit;
  std::optional<std::string> database;
  std::optional<std::string> jq; // a jq filter for the JSON form of the answer
  std::optional<std::string> token; // login only
  std::optional<std::string> url;   // login only
};

// The command line after the program name; the error is the usage message.
std::expected<Invocation, std::string> parse_arguments(std::span<const std::string> args);

// Where a command writes.
struct Streams {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // One line of standard input, for the token of `login`: on a terminal after `token_prompt` on
  // standard error, with the typing not echoed.
  std::function<std::optional<std::string>()> read_line;
  bool out_is_terminal = false;
};

inline constexpr std::string_view token_prompt =
    "Paste lanx's token (Lanternix → Settings → MCP & CLI): ";

std::string help_text();

// Runs the command; the exit code.
int run(const Invocation& invocation, Streams& streams);

// Parses and runs.
int run_command_line(std::span<const std::string> args, Streams& streams);

} // namespace lanternix::cli
