// The command every Claude Code child is built from, and the small checks and files around it.
//
// `claude_child_env` gives a child the inherited environment without Claude Code's and
// Anthropic's own variables (so a child never picks up the credentials or the session of the
// program that started us), CLAUDE_CONFIG_DIR of the chosen account and a PATH that starts with
// the program's own folder. Callers add arguments, a working folder and their own variables
// afterwards (a custom endpoint's ANTHROPIC_ variables among them, which therefore stay).
#pragma once

#include "agent/turn_input.hpp"
#include "base/async/watch.hpp"
#include "base/process.hpp"

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::agent {

std::optional<std::filesystem::path> home_dir();

// The bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

// The child's PATH: the program's folder, this PATH, ~/.local/bin, the usual system folders,
// without duplicates; none when a folder holds ":".
std::optional<std::string> child_path(const std::filesystem::path& program);

// True for inherited names the children never see (any letter case).
bool scrubbed_variable(std::string_view name);

// Standard input null, standard output and error piped; the child dies with its handle.
base::Command claude_child_env(const std::filesystem::path& program,
                               const std::optional<std::filesystem::path>& config_dir);

// Sets NAME=value in the command's environment, replacing an earlier value.
void set_variable(base::Command& command, std::string_view name, std::string_view value);

// "~/x" becomes $HOME/x; anything else is taken as it is.
std::filesystem::path cli_path_helper(std::string_view text);

// A regular file (after symbolic links) with an execute bit; false on any error.
bool is_executable_file(const std::filesystem::path& path);

// Creates folder/name, failing when it exists, with mode 0600, and writes all bytes.
std::expected<std::filesystem::path, std::string>
write_new_file(const std::filesystem::path& folder, std::string_view name, std::string_view bytes);

// The last bytes a child wrote to standard error, shared with the reader that fills it.
struct StderrTail {
  static constexpr std::size_t capacity = 16384;
  std::mutex mutex;
  std::string bytes;
  // Set by the reader once the pipe has closed and everything it held is in `bytes`.
  base::WatchCell<bool> ended{false};
  void append(std::string_view more);
};

// The tail as UTF-8 (invalid sequences replaced by U+FFFD), trimmed.
std::string stderr_tail_text(StderrTail& tail);

// 64 lower-case hex digits of SHA-256 over the launch fields (not the prompt, attachments or
// resume id).
std::string launch_fingerprint(const CliTurnInput& input);

} // namespace lanternix::agent
